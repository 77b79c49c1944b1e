// The buddy-list service.
//
// States:
//   OFFLINE             no buddy list; waits for "BUDDYLOGON"
//   GETTING_BUDDY_LIST  "GETBUDDYLIST" sent; waits for its answer (at most 20 s)
//   ONLINE              buddy sessions run; commands are served
//   LEAVING_BUDDIES     every buddy was told goodbye; waits until all are offline (at most 20 s)
//   SETTING_BUDDY_LIST  "SETBUDDYLIST" sent; waits for its answer (at most 20 s)
//
// Transitions:
//   OFFLINE            --BUDDYLOGON-----------------------> GETTING_BUDDY_LIST
//   OFFLINE            --BUDDYLOGOFF / BUDDYLOGGEDOFF-------> OFFLINE
//   GETTING_BUDDY_LIST --answer or time-out---------------> ONLINE
//   ONLINE             --BUDDYLOGOFF----------------------> LEAVING_BUDDIES
//   LEAVING_BUDDIES    --all offline or time-out----------> SETTING_BUDDY_LIST
//   SETTING_BUDDY_LIST --answer or time-out / BUDDYLOGGEDOFF-> OFFLINE
//   GETTING_BUDDY_LIST, LEAVING_BUDDIES --BUDDYLOGOFF / BUDDYLOGGEDOFF--> OFFLINE
//   any                --RESET----------------------------> OFFLINE
#include "ZSIPService.h"

#include <list>

#include "ZBuddySession.h"
#include "ZInstance.h"
#include "ZMegaPort.h"
#include "ZNonPortable.h"
#include "ZPortable.h"
#include "ZServiceProof.h"
#include "ZSessionHelpers.h"

// Every message is prefixed with _context(), so each log line shows the local user GUID and the
// name of the current state.
#define ZSERVICE_LOG(...) ZLOGCTX(_context(), __VA_ARGS__)
// Formats and writes the message only when the category is enabled. The do/while(0) wrapper makes
// the macro a single statement, so it can sit under an unbraced if/else as the input logging does.
#define ZSERVICE_LOGC(category, ...)                                           \
    do {                                                                       \
        if (ZLogIsEnabled(category)) ZSERVICE_LOG(__VA_ARGS__);                \
    } while (0)

namespace {

// Instance queue that carries serialized command headers for this service. runOnce drains it, and
// the wake object watches it so that an enqueue ends the wait for SIP input.
const wchar_t* const kCommandQueue = L"ZSIPService_commandQueue";

}  // namespace

// Requires a non-null instance. The constructor creates the SIP client on the given port, which
// this object owns until the destructor. It also sets the period used by every state time-out and
// starts watching the command queue.
ZSIPService::ZSIPService(ZInstance* instance, ZMegaPort* port) : _instance(instance), _port(port) {
    ZTRACE_KIND("ZSIPService");
    ZPRECONDITION(instance);
    ZSIPSeedRandom();
    _sipClient = ZSAFENEW(ZSIPClient, port);
    _stateTimeout.setPeriod(ZSIPSERVICE_STATE_TIMEOUT);
    _wake = std::make_unique<ZMegaPortQueueWake>(instance, port);
    _wake->watch(kCommandQueue);
}

// Buddies are expected to be gone already, but _reset deletes any that remain before the SIP
// client is deleted. Each buddy session was given that client when it was created, so no session
// outlives it.
ZSIPService::~ZSIPService() {
    ZTRACE();
    ZWARNASSERT(_buddyGUIDSessionMap.empty( ));
    _reset();
    ZASSERT_PTR(_sipClient);
    delete _sipClient;
}

// Checked at thread startup and at the start of every runOnce pass.
void ZSIPService::invariantTest() {
    ZASSERT_PTR(_instance);
    ZASSERT_PTR(_port);
    ZASSERT_PTR(_sipClient);
    ZThreadObject::invariantTest();
}

// names[] is indexed by the state value, so its order must match the State values up to
// SETTING_BUDDY_LIST. A larger value gives "<invalid>" instead of reading past the array.
std::wstring ZSIPService::_getState(unsigned int state) {
    static const wchar_t* const names[] = {L"Offline", L"Getting buddy list", L"Online", L"Leaving buddies",
                                           L"Setting buddy list"};
    return state <= SETTING_BUDDY_LIST ? names[state] : L"<invalid>";
}

