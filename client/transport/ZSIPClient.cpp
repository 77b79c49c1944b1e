#include "ZSIPClient.h"

#include <cwctype>
#include <random>

#include "ZNonPortable.h"
#include "ZPortable.h"

namespace {

// Route types a peer may name; anything else is refused before it is used.
const wchar_t* const kRouteTypes[] = {L"local", L"turn", L"public", L"unrestricted", L"restricted", L"symmetric",
                                      L"firewall"};

// Case-insensitive match against the seven route types above.
bool isKnownRouteType(const std::wstring& type) {
    for (const wchar_t* known : kRouteTypes)
        if (ZCaseEquals(type, known)) return true;
    return false;
}

// Reads a decimal number of at most maxDigits digits from text[pos...].
bool readNumber(const std::wstring& text, std::size_t& pos, int maxDigits, long& value) {
    // value is reset first. The result is false when no digit is read or when a digit beyond
    // maxDigits appears; for example, "1234" with maxDigits 3 fails at the fourth digit, and pos
    // is left pointing at it.
    const std::size_t begin = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9') {
        // The check comes before the digit is added, so value never holds more than maxDigits
        // digits.
        if (static_cast<int>(pos - begin) >= maxDigits) return false;
        value = value * 10 + (text[pos] - L'0');
        ++pos;
    }
    return pos > begin;
}

std::wstring methodOf(const std::string& buffer) {
    // Parses a stored request buffer only so a log line can name its method; a failed parse only
    // warns.
    ZHTTPHeaders message;
    ZWARNASSERT_T(message.deserialize(buffer), "request.deserialize( requestRecord.requestBuffer )");
    return message.getMethod();
}

std::wstring sentFromType(const std::wstring& from, const std::wstring& localHost) {
    // Any source other than the port's local host, the global host included, is tagged "turn".
    return ZCaseEquals(from, localHost) ? L"local" : L"turn";
}

// Leaves room for 16 million requests before the numbering wraps.
constexpr int kHighestFirstCSeq = 0x7F000000;

}  // namespace

int ZSIPFirstCSeq() {
    // Draws a start in [1, 0x7F000000]. The highest start leaves 0x7FFFFFFF - 0x7F000000 =
    // 16,777,215 increments before ZSIPNextCSeq wraps.
    std::random_device source;
    std::uniform_int_distribution<int> draw(1, kHighestFirstCSeq);
    return draw(source);
}

// The result always lies in [1, 0x7FFFFFFF]: 0 through 0x7FFFFFFE step up by one, while 0x7FFFFFFF
// and any negative value restart at 1.
int ZSIPNextCSeq(int cseq) { return cseq >= 0x7FFFFFFF || cseq < 0 ? 1 : cseq + 1; }

bool ZSIPIsDottedHost(const std::wstring& host) {
    std::size_t pos = 0;
    long value = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (!readNumber(host, pos, 3, value) || value > 255) return false;
        // The first three octets must be followed by '.', and the fourth by ':'.
        if (pos >= host.size() || host[pos] != (octet < 3 ? L'.' : L':')) return false;
        ++pos;
    }
    if (!readNumber(host, pos, 5, value) || value < 1 || value > 65535) return false;
    return pos == host.size() && ZUnicastHost(host);
}

int ZSIPParseRouteList(const std::wstring& routeList, std::list<std::pair<std::wstring, std::wstring>>& out) {
    // out is cleared, and the return value is the count of refused entries.
    out.clear();
    std::list<std::wstring> entries;
    ZParseList(entries, routeList);
    int refused = 0;
    for (const std::wstring& entry : entries) {
        std::wstring type;
        std::wstring address;
        ZSplitURL(entry, type, address);
        if (static_cast<int>(out.size()) >= ZSIP_ROUTE_LIST_MAX || !isKnownRouteType(type) ||
            !ZSIPIsDottedHost(address) || entry != type + L"://" + address) {
            ++refused;
            continue;
        }
        out.emplace_back(type, address);
    }
    return refused;
}

std::wstring ZSIPCleanRouteList(const std::wstring& routeList, int* refused) {
    // Returns the accepted routes in canonical form, joined by ", ". refused may be null.
    std::list<std::pair<std::wstring, std::wstring>> routes;
    const int count = ZSIPParseRouteList(routeList, routes);
    if (refused) *refused = count;
    std::list<std::wstring> entries;
    for (const auto& route : routes) entries.push_back(route.first + L"://" + route.second);
    return ZJoin(entries, L", ");
}

