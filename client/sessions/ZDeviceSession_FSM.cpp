// The device session's call-control state machine.
//
// States:
//   DISCONNECTED       no session; waits for an invitation either way
//   WF_INVITERESPONSE  our INVITE is out; HOLEPUNCH along the device's routes every second
//   WT_REINVITE        random back-off before we invite again; the device may still invite us
//   WF_ACK             we answered the device's INVITE with 200 (re-sent every second)
//   WF_ACKRESPONSE     we sent ACK for the device's 200 (re-sent every second)
//   CONNECTED          services open for the device; PING every second
//   WF_BYERESPONSE     we said BYE
//
// Transitions:
//   DISCONNECTED      --WAITFORINVITEOK--------------> WF_INVITERESPONSE
//   DISCONNECTED, WT_REINVITE --INVITE / 200---------> WF_ACK
//   DISCONNECTED, WF_INVITERESPONSE --200 to INVITE--> WF_ACKRESPONSE (ACK sent)
//   WF_INVITERESPONSE --other answer to INVITE-------> WT_REINVITE
//   WF_INVITERESPONSE --18 s-------------------------> DISCONNECTED
//   WT_REINVITE       --back-off over / INVITE-------> WF_INVITERESPONSE
//   WF_ACK            --ACK / ACKOK------------------> CONNECTED
//   WF_ACKRESPONSE    --ACKOK------------------------> CONNECTED
//   WF_ACK, WF_ACKRESPONSE --18 s--------------------> WT_REINVITE
//   WF_ACKRESPONSE    --ACK refused------------------> DISCONNECTED
//   CONNECTED         --10 s without contact---------> WT_REINVITE
//   CONNECTED         --ACK again / ACKOK again--------> CONNECTED
//   CONNECTED         --BYE / OK---------------------> DISCONNECTED
//   CONNECTED         --bye() / BYE------------------> WF_BYERESPONSE
//   WF_BYERESPONSE    --answer, BYE / OK, or 18 s----> DISCONNECTED
//   WF_INVITERESPONSE..WF_ACKRESPONSE --bye()--------> DISCONNECTED (nothing to say goodbye to)
// A remote INVITE in any other state is answered 300 Busy.
#include <cmath>

#include "ZDeviceSession.h"
#include "ZInstance.h"
#include "ZNonPortable.h"
#include "ZPortable.h"
#include "ZSessionHelpers.h"

// Every line this session logs carries the session's own _context() as its context.
#define ZDEVICE_LOG(...) ZLOGCTX(_context(), __VA_ARGS__)
// The message is built only when the category is enabled. The do-while(0) wrapper makes the macro
// one statement, so it fits after an unbraced if or else, as in the busy lambda below.
#define ZDEVICE_LOGC(category, ...)                                            \
    do {                                                                       \
        if (ZLogIsEnabled(category)) ZDEVICE_LOG(__VA_ARGS__);                 \
    } while (0)

namespace {

// Longest gap in CONNECTED between successful contacts before the session gives up and re-invites.
// The clock is in microseconds (_writeStatus divides by 1,000,000 for seconds), so this is 10 s.
// For example, with the last contact at 5,000,000, a tick at 15,000,001 re-invites, but a tick at
// 15,000,000 does not, because the test is strictly greater.
constexpr std::int64_t kContactTimeout = 10000000;
// Number of recent PING round trips kept for the mean and deviation. Pushing the 31st drops the
// oldest, so the statistics describe at most the last 30 answers.
constexpr std::size_t kPingWindow = 30;

}  // namespace

// ---- entry points --------------------------------------------------------------------

void ZDeviceSession::onRequest(const std::wstring& to, const std::wstring& from, const ZHTTPHeaders& request) {
    ZTRACE();
    // A received request goes in as recvRequest, with every other input empty and eventID INVALID
    // (0). This is the shape the request branch of the checks in _fsm_onInput expects: no command
    // and a valid sender host.
    _fsm_onInput(to, from, request, ZHTTPHeaders(), ZHTTPHeaders(), ZHTTPHeaders(), INVALID);
}

void ZDeviceSession::onResponse(const std::wstring& to, const std::wstring& from, const ZHTTPHeaders& originalRequest,
                                const ZHTTPHeaders& response) {
    ZTRACE();
    // A response arrives paired with the request it answers, so that _onInput can dispatch on the
    // original method and the CSeq check can compare the two.
    _fsm_onInput(to, from, ZHTTPHeaders(), originalRequest, response, ZHTTPHeaders(), INVALID);
}