// For example, user "u1" while online gives "(u1) [Online] ".
std::wstring ZSIPService::_context() {
    return L"(" + _instance->get(L"Local_User_GUID") + L") [" + _getState(_state) + L"] ";
}

// Lookup only: returns nullptr for an unknown GUID and never creates a session; _createBuddy does
// that.
ZBuddySession* ZSIPService::getBuddy(const std::wstring& buddyGUID) {
    const auto found = _buddyGUIDSessionMap.find(buddyGUID);
    return found == _buddyGUIDSessionMap.end() ? nullptr : found->second;
}

// ---- the thread ------------------------------------------------------------------------------

void ZSIPService::_bZThreadObject_safe_onStartup() { invariantTest(); }

// The thread calls this once per loop iteration, and runOnce always returns 0.
int ZSIPService::_bZThreadObject_safe_onLoop() { return runOnce(); }

// On shutdown every buddy session is deleted.
void ZSIPService::_bZThreadObject_safe_onShutdown() { _reset(); }

// Runs one pass under the lock. Buddies update, the thread waits for SIP input or a wake, received
// SIP messages are dispatched to onRequest/onResponse, queued commands are drained, and the pass
// ends with one tick.
int ZSIPService::runOnce() {
    ZTRACE();
    ZScopedLock lock(this);
    invariantTest();
    // Each buddy session's update runs once per pass, whether or not any input arrived.
    for (auto& [guid, buddy] : _buddyGUIDSessionMap) buddy->update();
    // The wake event fires when any watched queue is filled: this service's command queue or a
    // buddy's queue. It ends the wait early.
    _port->waitForSIPBucket(_passWait, _wake->event());
    _sipClient->dispatch(this);
    std::string item;
    // The whole queue is drained in one pass. An item that fails to deserialize is dropped without
    // a log.
    while (_instance->dequeue(kCommandQueue, item)) {
        ZHTTPHeaders command;
        if (!command.deserialize(item)) continue;
        // eventID 0 marks ordinary input; only the command argument is filled.
        _onInput(L"", L"", ZHTTPHeaders(), ZHTTPHeaders(), ZHTTPHeaders(), command, 0);
    }
    // eventID 1 is the tick. Because every pass ends with one, time-outs are checked even when
    // nothing arrived.
    _onInput(L"", L"", ZHTTPHeaders(), ZHTTPHeaders(), ZHTTPHeaders(), ZHTTPHeaders(), 1);
    return 0;
}

// HOLEPUNCH requests stop here and never reach the state machine. Their only effect is a log when
// the claimed Sent-From address differs from the real source.
void ZSIPService::onRequest(const std::wstring& to, const std::wstring& from, const ZHTTPHeaders& request) {
    ZTRACE();
    ZScopedLock lock(this);
    if (ZCaseEquals(request.getMethod(), L"HOLEPUNCH")) {
        const std::wstring sentFrom = request.get(L"Sent-From");
        // The log is written only when From is a user GUID, Sent-From looks like a dotted host,
        // and the two addresses differ.
        if (!ZCaseEquals(sentFrom, from) && ZSIPIsUserGUID(request.get(L"From")) && ZSIPIsDottedHost(sentFrom))
            ZSERVICE_LOGC('S', L"Remote buddy '" << request.get(L"From") << L"' thinks it's sending from (" << sentFrom
                                                 << L") but is actually sending from (" << from
                                                 << L"), maybe behind a NAT; ignoring.");
        return;
    }
    _onInput(to, from, request, ZHTTPHeaders(), ZHTTPHeaders(), ZHTTPHeaders(), 0);
}