// ---- the object -------------------------------------------------------------------------

ZSIPClient::ZSIPClient(ZMegaPort* port, int firstCSeq) : _port(port), _cseq(firstCSeq - 1), _clock(&ZTimeNow) {
    // _cseq starts one below firstCSeq, so the first send, which advances it through ZSIPNextCSeq,
    // uses firstCSeq itself. A firstCSeq of 0 gives -1, which advances to 1.
    ZTRACE_KIND("ZSIPClient");
    ZPRECONDITION(port);
}

ZSIPClient::~ZSIPClient() {
    ZTRACE();
}

void ZSIPClient::invariantTest() {
    ZASSERT_PTR(_port);
    ZObject::invariantTest();
}

ZMegaPort* ZSIPClient::getPort() {
    ZTRACE();
    return _port;
}

void ZSIPClient::setClock(ZSIPClock clock) {
    // A null clock is refused. now() calls through this clock, so every sentTime and cachedTime
    // comes from it.
    ZPRECONDITION(clock);
    _clock = clock;
}

std::int64_t ZSIPClient::now() { return _clock(); }

void ZSIPClient::reset() {
    // Drops every pending request and every cached response. Answers to earlier requests then log
    // as unknown, and repeats of earlier requests reach the listener again.
    ZTRACE();
    invariantTest();
    _requestRecordMap.clear();
    _responseRecordMap.clear();
}

void ZSIPClient::cancel(ZSIPOwner owner) {
    // Removes only this owner's pending records, which stops their resends and makes later answers
    // to them unknown; cached responses stay.
    ZTRACE();
    invariantTest();
    std::erase_if(_requestRecordMap, [owner](const auto& entry) { return entry.second.owner == owner; });
}

// ---- requests ------------------------------------------------------------------------------

void ZSIPClient::sendRequest(const std::wstring& from, const std::wstring& to, const ZHTTPHeaders& request,
                             bool retransmit, ZSIPOwner owner) {
    sendRequest(from, to, request, retransmit, owner, nullptr);
}

void ZSIPClient::sendRequest(const std::wstring& from, const std::wstring& to, const ZHTTPHeaders& request,
                             bool retransmit, ZSIPOwner owner, const std::function<void(ZHTTPHeaders&)>& finish) {
    // Stamps a copy of the request, serializes it once and records those exact bytes, so a resend
    // is byte-identical to the first send. Refused sends return before the CSeq advances.
    ZTRACE();
    invariantTest();
    const std::wstring method = request.getMethod();
    if (!ZValidHost(to)) {
        ZLOG(L"WARNING Attempting to send '" << method << L"' but invalid destination (" << to << L"), ignoring.");
        return;
    }
    // Only this literal source is refused here; other sources are not passed through ZValidHost.
    if (from == L"0.0.0.0:0") {
        ZLOG(L"WARNING Attempting to send '" << method << L"' but invalid source (" << from << L"), ignoring.");
        return;
    }
    ZLOGC('S', L"Requesting '" << method << L"' from (" << from << L") to (" << to << L")");
    ZWARNASSERT(!request.getResponse( ));

    ZHTTPHeaders copy(request);
    _cseq = ZSIPNextCSeq(_cseq);
    const std::wstring cseq = ZToString(_cseq);
    copy.set(L"CSeq", cseq);
    copy.set(L"Sent-From", from);
    copy.set(L"Sent-To", to);
    copy.set(L"Sent-From-Type", sentFromType(from, _port->getLocalHost()));
    // finish runs after the CSeq and Sent-* headers are set, so any change it makes overrides them
    // and lands in both the record and the datagram.
    if (finish) finish(copy);
    const std::string bytes = copy.serialize();
    _recordRequest(cseq, from, to, bytes, retransmit, owner);
    _port->send(from, to, bytes);
}

void ZSIPClient::_recordRequest(const std::wstring& cseq, const std::wstring& from, const std::wstring& to,
                                const std::string& requestBuffer, bool retransmit, ZSIPOwner owner) {
    ZTRACE();
    ZWARNASSERT(!to.empty( ));
    // A record keyed by this CSeq text is overwritten, and its answered and attempts state starts
    // over. sentTime begins the resend schedule.
    RequestRecord& record = _requestRecordMap[cseq];
    record.from = from;
    record.to = to;
    record.requestBuffer = requestBuffer;
    record.sentTime = now();
    record.answered = false;
    record.attempts = 0;
    record.retransmit = retransmit;
    record.owner = owner;
    ZLOGC('S', L"Requesting from (" << from << L") to (" << to << L")");
}

