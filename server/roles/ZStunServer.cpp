/*
 * Answers STUN datagrams on four sockets and holds host 4's delayed refresh answers until they are
 * due. Every datagram goes through _receive: any method other than STUN gets a 501, a probe to
 * host 1 is answered from hosts 1, 2 and 3, and a host-4 request with Delay goes to _delayed.
 * _delayed files each pending test in three tables kept in step: _pending under (source text,
 * CSeq), _byDue by due time, and _pendingByAddress as a count per IPv4 address. The timer callback
 * and eviction both remove tests through _drop, so the three tables never drift apart. Each answer
 * first draws on the per-address budget through _mayAnswer.
 */
#include "ZStunServer.h"

#include "ZPortable_Text.h"
#include "ZServerNet.h"
#include "ZUtil.h"

namespace {
// Counted per IPv4 address, so sources that differ only by port share these four places.
constexpr int kPendingPerAddress = 4;
}  // namespace

ZStunServer::ZStunServer(ZServerContext& context)
    : _context(context),
      _answersByAddress(context.config->stunAnswersPerAddress, 2.0 * context.config->stunAnswersPerAddress,
                        static_cast<std::size_t>(context.config->stunSources)) {}

bool ZStunServer::_mayAnswer(const sockaddr_in& to, int answers) {
    if (_answersByAddress.take(ZServerAddressText(to), ZServerLoop::now(), answers)) return true;
    if (ZServerWarnAllowed())
        ZLOG(L"WARNING STUN answer budget of (" << ZServerAddressText(to) << L") spent, ignoring.");
    return false;
}

ZStunServer::~ZStunServer() {
    // Cancelling every pending timer keeps a callback that captured this from running after the
    // server is gone.
    for (auto& [key, p] : _pending) _context.loop->cancel(p.timer);
}

bool ZStunServer::open(const std::string (&hosts)[4], std::string& error) {
    for (int i = 0; i < 4; ++i) {
        sockaddr_in a{};
        ZServerParseHost(hosts[i], a);
        const int fd = ZServerOpenUDP(a, error);
        if (fd < 0) {
            // The socket's own error gets the 1-based host number and its host text in front; any
            // hosts opened before the failing one stay in _sockets.
            error = "cannot open STUN host " + std::to_string(i + 1) + " on " + hosts[i] + ": " + error;
            return false;
        }
        _sockets[i] = std::make_unique<ZServerUDP>(
            *_context.loop, fd,
            [this, i](ZServerUDP&, const std::string& bytes, const sockaddr_in& from) { _receive(i, bytes, from); });
        if (!_sockets[i]->start()) return false;
    }
    return true;
}

void ZStunServer::_receive(int index, const std::string& bytes, const sockaddr_in& from) {
    ZHTTPHeaders request;
    if (!ZServerReadDatagram(_context, bytes, from, L"STUN", request)) return;
    // Other methods still cost one answer from the budget before their 501, so a forged flood of
    // them is bounded too.
    if (!ZCaseEquals(request.getMethod(), L"STUN")) {
        if (!_mayAnswer(from, 1)) return;
        if (ZServerWarnAllowed())
            ZLOG(L"WARNING STUN host " << index + 1 << L" received '" << request.getMethod() << L"' from ("
                                       << ZServerHostText(from) << L"), answering 501.");
        _sockets[index]->send(from, ZServerAnswer(request, ZServerResponse(501, L"Not Implemented")));
        return;
    }
    // Only host 4 (index 3) honours Delay; on hosts 1 to 3 the header is ignored and the answer
    // goes out at once.
    if (index == 3 && request.isSet(L"Delay")) {
        _delayed(request, from);
        return;
    }
    // A probe to host 1 draws 3 from the budget in one take, one for each host that answers it.
    if (!_mayAnswer(from, index == 0 ? 3 : 1)) return;
    ZHTTPHeaders answer = ZServerResponse(200, L"OK");
    answer.set(L"Global-Host", ZFromUTF8(ZServerHostText(from)));
    const std::string bytesOut = ZServerAnswer(request, answer);
    _sockets[index]->send(from, bytesOut);
    // Hosts 2 and 3 answer the probe to host 1 too: which of them get through
    // tells the client what kind of NAT it is behind.
    if (index == 0) {
        _sockets[1]->send(from, bytesOut);
        _sockets[2]->send(from, bytesOut);
    }
}