void ZSIPService::onResponse(const std::wstring& to, const std::wstring& from, const ZHTTPHeaders& originalRequest,
                             const ZHTTPHeaders& response) {
    ZTRACE();
    ZScopedLock lock(this);
    // Numbers are easy to guess: what only the server answers must come from it.
    const bool fromDevice = !originalRequest.get(L"To-Device-GUID").empty() || !response.get(L"From-Device-GUID").empty();
    if (!fromDevice && !ZCaseEquals(from, _signallingServer())) {
        ZSERVICE_LOG(L"WARNING Received response " << response.getResponseSummary() << L" to '"
                                                   << originalRequest.getMethod() << L"' from (" << from
                                                   << L"), which is not the signalling server, ignoring.");
        return;
    }
    // A server refusal over the time stamp is answered by a resend and goes no further; the answer
    // to the resend comes back through here.
    if (!fromDevice && _resendForTime(originalRequest, response)) return;
    _onInput(to, from, ZHTTPHeaders(), originalRequest, response, ZHTTPHeaders(), 0);
}

// Resolution is cached by the setting's text and redone only when Global_SIP_Host changes. If
// resolution leaves the address at 0, the setting text itself is compared with sender addresses.
std::wstring ZSIPService::_signallingServer() {
    const std::wstring host = _instance->get(L"Global_SIP_Host");
    if (host != _sipHostText) {
        // Answers come from an address; the setting may name the server.
        std::uint32_t address = 0;
        int port = 0;
        ZNetResolveHost(host, address, port);
        _sipHostText = host;
        _sipHostAddress = address ? ZNetAddressToHost(address, port) : host;
    }
    return _sipHostAddress;
}

// ---- the input function ----------------------------------------------------------------------

void ZSIPService::_onInput(const std::wstring& to, const std::wstring& from, const ZHTTPHeaders& recvRequest,
                           const ZHTTPHeaders& originalRequest, const ZHTTPHeaders& recvResponse,
                           const ZHTTPHeaders& command, int eventID) {
    ZTRACE();
    const std::wstring requestMethod = recvRequest.getMethod();
    const std::wstring originalMethod = originalRequest.getMethod();
    const std::wstring commandMethod = command.getMethod();
    // PING requests and responses to PING are left out of the log, both here and in the
    // ignored-input warning below.
    if (!ZCaseEquals(requestMethod, L"PING") && !ZCaseEquals(originalMethod, L"PING")) {
        if (!requestMethod.empty())
            ZSERVICE_LOGC('s', L"Recieved '" << requestMethod << L"' request");
        else if (!originalMethod.empty())
            ZSERVICE_LOGC('s', L"Received response " << recvResponse.getResponseSummary() << L" to '" << originalMethod
                                                     << L"' request");
        else if (!commandMethod.empty())
            ZSERVICE_LOGC('s', L"Received '" << commandMethod << L"' command");
    }
    // SIP_Status is published before the input is handled, so it shows the state on entry. A
    // transition caused by this input shows up on the next call.
    _instance->set(L"SIP_Status", _getState(_state), false);
    // Consumed input ends here. Anything left is logged as ignored: INVITE gets its own message
    // and PING traffic gets none.
    if (_onStateInput(to, from, recvRequest, originalRequest, recvResponse, command, eventID)) return;

    if (ZCaseEquals(requestMethod, L"INVITE")) {
        ZSERVICE_LOGC('s', L"Received 'INVITE' but not online, ignoring.");
    } else if (!ZCaseEquals(requestMethod, L"PING") && !ZCaseEquals(originalMethod, L"PING")) {
        ZSERVICE_LOG(L"WARNING: Ignored input, recvMethod='" << requestMethod << L"', originalMethod='" << originalMethod
                                                             << L"', recvResponse=" << recvResponse.getResponseSummary()
                                                             << L", commandMethod='" << commandMethod << L"', eventID="
                                                             << eventID << L", ignoring.");
    }
}