void ZSIPClient::_composeFromToList(std::list<ZSIPRoute>& routes, const std::wstring& from,
                                   const std::wstring& routeList) {
    ZTRACE();
    // Unusable entries are logged once as a count. Symmetric routes are skipped, and each
    // remaining entry becomes a route from the given source.
    std::list<std::pair<std::wstring, std::wstring>> entries;
    const int refused = ZSIPParseRouteList(routeList, entries);
    if (refused) ZLOG(L"WARNING Route list '" << routeList << L"' has " << refused << L" unusable entries, ignoring them.");
    for (const auto& [type, address] : entries) {
        if (ZCaseEquals(type, L"symmetric")) {
            ZLOG(L"WARNING Route '" << type << L"://" << address << L"' not supported yet, ignoring.");
            continue;
        }
        routes.push_back(ZSIPRoute{from, address, type});
    }
}

void ZSIPClient::_composeAllRoutes(std::list<ZSIPRoute>& routes, const std::wstring& routeList,
                                   std::wstring& localHost) {
    // Routes from the local host come first, then, if the global host is valid, the same entries
    // from it. A two-entry list therefore yields up to four routes: local→A, local→B, global→A,
    // global→B.
    localHost = _port->getLocalHost();
    const std::wstring globalHost = _port->getGlobalHost();
    ZWARNASSERT(ZValidHost( localHost ));
    _composeFromToList(routes, localHost, routeList);
    if (ZValidHost(globalHost)) _composeFromToList(routes, globalHost, routeList);
}

void ZSIPClient::sendRequestToRouteList(const std::wstring& routeList, const ZHTTPHeaders& request, bool retransmit,
                                        ZSIPOwner owner) {
    ZTRACE();
    invariantTest();
    const std::wstring method = request.getMethod();
    if (routeList.empty()) {
        ZLOG(L"WARNING Attempting to send '" << method << L"' but no destination, ignoring.");
        return;
    }
    ZLOGC('S', L"Requesting '" << method << L"' from (" << routeList << L")");

    std::list<ZSIPRoute> routes;
    std::wstring localHost;
    _composeAllRoutes(routes, routeList, localHost);

    std::list<std::wstring> group;
    // The group is worked out in advance by stepping a copy of _cseq exactly as the loop below
    // will, so each copy names every sibling, itself included. For example, _cseq 41 with three
    // routes gives group "42, 43, 44" and copies numbered 42, 43 and 44; a wrap at 0x7FFFFFFF
    // gives the same numbers in both loops.
    int next = _cseq;
    for (std::size_t i = 1; i <= routes.size(); ++i) {
        next = ZSIPNextCSeq(next);
        group.push_back(ZToString(next));
    }
    const std::wstring groupText = ZJoin(group, L", ");

    for (const ZSIPRoute& fromTo : routes) {
        _cseq = ZSIPNextCSeq(_cseq);
        const std::wstring cseq = ZToString(_cseq);
        ZWARNASSERT(!fromTo.from.empty( ));
        ZWARNASSERT(!fromTo.to.empty( ));
        ZHTTPHeaders copy(request);
        copy.set(L"CSeq", cseq);
        copy.set(L"CSeq-Group", groupText);
        copy.set(L"Sent-From", fromTo.from);
        copy.set(L"Sent-From-Type", sentFromType(fromTo.from, localHost));
        copy.set(L"Sent-To", fromTo.to);
        copy.set(L"Sent-To-Type", fromTo.type);
        const std::string bytes = copy.serialize();
        // Each route gets its own record, so each copy resends on its own schedule until an answer
        // from any copy marks the whole group answered.
        _recordRequest(cseq, fromTo.from, fromTo.to, bytes, retransmit, owner);
        _port->send(fromTo.from, fromTo.to, bytes);
    }
}

// ---- responses -----------------------------------------------------------------------------