void ZDeviceSession::update() {
    ZTRACE();
    // The periodic tick. It is the only input that drives the timers: retransmission, timeouts,
    // re-invite back-off, HOLEPUNCH and PING all advance only when update is called.
    _fsm_onInput(L"", L"", ZHTTPHeaders(), ZHTTPHeaders(), ZHTTPHeaders(), ZHTTPHeaders(), UPDATE);
}

void ZDeviceSession::onCaptureChanged() {
    ZTRACE();
    // Only CONNECTED acts on this event. In any other state it falls through _onInput and is
    // logged as ignored.
    _fsm_onInput(L"", L"", ZHTTPHeaders(), ZHTTPHeaders(), ZHTTPHeaders(), ZHTTPHeaders(), CAPTURECHANGED);
}

void ZDeviceSession::bye(bool removed) {
    ZTRACE();
    // Unlike the other entry points, this calls _onInput directly, so no receipt line is logged
    // and the input shape is not checked. Every valid state handles BYEREQUESTED and
    // REMOVEREQUESTED and returns true.
    invariantTest();
    // Only a plain bye, which is our sign-off, sets the flag. From then on _writeChatStatus writes
    // nothing, including the " is disconnecting..." line of WF_BYERESPONSE. A removal leaves the
    // flag alone, so that status still shows.
    if (!removed) _signingOff = true;
    _onInput(L"", L"", ZHTTPHeaders(), ZHTTPHeaders(), ZHTTPHeaders(), ZHTTPHeaders(),
             removed ? REMOVEREQUESTED : BYEREQUESTED);
}

// ---- the input function ------------------------------------------------------------------

void ZDeviceSession::_fsm_onInput(const std::wstring& to, const std::wstring& fromRemoteHost,
                                  const ZHTTPHeaders& recvRequest, const ZHTTPHeaders& originalRequest,
                                  const ZHTTPHeaders& recvResponse, const ZHTTPHeaders& commandRequest, int eventID) {
    ZTRACE();
    const std::wstring requestMethod = recvRequest.getMethod();
    const std::wstring originalMethod = originalRequest.getMethod();
    const std::wstring commandMethod = commandRequest.getMethod();
    std::wstring reason;
    // Empty headers give an empty method and a response code of 0. Each input kind is therefore
    // recognised by which of these values is non-empty or non-zero.
    const int responseCode = recvResponse.getResponse(reason);

    // UPDATE ticks and PING traffic come every second, so they are kept out of the debug log.
    // Every other input is logged once by kind, tested in the same order as the warning at the
    // end.
    if (eventID != UPDATE && !ZCaseEquals(requestMethod, L"PING") && !ZCaseEquals(originalMethod, L"PING")) {
        if (!requestMethod.empty())
            ZDEVICE_LOGC('d', L"Received request '" << requestMethod << L"' from (" << fromRemoteHost << L")");
        else if (responseCode)
            ZDEVICE_LOGC('d', L"Received response #" << responseCode << L" '" << reason << L"' to request '"
                                                     << originalMethod << L"' from (" << fromRemoteHost << L")");
        else if (!commandMethod.empty())
            ZDEVICE_LOGC('d', L"Received command '" << commandMethod << L"'");
        else
            ZDEVICE_LOGC('d', L"Received eventID #" << eventID << L" '" << _getEvent(static_cast<unsigned>(eventID))
                                                    << L"'");
    }

    if (!originalMethod.empty()) {
        // A response must carry the CSeq of the request it answers and come from a valid host,
        // with no event, request or command beside it.
        ZWARNASSERT_T(ZCaseEquals(originalRequest.get(L"CSeq"), recvResponse.get(L"CSeq")),
                      "ZCaseEquals( originalRequest.get( L\"CSeq\" ), recvResponse.get( L\"CSeq\" ) )");
        ZWARNASSERT(ZValidHost( fromRemoteHost ));
        ZWARNASSERT(!eventID);
        ZWARNASSERT(requestMethod.empty( ));
        ZWARNASSERT(commandMethod.empty( ));
        // A failed answer is only logged here. It still goes to _onInput, which decides per state
        // what a failure means, for example giving up after a refused ACK.
        if (responseCode != ZHTTP_SUCCESS)
            ZDEVICE_LOGC('d', L"Request '" << originalMethod << L"' failed with response #" << responseCode << L" '"
                                          << reason << L"'.");
    } else {
        // Without an original request there is no response. The input is then exactly one of an
        // event, a command, or a received request from a valid host.
        ZWARNASSERT(!responseCode);
        if (eventID) {
            ZWARNASSERT(requestMethod.empty( ));
            ZWARNASSERT(commandMethod.empty( ));
        } else if (!commandMethod.empty()) {
            ZWARNASSERT(requestMethod.empty( ));
        } else {
            ZWARNASSERT(!recvRequest.getMethod( ).empty( ));
            ZWARNASSERT(ZValidHost( fromRemoteHost ));
            ZWARNASSERT(commandRequest.empty( ));
        }
    }

    // True means the current state handled the input, including the deliberate ignores that log
    // their own warning. False gets one warning naming the input kind and leaves the state
    // unchanged.
    if (_onInput(to, fromRemoteHost, recvRequest, originalRequest, recvResponse, commandRequest, eventID)) return;
    if (!requestMethod.empty())
        ZDEVICE_LOG(L"WARNING Request '" << requestMethod << L"' from (" << fromRemoteHost
                                         << L") ignored, no state change.");
    else if (!originalMethod.empty())
        ZDEVICE_LOG(L"WARNING Response #" << responseCode << L" '" << reason << L"' from (" << fromRemoteHost
                                          << L") to request '" << originalMethod << L"' ignored, no state change.");
    else if (!commandMethod.empty())
        ZDEVICE_LOG(L"WARNING Command '" << commandMethod << L"' ignored, no state change.");
    else
        ZDEVICE_LOG(L"WARNING Event '" << _getEvent(static_cast<unsigned>(eventID)) << L"' ignored, no state change.");
}

