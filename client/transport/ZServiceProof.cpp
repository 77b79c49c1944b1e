/*
 * Signs service requests with the stored session key, time-stamped by the local clock plus a kept
 * offset to the service's clock; answers that carry the service time refresh that offset, so a 403
 * "Stale time" refusal can be re-signed and sent again.
 */
#include "ZServiceProof.h"

#include "ZInstance.h"
#include "ZPortable_Text.h"
#include "ZSessionProof.h"

namespace {

// Microseconds the service's clock is ahead of ours; kept for the run.
const wchar_t kOffset[] = L"Local_Service_Clock_Offset";

}  // namespace

void ZServiceProve(ZInstance& instance, ZHTTPHeaders& request) {
    if (!instance.isSet(L"Local_Session_Key")) return;
    ZSessionProofSign(request, ZToLower(instance.get(L"Local_User_GUID")), instance.get(L"Local_Session_Key"),
                      ZSessionProofClock() + instance.calc(kOffset));
}

bool ZServiceTakeTime(ZInstance& instance, const ZHTTPHeaders& answer) {
    std::int64_t time = 0;
    if (!ZSessionProofReadTime(answer.get(kZServiceTimeHeader), time)) return false;
    // Service time 5000000 against local 4000000 keeps 1000000, which ZServiceProve adds to each
    // stamp.
    instance.set(kOffset, time - ZSessionProofClock(), false);
    return true;
}

bool ZServiceRefusedForTime(const ZHTTPHeaders& answer) {
    std::wstring reason;
    return answer.getResponse(reason) == 403 && ZCaseEquals(reason, L"Stale time") && answer.isSet(kZServiceTimeHeader);
}