void ZSIPClient::sendResponse(const std::wstring& from, const std::wstring& to, const ZHTTPHeaders& request,
                              const ZHTTPHeaders& response) {
    ZTRACE();
    invariantTest();
    const std::wstring summary = response.getResponseSummary();
    const std::wstring method = request.getMethod();
    if (!ZValidHost(to)) {
        ZLOG(L"WARNING Attempting to respond " << summary << L" to request '" << method << L"' but invalid destination ("
                                               << to << L"), ignoring.");
        return;
    }
    if (!ZValidHost(from)) {
        ZLOG(L"WARNING Attempting to respond " << summary << L" to request '" << method << L"' but invalid source ("
                                               << from << L"), ignoring.");
        return;
    }
    ZLOGC('S', L"Responding " << summary << L" to '" << method << L"' from (" << from << L") to (" << to << L")");
    ZWARNASSERT(response.getResponse( ));

    // The response is sent once and never resent. It is cached only when the request carried a
    // CSeq.
    const std::wstring cseq = request.get(L"CSeq");
    ZHTTPHeaders copy(response);
    copy.set(L"CSeq", cseq);
    copy.set(L"Sent-From", from);
    copy.set(L"Sent-To", to);
    copy.set(L"Sent-From-Type", sentFromType(from, _port->getLocalHost()));
    copy.set(L"Debug-Original-Method", method);
    const std::string bytes = copy.serialize();
    _port->send(from, to, bytes);

    if (cseq.empty()) return;
    // A repeat of the request comes from where the request came from, which
    // need not be where the answer goes.
    const std::wstring& requester = (_inboundFrom && cseq == _inboundCSeq) ? *_inboundFrom : to;
    // _inboundFrom is set only while _onBucket runs the listener, so a response sent inside
    // onRequest for that CSeq is keyed by the request's source. Otherwise it is keyed by its
    // destination.
    _responseRecordMap[ResponseKey(requester, cseq)] = ResponseRecord{from, to, bytes, now()};
}

void ZSIPClient::sendResponseToRouteList(const std::wstring& routeList, const ZHTTPHeaders& request,
                                         const ZHTTPHeaders& response) {
    ZTRACE();
    invariantTest();
    const std::wstring summary = response.getResponseSummary();
    const std::wstring method = request.getMethod();
    if (routeList.empty()) {
        ZLOG(L"WARNING Attempting to respond " << summary << L" to request '" << method
                                               << L"' but no destination, ignoring.");
        return;
    }
    ZLOGC('S', L"Responding " << summary << L" to '" << method << L"' from (" << routeList << L")");

    // One copy serves every route: its Sent-* headers are overwritten each time. All copies carry
    // the request's CSeq, and nothing is cached, so repeats of the request reach the listener
    // again.
    ZHTTPHeaders copy(response);
    copy.set(L"CSeq", request.get(L"CSeq"));
    copy.set(L"Debug-Original-Method", method);

    std::list<ZSIPRoute> routes;
    std::wstring localHost;
    _composeAllRoutes(routes, routeList, localHost);
    for (const ZSIPRoute& fromTo : routes) {
        ZWARNASSERT(!fromTo.from.empty( ));
        ZWARNASSERT(!fromTo.to.empty( ));
        copy.set(L"Sent-From", fromTo.from);
        copy.set(L"Sent-From-Type", sentFromType(fromTo.from, localHost));
        copy.set(L"Sent-To", fromTo.to);
        copy.set(L"Sent-To-Type", fromTo.type);
        _port->send(fromTo.from, fromTo.to, copy.serialize());
    }
}

// ---- incoming --------------------------------------------------------------------------------

void ZSIPClient::dispatch(IZSIPClientListener* listener) {
    ZTRACE();
    // The listener must not be null. Each bucket goes back to the port after it is handled, and
    // resends and expiry run once per call after the queue is empty.
    ZPRECONDITION(listener);
    invariantTest();
    while (ZMegaPortBucket* bucket = _port->getSIPBucket()) {
        _onBucket(listener, bucket);
        _port->returnEmptyBucket(bucket);
    }
    _resendAndExpire();
}