void ZDeviceSession::_checkStateInvariants(int eventID) {
    // This relies on the enum order. States 0 to 4 (DISCONNECTED through WF_ACKRESPONSE) have no
    // agreed route, so all four route fields are empty. CONNECTED and WF_BYERESPONSE must hold
    // valid hosts and a send type.
    if (_state <= WF_ACKRESPONSE) {
        ZWARNASSERT(_sendToHost.empty( ));
        ZWARNASSERT(_sendToType.empty( ));
        ZWARNASSERT(_sendFromHost.empty( ));
        ZWARNASSERT(_recvFromHost.empty( ));
    } else {
        ZWARNASSERT(ZValidHost( _sendToHost ));
        ZWARNASSERT(ZValidHost( _sendFromHost ));
        ZWARNASSERT(ZValidHost( _recvFromHost ));
        ZWARNASSERT(!_sendToType.empty( ));
    }
    // Each stored handshake message belongs to exactly one state. The answered INVITE is held only
    // in WF_ACK and the INVITE answer only in WF_ACKRESPONSE; each is cleared on entering
    // CONNECTED.
    if (_state == WF_ACK)
        ZWARNASSERT(!_originalINVITERequest.empty( ));
    else
        ZWARNASSERT(_originalINVITERequest.empty( ));
    if (_state == WF_ACKRESPONSE)
        ZWARNASSERT(!_originalINVITEResponse.empty( ));
    else
        ZWARNASSERT(_originalINVITEResponse.empty( ));
    // The contact timeout in CONNECTED subtracts this timestamp from now, and both paths into
    // CONNECTED set it to now.
    if (_state == CONNECTED && eventID == UPDATE) ZWARNASSERT(_lastPingSuccessTimestamp);
}

// ---- helpers of the transitions -----------------------------------------------------------

void ZDeviceSession::_onINVITEResponse(const ZHTTPHeaders& inviteResponse) {
    ZTRACE();
    // Any answer other than 200 starts a random back-off before we invite again, so two ends that
    // keep failing do not retry in step.
    if (inviteResponse.getResponse() != ZHTTP_SUCCESS) {
        _reinviteInterval.randomize(_now());
        _changeState(WT_REINVITE);
        _reset();
        return;
    }
    // On 200 the ACK goes out. WF_ACKRESPONSE re-enters here to retransmit it from the stored
    // answer, which leaves the state unchanged and does not restart _requestTimeout. The 18-s
    // limit still counts from the first ACK.
    _sendACK(inviteResponse);
    _changeState(WF_ACKRESPONSE);
    _lastPingSuccessTimestamp = _now();
}