void ZStunServer::_delayed(const ZHTTPHeaders& request, const sockaddr_in& from) {
    const std::string source = ZServerHostText(from);
    // The raw address counts places per address, while the source text (with its port) tells
    // pending tests apart.
    const std::uint32_t address = from.sin_addr.s_addr;
    const auto key = std::make_pair(source, request.get(L"CSeq"));
    // A resend of a test still pending, with the same source and CSeq, is dropped before it is
    // charged to the budget, and it gets no second answer.
    if (_pending.count(key) || !_mayAnswer(from, 1)) return;
    std::int64_t delay = request.calc64(L"Delay");
    if (delay < 0) delay = 0;
    // Delay is clamped to the range 0 to maxDelay, so a negative Delay gives an answer on the next
    // turn of the timer.
    if (delay > _context.config->maxDelay) delay = _context.config->maxDelay;
    const std::int64_t due = ZServerLoop::now() + delay;
    auto held = _pendingByAddress.find(address);
    const int holds = held == _pendingByAddress.end() ? 0 : held->second;
    bool room = holds < kPendingPerAddress;
    if (room && _pending.size() >= static_cast<std::size_t>(_context.config->natTests)) {
        // All places are held: the test due last gives way when its address
        // holds more than this one, or as many and it is due later. Forged
        // sources asking the longest delay cannot keep out a real client.
        room = false;
        if (!_byDue.empty()) {
            auto last = std::prev(_byDue.end());
            const Pending& victim = _pending.at(last->second);
            const int victimHolds = _pendingByAddress[victim.address];
            // For example, when the test due last has an address holding 3 and this address holds
            // 1, that test goes; when both hold 2, it goes only if it is due later than this one,
            // so on a tie the older test stays.
            if (victimHolds > holds || (victimHolds == holds && last->first > due)) {
                // The key is copied before _drop, which erases the _byDue entry that last points
                // at.
                const PendingKey victimKey = last->second;
                _drop(victimKey);
                room = true;
            }
        }
    }
    if (!room) {
        if (ZServerWarnAllowed())
            ZLOG(L"WARNING Too many NAT refresh tests pending for (" << source << L"), ignoring.");
        return;
    }
    ++_pendingByAddress[address];
    ZHTTPHeaders answer = ZServerResponse(200, L"OK");
    answer.set(L"Global-Host", ZFromUTF8(source));
    const std::string bytesOut = ZServerAnswer(request, answer);
    // The key was shown absent above, so operator[] makes a fresh entry here.
    Pending& p = _pending[key];
    p.address = address;
    p.due = due;
    // The source and the answer bytes are captured by value, so the answer is fixed when the
    // request comes in; the callback frees its place before it sends.
    p.timer = _context.loop->after(delay, [this, key, from, bytesOut] {
        _drop(key);
        _sockets[3]->send(from, bytesOut);
    });
    // _byDue is a multimap because several tests can share one due time.
    _byDue.emplace(due, key);
}

void ZStunServer::_drop(const PendingKey& key) {
    auto it = _pending.find(key);
    if (it == _pending.end()) return;
    _context.loop->cancel(it->second.timer);
    // Several tests can share one due time, so the search matches the key inside that range.
    auto range = _byDue.equal_range(it->second.due);
    for (auto o = range.first; o != range.second; ++o) {
        if (o->second == key) {
            _byDue.erase(o);
            break;
        }
    }
    auto held = _pendingByAddress.find(it->second.address);
    // An address is erased at zero, so the map holds only addresses that have pending tests.
    if (held != _pendingByAddress.end() && --held->second <= 0) _pendingByAddress.erase(held);
    _pending.erase(it);
}
