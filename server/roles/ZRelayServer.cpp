/*
 * Runs the relay role. Each accepted TCP connection gets keep-alive probes and an open timer. An
 * OPENTURN that passes the session proof and the per-user and per-address caps binds a UDP socket
 * on a port from the configured range. SENDUDP frames go out through that socket, and when the
 * socket is full they are queued while the connection's input is paused. Datagrams that arrive
 * become 200 frames, and the UDP socket is paused while the connection is over its high mark until
 * onDrained resumes it. _allocations, _ports, _byUser, _byAddress and _unopened are keyed so that
 * _closed can undo everything _allocate did, and a periodic sweep refuses allocations whose client
 * has gone quiet.
 */
#include "ZRelayServer.h"

#include <ifaddrs.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "ZPortable_Text.h"
#include "ZServerNet.h"
#include "ZServerSessions.h"
#include "ZSessionProof.h"
#include "ZUtil.h"

namespace {

// Cap on datagrams held for one allocation while its socket is full; _sendOut drops any datagram
// beyond it without a word.
constexpr std::size_t kMaxWaiting = 256;

// One part per frame lets a SENDUDP carry exactly the one datagram onMessage insists on. The 2 MiB
// high mark is the backlog at which _deliver stops reading the allocation's UDP socket.
ZServerConnectionLimits relayLimits(const ZServerConfig& config) {
    ZServerConnectionLimits limits;
    limits.maxHeader = 4096;
    limits.maxContent = config.maxRelayFrame;
    limits.maxParts = 1;
    // A relayed client may stay quiet for long; dead peers are found by
    // keep-alive probes instead (see _accepted).
    limits.idleTimeout = 0;
    limits.highMark = 2 * 1024 * 1024;
    return limits;
}

// The idle sweep runs every half time-out, and at least every ten seconds:
// an idle allocation goes at most that long after its time-out.
std::int64_t idleSweepPeriod(const ZServerConfig& config) {
    // Times are in microseconds. With a 60 s timeout, (60+1)/2 = 30 and min(10, 30) gives 10 s;
    // with a 5 s timeout, (5+1)/2 = 3 gives 3 s.
    return std::min<std::int64_t>(10, (config.relayIdleTimeout + 1) / 2) * 1000000LL;
}

}  // namespace

ZRelayServer::ZRelayServer(ZServerContext& context, ZServerConnectionCount& count)
    : ZServerTCPRole(context, count, L"Relay", relayLimits(*context.config), context.config->maxConnectionsPerPeer) {
    const ZServerConfig& c = *context.config;
    // Inserting the pair puts both strings in the set, so _targetAllowed accepts a service host by
    // its configured text and by its advertised text.
    for (const std::string& host : c.stunHosts) _serviceHosts.insert({host, context.advertised(host)});
    for (const std::string& host : c.sipHosts) _serviceHosts.insert({host, context.advertised(host)});
    // The addresses our allocation sockets send from: the one bound, or with
    // 0.0.0.0 every address of this machine's interfaces.
    sockaddr_in a{};
    // Port 0 is given only to produce parsable text; only the address is kept.
    if (ZServerParseHost(ZServerHostText(c.advertise, 0), a)) _ownAddresses.insert(a.sin_addr.s_addr);
    if (c.bind != "0.0.0.0" && ZServerParseHost(ZServerHostText(c.bind, 0), a)) _ownAddresses.insert(a.sin_addr.s_addr);
    ifaddrs* list = nullptr;
    // A wildcard bind may send from any interface, so every IPv4 interface address counts as our
    // own.
    if (c.bind == "0.0.0.0" && getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next)
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
                _ownAddresses.insert(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        freeifaddrs(list);
    }
    // The sweep re-arms itself each time it runs; the destructor cancels whichever timer is
    // pending.
    _idleTimer = _context.loop->after(idleSweepPeriod(c), [this] { _sweepIdle(); });
}

// Ids are gathered before any refusal so that _allocations is not changed under the loop should
// refusing close a connection.
void ZRelayServer::_sweepIdle() {
    const std::int64_t now = ZServerLoop::now();
    const std::int64_t limit = _context.config->relayIdleTimeout * 1000000LL;
    std::vector<std::uint64_t> idle;
    for (const auto& [id, al] : _allocations)
        if (now - al.lastFrame > limit) idle.push_back(id);
    for (std::uint64_t id : idle)
        if (ZServerConnection* c = find(id)) c->refuse(L"relay allocation idle");
    _idleTimer = _context.loop->after(idleSweepPeriod(*_context.config), [this] { _sweepIdle(); });
}