void ZDeviceSession::_endQuietly() {
    // No BYE is sent and no re-invite is scheduled. The session stays down until WAITFORINVITEOK
    // or an INVITE arrives.
    _changeState(DISCONNECTED);
    _reset();
}

void ZDeviceSession::_onBYE(const ZHTTPHeaders& bye) {
    // The BYE is answered before the session ends.
    _sendOK(bye);
    _endQuietly();
    // A BYE carrying "Removed" means the buddy dropped us. The buddy then moves from
    // Local_Buddy_List to Removed_Buddy_List in the store.
    if (bye.test(L"Removed")) {
        ZDEVICE_LOGC('d', L"Remote user '" << _buddyGUID << L"' removed us from his buddy list, so we'll do the same.");
        _instance->remove(L"Local_Buddy_List", _buddyGUID);
        _instance->insert(L"Removed_Buddy_List", _buddyGUID);
    }
}

bool ZDeviceSession::_acceptRoute(const std::wstring& fromRemoteHost, const ZHTTPHeaders& message,
                                  const std::wstring& peerRouteList) {
    // The path is accepted only when three things hold. Send-From must be one of our own port's
    // hosts, local or global. Send-To must be the host the message came from or a host in one of
    // the known route lists. Send-To-Type joined to Send-To must parse as exactly one route.
    const std::wstring sendFrom = message.get(L"Send-From");
    const std::wstring sendTo = message.get(L"Send-To");
    const std::wstring sendToType = message.get(L"Send-To-Type");
    ZMegaPort* port = _sipClient->getPort();
    const bool fromOurs = ZValidHost(sendFrom) &&
                          (ZCaseEquals(sendFrom, port->getLocalHost()) || ZCaseEquals(sendFrom, port->getGlobalHost()));
    // Sending straight back to the sender always counts. Otherwise Send-To must match the host
    // part (second) of some route: from the peer's list or from any of our _tryRouteList entries.
    bool toPeer = ZCaseEquals(sendTo, fromRemoteHost);
    std::list<std::pair<std::wstring, std::wstring>> routes;
    ZSIPParseRouteList(peerRouteList, routes);
    // Each _tryRouteList entry is parsed on its own and appended, so the search covers both ends'
    // candidate routes.
    for (const std::wstring& entry : _tryRouteList) {
        std::list<std::pair<std::wstring, std::wstring>> one;
        ZSIPParseRouteList(entry, one);
        routes.splice(routes.end(), one);
    }
    for (const auto& route : routes) toPeer = toPeer || ZCaseEquals(route.second, sendTo);
    std::list<std::pair<std::wstring, std::wstring>> typed;
    const bool typeKnown = ZSIPParseRouteList(sendToType + L"://" + sendTo, typed) == 0 && typed.size() == 1;
    if (fromOurs && toPeer && typeKnown) return true;
    // A refused path leaves the state untouched. The caller returns true, so the input produces
    // this one warning and not a second "ignored" line.
    ZDEVICE_LOG(L"WARNING Refusing path sendFrom=(" << ZSIPPrintable(sendFrom) << L"), sendTo=(" << ZSIPPrintable(sendTo)
                                                   << L"), sendToType=(" << ZSIPPrintable(sendToType) << L") from ("
                                                   << fromRemoteHost << L"), ignoring.");
    return false;
}

void ZDeviceSession::_onPingResponse(const ZHTTPHeaders& originalRequest) {
    const std::int64_t now = _now();
    // Time-Sent is read back from our own PING, so the round trip is measured entirely on this
    // clock, in microseconds.
    const std::int64_t roundTrip = now - originalRequest.calc64(L"Time-Sent");
    _lastPingSuccessTimestamp = now;
    _pingTimes.push_back(static_cast<double>(roundTrip));
    if (_pingTimes.size() > kPingWindow) _pingTimes.pop_front();
    double sum = 0;
    for (double t : _pingTimes) sum += t;
    const double mean = sum / static_cast<double>(_pingTimes.size());
    double squares = 0;
    for (double t : _pingTimes) squares += (t - mean) * (t - mean);
    // Population standard deviation over the window. For example, round trips of 2,000 and 4,000
    // give a mean of 3,000 and a deviation of sqrt((1,000,000 + 1,000,000) / 2) = 1,000, which is
    // written as 4 and 1 ms. The latest round trip is shown next to the deviation of the window.
    const double deviation = std::sqrt(squares / static_cast<double>(_pingTimes.size()));
    std::wstring text;
    // Integer division truncates, so a round trip of 1,999 microseconds shows as 1 ms.
    text << static_cast<long long>(roundTrip / 1000) << wchar_t(0x00B1)
         << static_cast<long long>(static_cast<std::int64_t>(deviation) / 1000) << L"ms";
    _instance->set(_buddyDeviceGUID + L"_Ping", text, false);
    // Counted only for successful answers. _writeLoss runs after the count is updated.
    ++_pingsReceived;
    _writeLoss();
}