// Returns true when the current state consumes the input. The callers fill exactly one kind per
// call: a request, an original request with its response, a command, or the tick (eventID 1).
bool ZSIPService::_onStateInput(const std::wstring& to, const std::wstring& from, const ZHTTPHeaders& recvRequest,
                                const ZHTTPHeaders& originalRequest, const ZHTTPHeaders& recvResponse,
                                const ZHTTPHeaders& command, int eventID) {
    const std::wstring commandMethod = command.getMethod();
    const std::wstring requestMethod = recvRequest.getMethod();
    const std::wstring originalMethod = originalRequest.getMethod();
    // Both helpers are false when the relevant method is empty, so a request or a tick never
    // matches a command or response test.
    auto commandIs = [&](const wchar_t* m) { return !commandMethod.empty() && ZCaseEquals(commandMethod, m); };
    auto responseTo = [&](const wchar_t* m) { return !originalMethod.empty() && ZCaseEquals(originalMethod, m); };
    const bool tick = eventID == 1;
    const bool isRequest = !requestMethod.empty();
    const bool isResponse = !originalMethod.empty();

    // RESET is checked before the switch, so it works in every state. It always leaves the service
    // offline with all buddy sessions deleted.
    if (commandIs(L"RESET")) {
        _changeState(OFFLINE);
        _reset();
        return true;
    }
    switch (_state) {
        case OFFLINE:
            // While offline, ticks and capture updates are accepted but do nothing.
            if (tick || commandIs(L"UPDATECAPTURE")) return true;
            if (commandIs(L"BUDDYLOGON")) {
                _requestGETBUDDYLIST();
                _changeState(GETTING_BUDDY_LIST);
                return true;
            }
            if (commandIs(L"BUDDYLOGOFF")) {
                // Never logged on: nobody to leave, but the client waits for the answer.
                _notifyClient(L"BUDDYLOGGEDOFF");
                return true;
            }
            return false;

        case GETTING_BUDDY_LIST:
            if (tick) {
                // The time-out counts from the last _changeState, which restarted _stateTimeout on
                // entering this state.
                if (_stateTimeout.isDue(_sipClient->now())) {
                    ZSERVICE_LOG(L"WARNING Request 'GETBUDDYLIST' timed out, going online without buddies.");
                    _changeState(ONLINE);
                }
                return true;
            }
            if (commandIs(L"UPDATECAPTURE")) return true;
            if (responseTo(L"GETBUDDYLIST")) {
                // The answer is processed whatever its status. A failed answer only logs and
                // creates no buddies, yet the service still goes online.
                _processGETBUDDYLISTResponse(recvResponse);
                _changeState(ONLINE);
                return true;
            }
            if (commandIs(L"BUDDYLOGOFF")) {
                _notifyClient(L"BUDDYLOGGEDOFF");
                // A log-off while the list is being fetched skips the goodbye. The late
                // GETBUDDYLIST answer then arrives offline, where it is logged as ignored.
                _changeState(OFFLINE);
                _reset();
                return true;
            }
            return false;

        case ONLINE:
            if (tick) return true;
            if (commandIs(L"BUDDYLOGOFF")) {
                // Every buddy is told goodbye with bye(false); REMOVEBUDDY uses bye(true) for a
                // single buddy.
                for (auto& [guid, buddy] : _buddyGUIDSessionMap) buddy->bye(false);
                _changeState(LEAVING_BUDDIES);
                return true;
            }
            if (commandIs(L"ADDBUDDY")) {
                _addBuddy(command);
                return true;
            }
            // Adding is two-step: the ADDBUDDY command sends a request to the server, and the
            // server's answer finishes the job here.
            if (responseTo(L"ADDBUDDY")) {
                _finishAddBuddy(originalRequest, recvResponse);
                return true;
            }
            if (commandIs(L"RECONNECTBUDDY")) {
                _reconnectBuddy(command);
                return true;
            }
            if (commandIs(L"REMOVEBUDDY")) {
                _removeBuddy(command);
                return true;
            }
            if (commandIs(L"BUGREPORT")) {
                // The status is set before the request is sent, so the client sees "Report
                // sent..." until the server answers.
                _instance->set(L"Bug_Report_Status", std::wstring(L"Report sent..."), false);
                _requestBUGREPORT();
                return true;
            }
            if (responseTo(L"BUGREPORT")) {
                if (recvResponse.getResponse() == ZHTTP_SUCCESS) {
                    _instance->set(L"Bug_Report_Status", std::wstring(L"Report submitted."), false);
                    // The report text is cleared only after success; after a failure it stays in
                    // Bug_Report.
                    _instance->clear(L"Bug_Report");
                } else {
                    _instance->set(L"Bug_Report_Status", L"Report submission failed: " + recvResponse.getResponseSummary(),
                                   false);
                }
                return true;
            }
            // These generic routes come after the specific response checks. Answers to ADDBUDDY
            // and BUGREPORT are therefore never passed to buddies, while every other request or
            // response goes to a buddy session.
            if (isRequest) {
                _routeRequest(to, from, recvRequest);
                return true;
            }
            if (isResponse) {
                _routeResponse(to, from, originalRequest, recvResponse);
                return true;
            }
            if (commandIs(L"UPDATECAPTURE")) {
                for (auto& [guid, buddy] : _buddyGUIDSessionMap) buddy->onCaptureChanged();
                return true;
            }
            return false;

        case LEAVING_BUDDIES:
            // Each tick checks whether leaving is finished; a capture update also triggers the
            // check.
            if (tick || commandIs(L"UPDATECAPTURE")) {
                _leaveWhenAllOffline();
                return true;
            }
            // A second log-off while leaving abandons the goodbyes and skips SETBUDDYLIST
            // entirely.
            if (commandIs(L"BUDDYLOGOFF")) {
                _notifyClient(L"BUDDYLOGGEDOFF");
                _changeState(OFFLINE);
                _reset();
                return true;
            }
            // New invitations are refused, but other requests and responses still reach buddies so
            // their goodbye exchanges can finish.
            if (isRequest && ZCaseEquals(requestMethod, L"INVITE")) {
                ZSERVICE_LOGC('s', L"Received 'INVITE' but trying to say 'BYE', ignoring.");
                return true;
            }
            if (isRequest) {
                _routeRequest(to, from, recvRequest);
                return true;
            }
            if (isResponse) {
                _routeResponse(to, from, originalRequest, recvResponse);
                return true;
            }
            return false;

        case SETTING_BUDDY_LIST:
            if (tick) {
                if (_stateTimeout.isDue(_sipClient->now())) {
                    ZSERVICE_LOG(L"WARNING Request 'SETBUDDYLIST' timed out, signing off all the same.");
                    // Time-out and answer end the same way: the client hears BUDDYLOGGEDOFF and
                    // every session is deleted.
                    _notifyClient(L"BUDDYLOGGEDOFF");
                    _changeState(OFFLINE);
                    _reset();
                }
                return true;
            }
            if (commandIs(L"UPDATECAPTURE")) return true;
            if (responseTo(L"SETBUDDYLIST")) {
                // The answer's status is not checked; any answer to SETBUDDYLIST completes the
                // log-off.
                _notifyClient(L"BUDDYLOGGEDOFF");
                _changeState(OFFLINE);
                _reset();
                return true;
            }
            return false;
    }
    // Reached only for a _state value not among the cases above.
    return false;
}

