// The buddy-list family of the signalling servers: GETBUDDYLIST,
// SETBUDDYLIST, ADDBUDDY and BUGREPORT.
#include "ZPortable_Parse.h"
#include "ZPortable_Text.h"
#include "ZServerNet.h"
#include "ZServerStore.h"
#include "ZSignalServer.h"
#include "ZUtil.h"

namespace {
// Most names one SETBUDDYLIST may carry. The count rises only for names that pass
// canonicalisation, so 2000 good names pass and a 2001st refuses the whole request with 400.
constexpr std::size_t kMaxBuddies = 2000;
}  // namespace

// Needs the sender registered at this address and proven with the user's own session; the stored
// list is converted from UTF-8 and sent back in the Buddy-List header.
void ZSignalServer::_onGETBUDDYLIST(int index, const ZHTTPHeaders& request, const std::string&,
                                    const sockaddr_in& from) {
    std::string user;
    if (!_provenFor(index, request, from, user)) return;
    ZHTTPHeaders answer = ZServerResponse(200, L"OK");
    answer.set(L"Buddy-List", ZFromUTF8(_context.store->buddyList(user)));
    _reply(index, from, request, answer);
}

void ZSignalServer::_onSETBUDDYLIST(int index, const ZHTTPHeaders& request, const std::string&,
                                    const sockaddr_in& from) {
    std::string user;
    Proof proof;
    if (!_provenFor(index, request, from, user, &proof)) return;
    std::list<std::wstring> items;
    ZParseList(items, request.get(L"Buddy-List"));
    std::string list;
    std::size_t count = 0;
    // Any item that is not a canonical name, or any item past the cap, refuses the whole list, so
    // nothing partial is stored. Kept items are rewritten in canonical form and joined by comma
    // and space.
    for (const std::wstring& item : items) {
        std::string buddy;
        if (!ZServerCanonicalName(ZToUTF8(item), buddy) || ++count > kMaxBuddies) {
            _refuse(index, from, request, 400, L"Bad Buddy-List");
            return;
        }
        if (!list.empty()) list += ", ";
        list += buddy;
    }
    // Stored once: repeated later, an older list would replace a newer one.
    if (!proof.resent && !_context.store->setBuddyList(user, list)) {
        _refuse(index, from, request, 500, L"Store failed");
        return;
    }
    _reply(index, from, request, ZServerResponse(200, L"OK"));
}

// Stores nothing: it only tells the proven user whether the named buddy's account exists. A
// Buddy-GUID that does not canonicalise gets the same 404 as an unknown account.
void ZSignalServer::_onADDBUDDY(int index, const ZHTTPHeaders& request, const std::string&,
                                const sockaddr_in& from) {
    std::string user;
    if (!_provenFor(index, request, from, user)) return;
    std::string buddy;
    if (!ZServerCanonicalName(ZServerField(request, L"Buddy-GUID"), buddy) ||
        !_context.store->accountExists(buddy)) {
        _refuse(index, from, request, 404, L"Unknown user");
        return;
    }
    _reply(index, from, request, ZServerResponse(200, L"OK"));
}

void ZSignalServer::_onBUGREPORT(int index, const ZHTTPHeaders& request, const std::string&,
                                 const sockaddr_in& from) {
    std::string user;
    Proof proof;
    if (!_provenFor(index, request, from, user, &proof)) return;
    const std::string email = ZServerField(request, L"Email");
    const std::string text = ZServerField(request, L"Text");
    const ZServerConfig& config = *_context.config;
    // Both fields are measured in bytes of their std::string form: at most 254 for the address and
    // the configured maxBugReport for the text.
    if (email.size() > 254 || text.size() > static_cast<std::size_t>(config.maxBugReport)) {
        if (ZServerWarnAllowed())
            ZLOG(L"WARNING Bug report of " << static_cast<std::int64_t>(text.size()) << L" bytes from '"
                                           << ZFromUTF8(user) << L"' is over the cap, answering 400.");
        _refuse(index, from, request, 400, L"Oversize report");
        return;
    }
    // Stored once, whoever sends it again from its source.
    if (proof.resent) {
        _reply(index, from, request, ZServerResponse(200, L"OK"));
        return;
    }
    // Counted in the database, so a restart does not open the tap again.
    if (_context.store->countBugReports(user, ZServerStore::clock() - 3600) >= config.bugReportsPerHour) {
        if (ZServerWarnAllowed())
            ZLOG(L"WARNING '" << ZFromUTF8(user) << L"' sent more than " << config.bugReportsPerHour
                              << L" bug reports this hour, answering 429.");
        _refuse(index, from, request, 429, L"Too many reports");
        return;
    }
    // A failed insert answers 507 when the store reports it is out of space, so the client can
    // tell a full disk from any other store error.
    if (!_context.store->addBugReport(user, email, text)) {
        if (_context.store->outOfSpace())
            _refuse(index, from, request, 507, L"Insufficient Storage");
        else
            _refuse(index, from, request, 500, L"Store failed");
        return;
    }
    ZLOG(L"ACTIVITY: Bug report from '" << user << L"' stored");
    _reply(index, from, request, ZServerResponse(200, L"OK"));
}