void ZDeviceSession::_writeStatus(std::int64_t remaining) {
    std::wstring text;
    // A negative value means no countdown. Otherwise whole seconds come first: 17,400,000
    // remaining shows as "17 " followed by the state name, and anything under 1,000,000 shows as
    // "0 ".
    if (remaining >= 0) text << static_cast<long long>(remaining / 1000000) << L" ";
    text += _getState(_state);
    _instance->set(_buddyDeviceGUID + L"_Status", text, false);
}

void ZDeviceSession::_writeChatStatus(const wchar_t* suffix) {
    // While we sign off, the buddy's chat status is left as it is.
    if (_signingOff) return;
    _instance->set(_buddyGUID + L"_Chat_Status", _buddyGUID + suffix, false);
}

// ---- the transitions ------------------------------------------------------------------------

bool ZDeviceSession::_onInput(const std::wstring&, const std::wstring& fromRemoteHost,
                              const ZHTTPHeaders& recvRequest, const ZHTTPHeaders& originalRequest,
                              const ZHTTPHeaders& recvResponse, const ZHTTPHeaders&, int eventID) {
    ZTRACE();
    const std::wstring requestMethod = recvRequest.getMethod();
    const std::wstring originalMethod = originalRequest.getMethod();
    const int responseCode = recvResponse.getResponse();
    // The invariants are checked against the state the previous input left, before this input
    // changes anything.
    _checkStateInvariants(eventID);

    // Methods are compared case-insensitively. request matches only received requests and
    // responseTo matches only answers, by the method they answer, so the two never confuse a
    // request with a response.
    auto request = [&](const wchar_t* method) { return !requestMethod.empty() && ZCaseEquals(requestMethod, method); };
    auto responseTo = [&](const wchar_t* method) {
        return !originalMethod.empty() && ZCaseEquals(originalMethod, method);
    };
    // A 300 answer refuses the device's INVITE but leaves our own handshake or session as it is.
    auto busy = [&](const wchar_t* line, bool warning) {
        if (warning)
            ZDEVICE_LOG(line);
        else
            ZDEVICE_LOGC('d', line);
        _sendINVITEResponse(recvRequest, 300);
    };
    // The INVITE is kept both for retransmitting the 200 and for its Try-Route-List, against which
    // the ACK's path is checked.
    auto acceptInvite = [&]() {
        _sendINVITEResponse(recvRequest, 200);
        _changeState(WF_ACK);
        _requestTimeout.restart(_now());
        _originalINVITERequest = recvRequest;
    };
    // Answers to an INVITE or ACK that arrive after the handshake has moved on are only logged.
    auto late = [&]() {
        ZDEVICE_LOGC('d', L"Request '" << originalMethod << L"' received late response #" << responseCode << L" '"
                                      << recvResponse.getResponseReason() << L"', ignoring.");
    };
    const bool ending = eventID == BYEREQUESTED || eventID == REMOVEREQUESTED;
    // Read once, so every timer in one transition compares against the same instant.
    const std::int64_t now = _now();

    switch (_state) {
        case DISCONNECTED:
            // Disconnected: only the state name is shown, with no countdown and no chat status.
            if (eventID == UPDATE) {
                _writeStatus(-1);
                return true;
            }
            if (eventID == WAITFORINVITEOK) {
                // No INVITE is sent from here. The session only starts waiting under the request
                // timeout for a device's answer.
                _changeState(WF_INVITERESPONSE);
                _requestTimeout.restart(now);
                return true;
            }
            if (request(L"INVITE")) {
                acceptInvite();
                return true;
            }
            // An INVITE answer can reach a device session that is still DISCONNECTED. It is stored
            // and handled as if we had been waiting.
            if (responseTo(L"INVITE")) {
                _originalINVITEResponse = recvResponse;
                // A fresh session gets the full time for the rest of the exchange.
                _requestTimeout.restart(now);
                _onINVITEResponse(recvResponse);
                return true;
            }
            // There is nothing to end here, but the request is still reported as handled.
            if (ending) return true;
            break;

        case WF_INVITERESPONSE:
            if (eventID == UPDATE) {
                // In this state the PING interval paces HOLEPUNCH rather than PING. On timeout the
                // session simply ends, with no re-invite.
                if (_pingInterval.isDue(now)) _sendHOLEPUNCH();
                if (_requestTimeout.isDue(now)) {
                    ZDEVICE_LOGC('d', L"Request 'INVITE' timed out, giving up.");
                    _endQuietly();
                } else {
                    _writeStatus(_requestTimeout.getRemaining(now));
                }
                _writeChatStatus(L" is connecting...");
                return true;
            }
            if (responseTo(L"INVITE")) {
                _originalINVITEResponse = recvResponse;
                _onINVITEResponse(recvResponse);
                return true;
            }
            // The INVITEs crossed. The device gets 300 and our own INVITE stays out.
            if (request(L"INVITE")) {
                busy(L"Received INVITE while waiting for ours to complete, responding BUSY.", false);
                return true;
            }
            if (ending) {
                _endQuietly();
                return true;
            }
            break;

        case WT_REINVITE:
            if (eventID == UPDATE) {
                // When the back-off is over, our INVITE goes out and a fresh request timeout
                // starts. Until then the status counts the back-off down.
                if (_reinviteInterval.isDue(now)) {
                    ZDEVICE_LOGC('d', L"Reinviting");
                    _sendINVITE();
                    _changeState(WF_INVITERESPONSE);
                    _requestTimeout.restart(now);
                } else {
                    _writeStatus(_reinviteInterval.getRemaining(now));
                }
                _writeChatStatus(L" is connecting...");
                return true;
            }
            // The device's INVITE during the back-off is accepted, which cancels our pending
            // re-invite.
            if (request(L"INVITE")) {
                acceptInvite();
                return true;
            }
            if (ending) {
                _endQuietly();
                return true;
            }
            break;

        case WF_ACK:
            if (eventID == UPDATE) {
                // Retransmission is tested first, so the timeout is examined only on ticks when no
                // retransmission is due.
                if (_retransmitInterval.isDue(now)) {
                    ZDEVICE_LOGC('d', L"Retransmitting INVITEOK while waiting for ACK");
                    _sendINVITEResponse(_originalINVITERequest, 200);
                } else if (_requestTimeout.isDue(now)) {
                    ZDEVICE_LOGC('d', L"Response 'INVITEOK' timed out, trying to INVITE back.");
                    // The timestamp is zeroed, as on every path that leaves a live or nearly live
                    // session.
                    _lastPingSuccessTimestamp = 0;
                    _reinviteInterval.randomize(now);
                    _changeState(WT_REINVITE);
                    _reset();
                } else {
                    _writeStatus(_requestTimeout.getRemaining(now));
                }
                _writeChatStatus(L" is connecting...");
                return true;
            }
            if (request(L"ACK")) {
                // The ACK's path is judged against the Try-Route-List of the INVITE we answered.
                // If it is refused, we stay in WF_ACK and keep retransmitting the 200 until a good
                // ACK or the timeout.
                if (!_acceptRoute(fromRemoteHost, recvRequest, _originalINVITERequest.get(L"Try-Route-List")))
                    return true;
                // Our sending path comes from the ACK's Send-* headers. The receiving side is
                // fromRemoteHost plus its Sent-* headers. These are the hosts the invariants
                // require once CONNECTED.
                _updateRoute(recvRequest.get(L"Send-From"), recvRequest.get(L"Send-To"),
                             recvRequest.get(L"Send-To-Type"), fromRemoteHost, recvRequest.get(L"Sent-From-Type"),
                             recvRequest.get(L"Sent-To"), recvRequest.get(L"Sent-To-Type"));
                _startServices();
                _sendACKOK(recvRequest);
                _changeState(CONNECTED);
                _lastPingSuccessTimestamp = now;
                // Once connected, the buddy's chat status is cleared rather than showing a
                // connecting line.
                _instance->clear(_buddyGUID + L"_Chat_Status");
                _originalINVITERequest.clear();
                return true;
            }
            if (request(L"INVITE")) {
                busy(L"Received INVITE while waiting for ACK, responding BUSY.", false);
                return true;
            }
            if (ending) {
                _endQuietly();
                return true;
            }
            break;

        case WF_ACKRESPONSE:
            if (eventID == UPDATE) {
                if (_retransmitInterval.isDue(now)) {
                    ZDEVICE_LOGC('d', L"Retransmitting ACK while waiting for ACKOK");
                    // This resends the ACK from the stored 200 without changing state.
                    _onINVITEResponse(_originalINVITEResponse);
                } else if (_requestTimeout.isDue(now)) {
                    ZDEVICE_LOGC('d', L"Request 'ACK' timed out, retrying INVITE.");
                    _lastPingSuccessTimestamp = 0;
                    _reinviteInterval.randomize(now);
                    _changeState(WT_REINVITE);
                    _reset();
                } else {
                    _writeStatus(_requestTimeout.getRemaining(now));
                }
                _writeChatStatus(L" is connecting...");
                return true;
            }
            if (responseTo(L"ACK")) {
                // A refused ACK ends the session outright rather than backing off to re-invite.
                if (responseCode != ZHTTP_SUCCESS) {
                    ZDEVICE_LOG(L"WARNING Request 'ACK' failed, giving up.");
                    _endQuietly();
                    return true;
                }
                // The ACK answer's path is judged against the device's list in its stored INVITE
                // answer.
                if (!_acceptRoute(fromRemoteHost, recvResponse, _originalINVITEResponse.get(L"Try-Route-List")))
                    return true;
                _updateRoute(recvResponse.get(L"Send-From"), recvResponse.get(L"Send-To"),
                             recvResponse.get(L"Send-To-Type"), fromRemoteHost, recvResponse.get(L"Sent-From-Type"),
                             recvResponse.get(L"Sent-To"), recvResponse.get(L"Sent-To-Type"));
                _startServices();
                _changeState(CONNECTED);
                _lastPingSuccessTimestamp = now;
                _instance->clear(_buddyGUID + L"_Chat_Status");
                _originalINVITEResponse.clear();
                return true;
            }
            if (request(L"INVITE")) {
                busy(L"Received INVITE while waiting for ours to complete, responding BUSY.", false);
                return true;
            }
            // A repeated answer to our INVITE after the ACK went out.
            if (responseTo(L"INVITE")) {
                late();
                return true;
            }
            if (ending) {
                _endQuietly();
                return true;
            }
            break;

        case CONNECTED:
            // Inside the session the device speaks from the path it agreed;
            // anyone else who knows its names is not the device.
            if (!requestMethod.empty() && !request(L"INVITE") && !request(L"ACK") &&
                !ZCaseEquals(fromRemoteHost, _recvFromHost)) {
                ZDEVICE_LOG(L"WARNING Request '" << requestMethod << L"' from (" << fromRemoteHost
                                                 << L") off the agreed path (" << _recvFromHost << L"), ignoring.");
                return true;
            }
            if (eventID == UPDATE) {
                // The store's "Disable_Connection_Timeout" flag keeps a silent session up
                // indefinitely. Contact is refreshed both by answers to our PINGs and by the
                // device's own PINGs.
                if (now - _lastPingSuccessTimestamp > kContactTimeout && !_instance->test(L"Disable_Connection_Timeout")) {
                    ZDEVICE_LOG(L"WARNING Lost contact with '" << _buddyDeviceGUID << L"', reinviting. (Loss="
                                                              << _instance->get(_buddyDeviceGUID + L"_Loss") << L")");
                    _lastPingSuccessTimestamp = 0;
                    _reinviteInterval.randomize(now);
                    _changeState(WT_REINVITE);
                    _reset();
                    return true;
                }
                if (_pingInterval.isDue(now)) {
                    // Each PING carries its own send time, and the clock update rides on the same
                    // one-second pace.
                    _sendPING();
                    _updateClock();
                }
                _writeStatus(-1);
                return true;
            }
            if (eventID == CAPTURECHANGED) {
                // The device hears of our capture change first. Then only the capture and playback
                // streams are stopped, and _startServices reopens them with the new settings.
                _sendUPDATE();
                _stopMedia();
                _startServices();
                return true;
            }
            if (request(L"UPDATE")) {
                // The device's media flags are adopted before its streams restart, and only then
                // is its UPDATE answered.
                _updateRemoteMedia(recvRequest.test(L"Audio-Enabled"), recvRequest.test(L"Video-Enabled"));
                _stopMedia();
                _startServices();
                _sendOK(recvRequest);
                return true;
            }
            if (responseTo(L"UPDATE") || responseTo(L"DEVICEBROADCAST")) {
                // Our UPDATE and DEVICEBROADCAST are not retried; a failed answer is only flagged.
                ZWARNASSERT(recvResponse.succeeded( ));
                return true;
            }
            if (request(L"BYE")) {
                _onBYE(recvRequest);
                return true;
            }
            if (request(L"DEVICEBROADCAST")) {
                // A broadcast from the device is handed, serialized, to the client's command queue
                // and then answered.
                _instance->enqueue(L"ZClient_commandQueue", recvRequest.serialize());
                _sendOK(recvRequest);
                return true;
            }
            if (request(L"PING")) {
                _sendOK(recvRequest);
                ZDEVICE_LOGC('k', L"PING response sent from (" << _sendFromHost << L") to (" << _sendToHost << L")");
                // A PING from the device counts as contact, just like an answer to ours.
                _lastPingSuccessTimestamp = now;
                return true;
            }
            if (responseTo(L"PING")) {
                if (responseCode == ZHTTP_SUCCESS)
                    _onPingResponse(originalRequest);
                else
                    ZDEVICE_LOG(L"WARNING Ping failed on '" << _buddyDeviceGUID << L"', ignoring.");
                return true;
            }
            if (request(L"INVITE")) {
                busy(L"WARNING Received INVITE while waiting already CONNECTED, responding BUSY.", true);
                return true;
            }
            if (request(L"ACK")) {
                // Another copy of the ACK, or a repeat because our answer was
                // lost: answered again, so the device stops waiting for it.
                ZDEVICE_LOGC('d', L"Received ACK while already CONNECTED, answering again.");
                _sendACKOK(recvRequest);
                return true;
            }
            if (ending) {
                // The services close before the BYE goes out. The BYE carries the removal, and the
                // device's _onBYE reads it as "Removed".
                _stopServices();
                _sendBYE(eventID == REMOVEREQUESTED);
                _changeState(WF_BYERESPONSE);
                // This starts the wait for the BYE's answer; WF_BYERESPONSE ends the session when
                // the wait runs out.
                _requestTimeout.restart(now);
                _lastPingSuccessTimestamp = 0;
                return true;
            }
            if (responseTo(L"INVITE") || responseTo(L"ACK")) {
                late();
                return true;
            }
            break;

        case WF_BYERESPONSE:
            // Whether by timeout or by answer, the session ends quietly, with no re-invite.
            if (eventID == UPDATE) {
                if (_requestTimeout.isDue(now)) {
                    ZDEVICE_LOGC('d', L"Response 'BYE' timed out, giving up.");
                    _endQuietly();
                } else {
                    _writeStatus(_requestTimeout.getRemaining(now));
                }
                _writeChatStatus(L" is disconnecting...");
                return true;
            }
            // Any answer to our BYE ends the session; one other than 200 is only flagged.
            if (responseTo(L"BYE")) {
                ZWARNASSERT(responseCode == ZHTTP_SUCCESS);
                _endQuietly();
                return true;
            }
            if (request(L"INVITE")) {
                busy(L"WARNING Received INVITE while waiting for BYE to complete, responding BUSY.", true);
                return true;
            }
            if (request(L"BYE")) {
                // Both ends said goodbye at once: each one's BYE answers the
                // other's, so neither waits for an answer that never comes.
                if (!ZCaseEquals(fromRemoteHost, _recvFromHost)) {
                    ZDEVICE_LOG(L"WARNING Request 'BYE' from (" << fromRemoteHost << L") off the agreed path ("
                                                                << _recvFromHost << L"), ignoring.");
                    return true;
                }
                ZDEVICE_LOGC('d', L"Received BYE while waiting for ours to complete, ending.");
                _onBYE(recvRequest);
                return true;
            }
            // We are already leaving, so a second goodbye changes nothing.
            if (ending) return true;
            break;
    }
    // The switch has no default, so a state outside the enum lands here and the input is reported
    // as not handled.
    if (_state > WF_BYERESPONSE) {
        ZDEVICE_LOG(L"WARNING In invalid state '" << _getState(_state) << L"', ignoring.");
        return false;
    }
    // PING outside CONNECTED: dropped without an answer or a line.
    return request(L"PING") || responseTo(L"PING");
}