// ---- actions -----------------------------------------------------------------------------------

void ZSIPService::_leaveWhenAllOffline() {
    bool allOffline = true;
    // allOffline starts true, so an empty map moves on at the first check. The && stops calling
    // isOffline after the first buddy that is not offline.
    for (auto& [guid, buddy] : _buddyGUIDSessionMap) allOffline = allOffline && buddy->isOffline();
    // The state waits until every buddy is offline or the time-out, counted from entering
    // LEAVING_BUDDIES, expires.
    if (!allOffline && !_stateTimeout.isDue(_sipClient->now())) return;
    if (allOffline)
        ZSERVICE_LOGC('s', L"All buddies are offline, sending 'SETTINGBUDDYLIST'");
    else
        ZSERVICE_LOG(L"WARNING Buddies still not offline, sending 'SETBUDDYLIST' all the same.");
    _requestSETBUDDYLIST();
    _changeState(SETTING_BUDDY_LIST);
}

// Get-or-create. An existing session is returned before any check, even when the map is at the
// cap. A new GUID must look like a user GUID and fit under ZSIP_MAX_BUDDIES; for example, with the
// map already at the cap, a new GUID gets nullptr.
ZBuddySession* ZSIPService::_createBuddy(const std::wstring& buddyGUID) {
    ZTRACE();
    ZWARNASSERT(!buddyGUID.empty( ));
    if (ZBuddySession* existing = getBuddy(buddyGUID)) return existing;
    if (!ZSIPIsUserGUID(buddyGUID)) {
        ZSERVICE_LOG(L"WARNING Refusing user identifier '" << ZSIPPrintable(buddyGUID) << L"', ignoring.");
        return nullptr;
    }
    if (static_cast<int>(_buddyGUIDSessionMap.size()) >= ZSIP_MAX_BUDDIES) {
        ZSERVICE_LOG(L"WARNING Buddy list already holds " << ZSIP_MAX_BUDDIES << L" buddies, ignoring '" << buddyGUID
                                                          << L"'.");
        return nullptr;
    }
    ZSERVICE_LOGC('s', L"Creating buddy for '" << buddyGUID << L"'");
    // The map owns the new session; only _reset deletes sessions.
    ZBuddySession* buddy = ZSAFENEW(ZBuddySession, _instance, _sipClient, buddyGUID);
    _buddyGUIDSessionMap[buddyGUID] = buddy;
    // The buddy's own command queue is watched so that enqueueing to it wakes runOnce; _reset
    // stops the watch.
    _wake->watch(buddyGUID + L"_commandQueue");
    ZHTTPHeaders notification(L"NEWBUDDY");
    notification.set(L"Buddy-GUID", buddyGUID);
    // The client learns of each new session through its command queue, as NEWBUDDY with the GUID.
    _instance->enqueue(L"ZClient_commandQueue", notification.serialize());
    return buddy;
}