// Pending timers capture this, so they are cancelled before the members go.
ZRelayServer::~ZRelayServer() {
    if (_idleTimer) _context.loop->cancel(_idleTimer);
    for (const auto& [id, timer] : _unopened) _context.loop->cancel(timer);
    _unopened.clear();
    _allocations.clear();
}

// With 120 s idle, then 6 probes 10 s apart, a dead peer is found after about 120 + 60 = 180 s.
void ZRelayServer::_accepted(ZServerConnection& connection) {
    // A peer that vanished without a word frees its allocation within about
    // three minutes.
    const int on = 1, idle = 120, interval = 10, count = 6;
    setsockopt(connection.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(connection.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(connection.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    setsockopt(connection.fd(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
    // A connection that never asks for an allocation only holds a place.
    const std::uint64_t id = idOf(connection);
    // The timer erases its own entry first, so _closed does not cancel the timer that is running.
    // find(id) covers a connection that is already gone.
    _unopened[id] = _context.loop->after(_context.config->relayOpenTimeout * 1000000LL, [this, id] {
        _unopened.erase(id);
        if (ZServerConnection* c = find(id)) c->refuse(L"no OPENTURN in time");
    });
}

// Walks the port range round-robin from _cursor, skipping ports in use and ports that fail to
// open, for at most relayPortCount tries. With low 50000, count 100 and cursor 7, port 50007 is
// tried first.
bool ZRelayServer::_allocate(ZServerConnection& connection, const std::string& user) {
    const ZServerConfig& c = *_context.config;
    sockaddr_in a{};
    ZServerParseHost(ZServerHostText(c.bind, 0), a);
    const std::uint64_t id = idOf(connection);
    for (int tries = 0; tries < c.relayPortCount; ++tries) {
        const int port = c.relayPortLow + (_cursor++ % c.relayPortCount);
        if (_ports.count(port)) continue;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        std::string error;
        const int fd = ZServerOpenUDP(a, error, 1 << 20);
        if (fd < 0) continue;
        Allocation& al = _allocations[id];
        al.port = port;
        al.user = user;
        al.address = connection.peer().substr(0, connection.peer().rfind(':'));
        al.lastFrame = ZServerLoop::now();
        al.socket = std::make_unique<ZServerUDP>(
            *_context.loop, fd,
            [this, id](ZServerUDP&, const std::string& bytes, const sockaddr_in& from) { _deliver(id, bytes, from); });
        // A socket that will not start erases the new entry, destroying the socket with it, and
        // fails the whole allocation.
        if (!al.socket->start()) {
            _allocations.erase(id);
            return false;
        }
        // The port and the counts are recorded only once the socket runs, so _closed's decrements
        // always match them.
        _ports[port] = id;
        ++_byUser[al.user];
        ++_byAddress[al.address];
        auto unopened = _unopened.find(id);
        if (unopened != _unopened.end()) {
            _context.loop->cancel(unopened->second);
            _unopened.erase(unopened);
        }
        ZSERVER_LOGC('r', L"Relay allocation " << port << L" for (" << connection.peer() << L")");
        return true;
    }
    return false;
}

void ZRelayServer::onMessage(ZServerConnection& connection, ZHTTPHeaders& message) {
    const std::uint64_t id = idOf(connection);
    // A response has no method, so it falls through to the refusal at the end.
    const std::wstring method = message.getResponse() == 0 ? message.getMethod() : std::wstring();
    if (ZCaseEquals(method, L"SENDUDP")) {
        auto al = _allocations.find(id);
        if (al == _allocations.end()) {
            connection.refuse(L"SENDUDP before OPENTURN");
            return;
        }
        sockaddr_in to{};
        // Exactly one datagram, a Remote-Host that parses, and an address ZServerSendableHost
        // accepts; anything else ends the connection.
        if (message.getContentCount() != 1 || !ZServerParseHost(ZServerField(message, L"Remote-Host"), to) ||
            !ZServerSendableHost(to)) {
            connection.refuse(L"SENDUDP without one datagram for a valid Remote-Host");
            return;
        }
        // The idle clock is refreshed even when the target is then refused.
        al->second.lastFrame = ZServerLoop::now();
        if (!_targetAllowed(to)) {
            // A client tries every route of a buddy, private ones too: the
            // datagram is refused, the connection stays.
            if (ZServerWarnAllowed())
                ZLOG(L"WARNING Relay refused SENDUDP from (" << connection.peer() << L") to the private address ("
                                                            << ZServerHostText(to) << L").");
            ZHTTPHeaders refusal = ZServerResponse(403, L"Private address");
            refusal.set(L"Remote-Host", ZFromUTF8(ZServerHostText(to)));
            connection.send(ZServerAnswer(message, refusal));
            return;
        }
        _sendOut(id, to, message.getContent(0));
        return;
    }
    if (ZCaseEquals(method, L"OPENTURN")) {
        // A connection that already holds an allocation skips the proof and gets its Global-Host
        // again.
        if (!_allocations.count(id)) {
            // The proof is taken from this connection only: overheard, it
            // opens nothing on another.
            std::string user;
            const ZServerSessions::Verdict verdict = _context.sessions->prove(
                message, connection.peer(), ZServerLoop::now(), ZSessionProofClock(), user);
            const ZServerConfig& c = *_context.config;
            const std::string address = connection.peer().substr(0, connection.peer().rfind(':'));
            // The same OPENTURN again on its connection is its client's.
            if (verdict != ZServerSessions::Verdict::Proven && verdict != ZServerSessions::Verdict::Resent) {
                _refuseProof(connection, message, verdict);
                return;
            }
            // operator[] creates zero entries for new keys; the next two lines remove them so the
            // maps hold only keys with live allocations. With a per-user cap of 2, a user already
            // holding 2 gets 429.
            if (_byUser[user] >= c.relayAllocationsPerUser || _byAddress[address] >= c.relayAllocationsPerAddress) {
                if (_byUser[user] == 0) _byUser.erase(user);
                if (_byAddress[address] == 0) _byAddress.erase(address);
                _refuseOpen(connection, message, 429, L"Too many allocations");
                return;
            }
            if (!_allocate(connection, user)) {
                _refuseOpen(connection, message, 503, L"No relay port free");
                return;
            }
        }
        // The address clients are told to use: the advertised host with the allocation's port.
        ZHTTPHeaders answer = ZServerResponse(200, L"OK");
        answer.set(L"Global-Host",
                   ZFromUTF8(ZServerHostText(_context.config->advertise, _allocations[id].port)));
        connection.send(ZServerAnswer(message, answer));
        return;
    }
    connection.refuse(L"unexpected '" + (method.empty() ? message.get(std::wstring()) : method) + L"'");
}

void ZRelayServer::_refuseOpen(ZServerConnection& connection, const ZHTTPHeaders& request, int code,
                              const wchar_t* reason) {
    if (ZServerWarnAllowed())
        ZLOG(L"WARNING Relay refused OPENTURN from (" << connection.peer() << L"): " << code << L" " << reason << L".");
    connection.send(ZServerAnswer(request, ZServerResponse(code, reason)));
    connection.closeWhenSent();
}

void ZRelayServer::_refuseProof(ZServerConnection& connection, const ZHTTPHeaders& request,
                                ZServerSessions::Verdict verdict) {
    // Proven, Resent, Missing and Wrong leave the switch and get "Session key required". Stale is
    // answered with the service's clock so the client can correct its time.
    switch (verdict) {
    case ZServerSessions::Verdict::Proven:
    case ZServerSessions::Verdict::Resent:
    case ZServerSessions::Verdict::Missing:
    case ZServerSessions::Verdict::Wrong:
        break;
    case ZServerSessions::Verdict::Stale: {
        if (ZServerWarnAllowed())
            ZLOG(L"WARNING Relay refused OPENTURN from (" << connection.peer() << L"): 403 Stale time.");
        ZHTTPHeaders refusal = ZServerResponse(403, L"Stale time");
        refusal.set(kZServiceTimeHeader, ZSessionProofClock());
        connection.send(ZServerAnswer(request, refusal));
        connection.closeWhenSent();
        return;
    }
    case ZServerSessions::Verdict::Replayed:
        _refuseOpen(connection, request, 403, L"Replayed request");
        return;
    case ZServerSessions::Verdict::Busy:
        _refuseOpen(connection, request, 503, L"Busy");
        return;
    }
    _refuseOpen(connection, request, 403, L"Session key required");
}

std::string ZRelayServer::clientAddressOf(const sockaddr_in& from) const {
    // The whole source: an allocation's port on this machine's own address.
    // A port alone would let anyone sending from that port elsewhere pass
    // for the allocation's client.
    if (!_ownAddresses.count(from.sin_addr.s_addr)) return std::string();
    auto port = _ports.find(ntohs(from.sin_port));
    if (port == _ports.end()) return std::string();
    // Lookup chain: source port to connection id, then id to the client's address.
    auto al = _allocations.find(port->second);
    return al == _allocations.end() ? std::string() : al->second.address;
}

bool ZRelayServer::_targetAllowed(const sockaddr_in& to) const {
    return _context.config->relayPrivateTargets || ZServerPublicAddress(to) ||
           _serviceHosts.count(ZServerHostText(to)) != 0;
}

void ZRelayServer::_sendOut(std::uint64_t id, const sockaddr_in& to, const std::string& datagram) {
    Allocation& al = _allocations.at(id);
    // The direct send is tried only with an empty queue, so a new datagram never overtakes held
    // ones.
    if (al.waiting.empty() && al.socket->send(to, datagram)) return;
    // The system's buffer is full: hold the datagram and stop reading frames
    // until the socket takes more, so nothing is lost on our side.
    if (al.waiting.size() >= kMaxWaiting) return;
    al.waiting.emplace_back(to, datagram);
    // Pausing the connection stops further SENDUDP frames until _flushWaiting empties the queue.
    if (ZServerConnection* c = find(id)) c->pauseInput(true);
    al.socket->whenWritable([this, id] { _flushWaiting(id); });
}

// Looks the allocation up by id, since it may have closed while waiting. It sends in order,
// re-arms on the first refusal, and resumes the connection only once the queue is empty.
void ZRelayServer::_flushWaiting(std::uint64_t id) {
    auto it = _allocations.find(id);
    if (it == _allocations.end()) return;
    Allocation& al = it->second;
    while (!al.waiting.empty()) {
        if (!al.socket->send(al.waiting.front().first, al.waiting.front().second)) {
            al.socket->whenWritable([this, id] { _flushWaiting(id); });
            return;
        }
        al.waiting.pop_front();
    }
    if (ZServerConnection* c = find(id)) c->pauseInput(false);
}

void ZRelayServer::_deliver(std::uint64_t id, const std::string& datagram, const sockaddr_in& from) {
    ZServerConnection* c = find(id);
    if (!c) return;
    // The sender's address travels in Remote-Host and the datagram as the frame's single part.
    ZHTTPHeaders frame = ZServerResponse(200, L"OK");
    frame.set(L"Remote-Host", ZFromUTF8(ZServerHostText(from)));
    frame.addContent(datagram);
    c->send(frame.serialize());
    // A client that reads too slowly leaves datagrams in the system's buffer,
    // which drops them when full, as UDP would.
    auto it = _allocations.find(id);
    // Beyond the 2 MiB high mark UDP reads stop; onDrained resumes them once the connection's
    // backlog is gone.
    if (it != _allocations.end() && !c->closed() && c->overHighMark()) it->second.socket->pauseInput(true);
}

void ZRelayServer::onDrained(ZServerConnection& connection) {
    auto it = _allocations.find(idOf(connection));
    if (it != _allocations.end()) it->second.socket->pauseInput(false);
}

// Undoes _accepted and _allocate: cancels the open timer, frees the port, and decrements both
// counts, erasing any that reach zero.
void ZRelayServer::_closed(ZServerConnection& connection) {
    auto unopened = _unopened.find(idOf(connection));
    if (unopened != _unopened.end()) {
        _context.loop->cancel(unopened->second);
        _unopened.erase(unopened);
    }
    auto it = _allocations.find(idOf(connection));
    if (it == _allocations.end()) return;
    const int port = it->second.port;
    ZSERVER_LOGC('r', L"Relay allocation " << port << L" freed");
    _ports.erase(port);
    for (auto* counts : {&_byUser, &_byAddress}) {
        const std::string& key = counts == &_byUser ? it->second.user : it->second.address;
        auto count = counts->find(key);
        if (count != counts->end() && --count->second <= 0) counts->erase(count);
    }
    // The socket may be the one whose event brought us here: it goes later.
    auto socket = std::make_shared<std::unique_ptr<ZServerUDP>>(std::move(it->second.socket));
    _allocations.erase(it);
    _context.loop->later([socket] { socket->reset(); });
    // The listener hears the advertised contact and, when the bind address differs, the bound one
    // too.
    if (_closedListener) {
        _closedListener(ZServerHostText(_context.config->advertise, port));
        if (_context.config->bind != _context.config->advertise)
            _closedListener(ZServerHostText(_context.config->bind, port));
    }
}