void ZSIPClient::_onBucket(IZSIPClientListener* listener, ZMegaPortBucket* bucket) {
    ZTRACE();
    ZHTTPHeaders headers;
    if (!headers.deserialize(bucket->buffer)) {
        // A peer's bytes: refused here rather than handed on as an empty message.
        ZWARNASSERT_T(false, "headers.deserialize( bucket->buffer )");
        return;
    }
    // The first line, the CSeq and the method reach log lines: no control
    // character may forge a line there.
    const std::wstring cseq = headers.get(L"CSeq");
    const std::wstring firstLine = headers.get(std::wstring());
    for (const std::wstring* text : {&firstLine, &cseq}) {
        for (wchar_t c : *text) {
            // Any C0 control character or DEL in either text drops the message before it is logged
            // or handled; for example, a CSeq of "7\r\nX" is refused.
            if (c < 0x20 || c == 0x7F) {
                ZLOG(L"WARNING Received message with control characters from (" << bucket->from << L"), ignoring.");
                return;
            }
        }
    }
    if (headers.getResponse()) {
        _onResponse(listener, bucket, headers, cseq);
        return;
    }
    // A repeated request with the same source and CSeq gets the cached bytes resent over the same
    // source and destination, and the listener is not called again.
    const auto cached = _responseRecordMap.find(ResponseKey(bucket->from, cseq));
    if (!cseq.empty() && cached != _responseRecordMap.end()) {
        _port->send(cached->second.from, cached->second.to, cached->second.responseBuffer);
        return;
    }
    // The pointer refers to this bucket's source and is cleared as soon as the listener returns,
    // before the bucket goes back to the port.
    _inboundFrom = &bucket->from;
    _inboundCSeq = cseq;
    listener->onRequest(bucket->to, bucket->from, headers);
    _inboundFrom = nullptr;
    _inboundCSeq.clear();
}

void ZSIPClient::_onResponse(IZSIPClientListener* listener, ZMegaPortBucket* bucket, const ZHTTPHeaders& response,
                             const std::wstring& cseq) {
    ZTRACE();
    // An empty CSeq is dropped silently, while an unknown one is logged.
    if (cseq.empty()) return;
    const auto found = _requestRecordMap.find(cseq);
    if (found == _requestRecordMap.end()) {
        ZLOG(L"WARNING Received response with unknown CSEQ '" << cseq << L"' from '" << bucket->from
                                                              << L"', ignoring.");
        return;
    }
    // The record is kept until it expires, so a duplicate answer still matches and reaches the
    // listener again. The request is rebuilt from the stored bytes, so the listener sees it as it
    // was sent.
    found->second.answered = true;
    ZHTTPHeaders request;
    ZWARNASSERT(request.deserialize( found->second.requestBuffer ));

    // Marked before the listener runs: it may send, reset or cancel.
    std::list<std::wstring> group;
    std::wstring invalidMember;
    int invalidCount = 0;
    // Each known group member is marked answered, so one answer over any route stops resends on
    // all sibling routes. Only the first unknown number is kept for the log.
    if (response.get(L"CSeq-Group", group)) {
        for (const std::wstring& number : group) {
            const auto member = _requestRecordMap.find(number);
            if (member != _requestRecordMap.end()) {
                member->second.answered = true;
            } else if (invalidCount++ == 0) {
                invalidMember = number;
            }
        }
    }
    listener->onResponse(bucket->to, bucket->from, request, response);
    // One line however long a peer makes its group.
    if (invalidCount)
        ZLOG(L"WARNING Trying to record response to invalid member '" << invalidMember << L"' of CSeq-Group '"
                                                                      << response.get(L"CSeq-Group") << L"'");
}

void ZSIPClient::_resendAndExpire() {
    ZTRACE();
    const std::int64_t time = now();
    for (auto it = _requestRecordMap.begin(); it != _requestRecordMap.end();) {
        RequestRecord& record = it->second;
        // Records older than ZSIP_RECORD_LIFETIME go whether answered or not.
        if (time - record.sentTime > ZSIP_RECORD_LIFETIME) {
            it = _requestRecordMap.erase(it);
            continue;
        }
        // Resend n fires once the time since sentTime exceeds 1000000 << n clock units, that is 1,
        // 2, 4 and 8 million, for at most four resends. sentTime never moves and each call sends
        // at most one resend per record, so a late dispatch catches up one resend per call: a
        // first call at 5 million sends resend 0, and a call just after that sends resend 1.
        if (record.retransmit && !record.answered && record.attempts < 4 &&
            time - record.sentTime > (std::int64_t{1000000} << record.attempts)) {
            _port->send(record.from, record.to, record.requestBuffer);
            ++record.attempts;
            ZLOGC('S', L"Re-requesting '" << methodOf(record.requestBuffer) << L"' #" << record.attempts << L" from ("
                                         << record.from << L") to <" << record.to << L")");
        }
        ++it;
    }
    // Cached responses expire on the same lifetime, counted from when they were cached.
    std::erase_if(_responseRecordMap,
                  [time](const auto& entry) { return time - entry.second.cachedTime > ZSIP_RECORD_LIFETIME; });
}