void ZSIPService::_routeRequest(const std::wstring& to, const std::wstring& from, const ZHTTPHeaders& request) {
    const std::wstring user = request.get(L"From");
    const std::wstring method = request.getMethod();
    // A request with no valid user GUID in From is never routed.
    if (!ZSIPIsUserGUID(user)) {
        ZSERVICE_LOG(L"WARNING Received request '" << ZSIPPrintable(method) << L"' from unidentified source (" << from
                                                   << L"), ignoring.");
        return;
    }
    // An invitation is routed by the server: one from anywhere else is a
    // stranger's, who would become a buddy the user never asked for.
    if (ZCaseEquals(method, L"INVITE") && !ZCaseEquals(from, _signallingServer())) {
        ZSERVICE_LOG(L"WARNING Received 'INVITE' from '" << user << L"' at (" << from
                                                          << L"), which is not the signalling server, ignoring.");
        return;
    }
    // A known buddy gets any request from any address; only a stranger's INVITE needs the server's
    // address.
    ZBuddySession* buddy = getBuddy(user);
    if (!buddy) {
        // Only an invitation makes a stranger a buddy, and never one removed in this run.
        if (!ZCaseEquals(method, L"INVITE") || _instance->contains(L"Removed_Buddy_List", user)) {
            ZSERVICE_LOG(L"WARNING Received request '" << ZSIPPrintable(method) << L"' from '" << user
                                                       << L"', who is not a buddy, ignoring.");
            return;
        }
        buddy = _createBuddy(user);
        // Creation can still fail at the buddy cap, and the request is then dropped.
        if (!buddy) return;
    }
    buddy->onRequest(to, from, request);
}

void ZSIPService::_routeResponse(const std::wstring& to, const std::wstring& from, const ZHTTPHeaders& originalRequest,
                                 const ZHTTPHeaders& response) {
    // Responses are routed by the To header of the request they answer.
    const std::wstring user = originalRequest.get(L"To");
    if (user.empty()) {
        ZSERVICE_LOG(L"WARNING Received recvResponse " << response.getResponseSummary() << L" to originalRequest '"
                                                       << originalRequest.getMethod()
                                                       << L"' sent to unidentified destination, ignoring.");
        return;
    }
    // Unlike requests, a response creates a session for a valid To GUID that has none.
    if (ZBuddySession* buddy = _createBuddy(user)) buddy->onResponse(to, from, originalRequest, response);
}

