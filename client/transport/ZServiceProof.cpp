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
    const std::wstring time = answer.get(kZServiceTimeHeader);
    if (time.empty() || time.size() > 19 || time.find_first_not_of(L"0123456789") != std::wstring::npos) return false;
    instance.set(kOffset, answer.calc64(kZServiceTimeHeader) - ZSessionProofClock(), false);
    return true;
}

bool ZServiceRefusedForTime(const ZHTTPHeaders& answer) {
    std::wstring reason;
    return answer.getResponse(reason) == 403 && ZCaseEquals(reason, L"Stale time") && answer.isSet(kZServiceTimeHeader);
}