void ZSIPService::_addBuddy(const ZHTTPHeaders& command) {
    // The GUID is trimmed and lower-cased before it is checked and sent, so " AB " becomes "ab".
    const std::wstring buddyGUID = ZToLower(ZTrim(command.get(L"Buddy-GUID")));
    ZWARNASSERT(!buddyGUID.empty( ));
    // A refused GUID is reported through Add_Buddy_Status and nothing is sent to the server.
    if (!buddyGUID.empty() && !ZSIPIsUserGUID(buddyGUID)) {
        ZSERVICE_LOG(L"WARNING Refusing to add '" << ZSIPPrintable(buddyGUID) << L"', not a user identifier.");
        _instance->set(L"Add_Buddy_Status", std::wstring(L"Unknown user."), false);
        return;
    }
    _requestADDBUDDY(buddyGUID);
}

void ZSIPService::_finishAddBuddy(const ZHTTPHeaders& originalRequest, const ZHTTPHeaders& response) {
    // Read from the request that was sent, so this is the normalised GUID from _addBuddy.
    const std::wstring buddyGUID = originalRequest.get(L"Buddy-GUID");
    // Any non-success answer is reported as an unknown user.
    if (response.getResponse() != ZHTTP_SUCCESS) {
        _instance->set(L"Add_Buddy_Status", std::wstring(L"Unknown user."), false);
        return;
    }
    if (_instance->contains(L"Local_Buddy_List", buddyGUID)) {
        _instance->set(L"Add_Buddy_Status", std::wstring(L"Already in buddy list."), false);
        ZSERVICE_LOG(L"WARNING Trying to add '" << buddyGUID << L"' to buddy list, but already added.");
        return;
    }
    _instance->set(L"Add_Buddy_Status", std::wstring(L"Added to buddy list."), false);
    ZSERVICE_LOGC('s', L"'ADDBUDDY' adding '" << buddyGUID << L"'");
    ZWARNASSERT(!buddyGUID.empty( ));
    if (buddyGUID.empty()) return;
    // The user asked for this buddy again.
    _instance->remove(L"Removed_Buddy_List", buddyGUID);
    // If a session already exists, it is reused and invited again.
    if (ZBuddySession* buddy = _createBuddy(buddyGUID)) buddy->invite();
}

void ZSIPService::_reconnectBuddy(const ZHTTPHeaders& command) {
    const std::wstring buddyGUID = command.get(L"Buddy-GUID");
    ZBuddySession* buddy = getBuddy(buddyGUID);
    if (!buddy) {
        ZSERVICE_LOG(L"WARNING Trying to reconnect '" << ZSIPPrintable(buddyGUID) << L"', but doesn't exist.");
        return;
    }
    ZSERVICE_LOGC('s', L"'RECONNECTBUDDY' reinviting '" << buddyGUID << L"'");
    // The session is reset before it is invited, so the invitation starts from a fresh session
    // state.
    buddy->reset();
    buddy->invite();
}

void ZSIPService::_removeBuddy(const ZHTTPHeaders& command) {
    const std::wstring buddyGUID = command.get(L"Buddy-GUID");
    ZBuddySession* buddy = getBuddy(buddyGUID);
    if (!buddy) {
        ZSERVICE_LOG(L"WARNING Trying to remove '" << ZSIPPrintable(buddyGUID) << L"' from buddy list, but doesn't exist.");
        return;
    }
    ZSERVICE_LOGC('s', L"'REMOVEBUDDY' removing '" << buddyGUID << L"'");
    // The session stays in the map after bye(true); sessions are only deleted by _reset.
    buddy->bye(true);
}

// ---- server requests -----------------------------------------------------------------------------

void ZSIPService::_sendServerRequest(ZHTTPHeaders& request) {
    // Every server request carries the local user GUID as From.
    request.set(L"From", _instance->get(L"Local_User_GUID"));
    // The service takes a request for a user only with a proof made with
    // the key of its sign-in; these go to the service alone, never to a peer.
    _sipClient->sendRequest(L"", _instance->get(L"Global_SIP_Host"), request, true, nullptr,
                            [this](ZHTTPHeaders& numbered) { ZServiceProve(*_instance, numbered); });
}

// Returns true only when the request was sent again, and each request is resent at most once. For
// example, a request with proof P1 is refused and resent with proof P2, which is remembered. If
// the answer to P2 is also refused, erase(P2) succeeds and the refusal goes on to _onInput.
bool ZSIPService::_resendForTime(const ZHTTPHeaders& originalRequest, const ZHTTPHeaders& response) {
    const std::wstring proof = originalRequest.get(L"Session-Proof");
    if (proof.empty() || _resentForTime.erase(proof) || !ZServiceRefusedForTime(response)) return false;
    // The service's time is taken from the refusal first; the log then reads
    // Local_Service_Clock_Offset.
    ZServiceTakeTime(*_instance, response);
    ZSERVICE_LOG(L"WARNING Request '" << originalRequest.getMethod() << L"' refused for its time stamp; the clock is "
                                      << _instance->calc(L"Local_Service_Clock_Offset")
                                      << L" us behind the service's, sending it again.");
    // Requests lost on the way leave their proofs: the memory stays small.
    if (_resentForTime.size() >= 64) _resentForTime.clear();
    // The original headers are sent again, and the new proof is made on the newly numbered copy
    // and remembered.
    _sipClient->sendRequest(L"", _instance->get(L"Global_SIP_Host"), originalRequest, true, nullptr,
                            [this](ZHTTPHeaders& numbered) {
                                ZServiceProve(*_instance, numbered);
                                _resentForTime.insert(numbered.get(L"Session-Proof"));
                            });
    return true;
}

void ZSIPService::_requestGETBUDDYLIST() {
    ZHTTPHeaders request(L"GETBUDDYLIST");
    _sendServerRequest(request);
}

void ZSIPService::_requestSETBUDDYLIST() {
    ZHTTPHeaders request(L"SETBUDDYLIST");
    // The whole Local_Buddy_List setting is sent as the Buddy-List header.
    request.set(L"Buddy-List", _instance->get(L"Local_Buddy_List"));
    _sendServerRequest(request);
}

void ZSIPService::_requestADDBUDDY(const std::wstring& buddyGUID) {
    ZHTTPHeaders request(L"ADDBUDDY");
    request.set(L"Buddy-GUID", buddyGUID);
    _sendServerRequest(request);
}

void ZSIPService::_requestBUGREPORT() {
    ZHTTPHeaders request(L"BUGREPORT");
    request.set(L"Email", _instance->get(L"Local_Email"));
    request.set(L"Text", _instance->get(L"Bug_Report"));
    _sendServerRequest(request);
}

// Each listed GUID gets a session and an invitation. Empty entries are skipped, and _createBuddy
// drops invalid GUIDs and those past the cap. A duplicate entry reuses its session and invites it
// again.
void ZSIPService::_processGETBUDDYLISTResponse(const ZHTTPHeaders& response) {
    if (response.getResponse() != ZHTTP_SUCCESS) {
        ZSERVICE_LOG(L"WARNING Request 'GETBUDDYLIST' failed, ignoring.");
        return;
    }
    std::list<std::wstring> buddies;
    ZParseList(buddies, response.get(L"Buddy-List"));
    for (const std::wstring& buddyGUID : buddies) {
        ZWARNASSERT(!buddyGUID.empty( ));
        if (buddyGUID.empty()) continue;
        if (ZBuddySession* buddy = _createBuddy(buddyGUID)) buddy->invite();
    }
}

// The client's command queue also carries NEWBUDDY; here the command has only a method.
void ZSIPService::_notifyClient(const std::wstring& method) {
    ZHTTPHeaders command(method);
    _instance->enqueue(L"ZClient_commandQueue", command.serialize());
}

// Every transition restarts the time-out, so each waiting state measures its limit from its own
// entry.
void ZSIPService::_changeState(State state) {
    ZSERVICE_LOGC('s', L"Changing state to '" << _getState(state) << L"'");
    _state = state;
    _stateTimeout.restart(_sipClient->now());
}

// Used by RESET, log-off, shutdown and the destructor. Each session is deleted and its queue
// unwatched, then the map and Combined_Buddy_Device_List are cleared.
void ZSIPService::_reset() {
    ZTRACE();
    for (auto& [guid, buddy] : _buddyGUIDSessionMap) {
        ZASSERT_PTR(buddy);
        delete buddy;
        _wake->unwatch(guid + L"_commandQueue");
    }
    _buddyGUIDSessionMap.clear();
    _instance->clear(L"Combined_Buddy_Device_List");
}
