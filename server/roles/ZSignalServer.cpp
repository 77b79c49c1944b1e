/*
 * Runs the signalling service on two UDP sockets and turns each datagram into one request that
 * _handle sends to a handler by method name. Handlers check the sender in two steps: _speaksFor
 * needs a From user registered at this host and port, and _proven needs a session proof, which can
 * also report that the request was resent. Replies are built in the kept _answer and _answerBytes
 * and go out on the socket the request came in on. A self-rearming timer expires registrations and
 * the memories of issued identities and forwarded INVITEs, and every sixth run also expires
 * sessions and old device identities in the store. Token budgets limit how many new device
 * identities a user or address may get and how many INVITE copies a user may send.
 */
#include "ZSignalServer.h"

#include <algorithm>

#include "ZPortable_Parse.h"
#include "ZPortable_Text.h"
#include "ZServerNet.h"
#include "ZServerPassword.h"
#include "ZServerSessions.h"
#include "ZServerStore.h"
#include "ZSessionProof.h"
#include "ZUtil.h"

namespace {

// Loop time is in microseconds, so the sweep runs every 10 s.
constexpr std::int64_t kSweepPeriod = 10000000;
// An issued device identity is remembered for 120 s, so a resent DEVICEGUID with the same host and
// CSeq gets the same GUID back without spending budget.
constexpr std::int64_t kIssuedMemory = 120000000;
// Longer than a client's whole resend schedule (1 + 2 + 4 + 8 s), shorter
// than the time in which its numbering could start again.
constexpr std::int64_t kForwardMemory = 32000000;
// Shared cap on the entries in _issued and in _forwarded; once a memory is full, new entries are
// not added until the sweep frees room.
constexpr std::size_t kMaxRemembered = 200000;
// Byte cap on a REGISTER's Route-List, which is stored and copied into every INVITE answer for the
// device.
constexpr std::size_t kMaxRouteList = 2048;
// A CSeq longer than this is dropped without any answer, because CSeq goes into the memory keys.
constexpr std::size_t kMaxCSeq = 128;
// The window in which a user's or an address's budget of new identities
// fills up again.
constexpr double kIdentityWindow = 120.0;
// A sign-in invites every buddy at once: the forwarding budget holds this
// many seconds' worth.
constexpr double kForwardBurstSeconds = 5.0;
// A device identity that no REGISTER has used within this many seconds is
// removed; the sweep that removes them runs once a minute.
constexpr std::int64_t kUnregisteredLifetime = 3600;
// 6 sweeps of 10 s each make the store sweep run once a minute.
constexpr int kSweepsPerStoreSweep = 6;

// One dispatch entry: the method name, compared without case, and the member that handles it.
struct Route {
    const wchar_t* method;
    void (ZSignalServer::*handler)(int, const ZHTTPHeaders&, const std::string&, const sockaddr_in&);
};

}  // namespace

// Each budget gets a refill rate first and a capacity second. For example, 12 identities per user
// refill at 12 / 120 = 0.1 per second. The forwarding budget refills inviteForwardsPerUser per
// second and holds at least maxDevicesPerUser: with 4 per second and 30 devices it holds max(20,
// 30) = 30.
ZSignalServer::ZSignalServer(ZServerContext& context)
    : _context(context),
      _idsByUser(context.config->deviceIdsPerUser / kIdentityWindow, context.config->deviceIdsPerUser),
      _idsByAddress(context.config->deviceIdsPerAddress / kIdentityWindow, context.config->deviceIdsPerAddress),
      // An INVITE to a buddy with every device it may sign in always fits.
      _forwardsByUser(context.config->inviteForwardsPerUser,
                      std::max<double>(context.config->inviteForwardsPerUser * kForwardBurstSeconds,
                                       context.config->maxDevicesPerUser)) {}

// Cancels the pending sweep, so the loop cannot call _sweep on a destroyed server.
ZSignalServer::~ZSignalServer() {
    if (_sweepTimer) _context.loop->cancel(_sweepTimer);
}

// Each socket is bound to its own host and reports its datagrams with its index 0 or 1, which
// replies and registrations use later. The sweep timer is armed only after both sockets have
// started.
bool ZSignalServer::open(const std::string (&hosts)[2], std::string& error) {
    for (int i = 0; i < 2; ++i) {
        sockaddr_in a{};
        ZServerParseHost(hosts[i], a);
        const int fd = ZServerOpenUDP(a, error, 1 << 20);
        if (fd < 0) {
            // The error names the server by its 1-based number and host, with the socket's own
            // error at the end.
            error = "cannot open signalling server " + std::to_string(i + 1) + " on " + hosts[i] + ": " + error;
            return false;
        }
        _sockets[i] = std::make_unique<ZServerUDP>(
            *_context.loop, fd,
            [this, i](ZServerUDP&, const std::string& bytes, const sockaddr_in& from) { _receive(i, bytes, from); });
        if (!_sockets[i]->start()) return false;
    }
    _sweepTimer = _context.loop->after(kSweepPeriod, [this] { _sweep(); });
    return true;
}

// The timer fires once, so the sweep re-arms itself at its end.
void ZSignalServer::_sweep() {
    const std::int64_t now = ZServerLoop::now();
    const int gone = _registry.expire(now, _context.config->registrationTimeout);
    if (gone) ZLOG(L"ACTIVITY: " << gone << L" silent devices expired");
    // The value is the issued GUID paired with the time it was issued.
    for (auto it = _issued.begin(); it != _issued.end();)
        it = now - it->second.second > kIssuedMemory ? _issued.erase(it) : std::next(it);
    for (auto it = _forwarded.begin(); it != _forwarded.end();)
        it = now - it->second > kForwardMemory ? _forwarded.erase(it) : std::next(it);
    // The store work runs less often than the in-memory expiry.
    if (++_sweeps % kSweepsPerStoreSweep == 0) {
        _context.sessions->expire(now);
        // The store clock counts seconds, so identities that no REGISTER has claimed within the
        // last hour are removed.
        const int unused = _context.store->expireUnregisteredDevices(ZServerStore::clock() - kUnregisteredLifetime);
        if (unused) ZLOG(L"ACTIVITY: " << unused << L" device identities never registered were removed");
        // The cast comes before the multiplication, so a large day count does not overflow int; 30
        // days gives 2,592,000 seconds.
        const std::int64_t lifetime = static_cast<std::int64_t>(_context.config->deviceLifetimeDays) * 86400;
        const int abandoned = _context.store->expireUnusedDevices(ZServerStore::clock() - lifetime);
        if (abandoned)
            ZLOG(L"ACTIVITY: " << abandoned << L" device identities unused for " << _context.config->deviceLifetimeDays
                               << L" days were removed");
    }
    _sweepTimer = _context.loop->after(kSweepPeriod, [this] { _sweep(); });
}

void ZSignalServer::dropContact(const std::string& contact) {
    const int n = _registry.dropContact(contact);
    if (n) ZSERVER_LOGC('g', n << L" devices at (" << contact << L") signed out with their relay connection");
}

// Serialises the answer for this request into the reused byte buffer and sends it back through the
// socket given by index.
void ZSignalServer::_reply(int index, const sockaddr_in& to, const ZHTTPHeaders& request,
                           const ZHTTPHeaders& response) {
    // Assigning into the kept answer reuses its room.
    if (&response != &_answer) _answer = response;
    ZServerAnswer(request, _answer, _answerBytes);
    _sockets[index]->send(to, _answerBytes);
}

void ZSignalServer::_refuse(int index, const sockaddr_in& to, const ZHTTPHeaders& request, int code,
                            const wchar_t* reason) {
    _refuse(index, to, request, ZServerResponse(code, reason));
}

// Every refusal is logged in the same form before it is sent like any other reply.
void ZSignalServer::_refuse(int index, const sockaddr_in& to, const ZHTTPHeaders& request,
                            const ZHTTPHeaders& refusal) {
    ZSERVER_LOGC('g', L"Refusing '" << request.getMethod() << L"' from (" << ZServerHostText(to)
                                    << L"): " << refusal.getResponseSummary());
    _reply(index, to, request, refusal);
}

// _request is reused for each datagram. A nested call parses into a local instead, so the outer
// handler's request is not overwritten while it is still being read.
void ZSignalServer::_receive(int index, const std::string& bytes, const sockaddr_in& from) {
    // The loop hands over one datagram at a time; should a handler ever
    // lead back here, the inner datagram gets a message of its own.
    if (_receiving) {
        ZHTTPHeaders request;
        if (ZServerReadDatagram(_context, bytes, from, L"Signalling", request)) _handle(index, request, bytes, from);
        return;
    }
    _receiving = true;
    if (ZServerReadDatagram(_context, bytes, from, L"Signalling", _request)) _handle(index, _request, bytes, from);
    _receiving = false;
}

// The address is marked as seen before any check, so even a HOLEPUNCH, which gets no answer at
// all, counts as a sign of life.
void ZSignalServer::_handle(int index, const ZHTTPHeaders& request, const std::string& bytes,
                            const sockaddr_in& from) {
    const std::string source = ZServerHostText(from);
    _registry.seen(source, ZServerLoop::now());
    const std::wstring method = request.getMethod();
    if (ZCaseEquals(method, L"HOLEPUNCH")) return;
    if (request.get(L"CSeq").size() > kMaxCSeq) {
        if (ZServerWarnAllowed()) ZLOG(L"WARNING Oversize CSeq from (" << source << L"), ignoring.");
        return;
    }
    static const Route kRoutes[] = {
        {L"PING", &ZSignalServer::_onPING},
        {L"DEVICEGUID", &ZSignalServer::_onDEVICEGUID},
        {L"REGISTER", &ZSignalServer::_onREGISTER},
        {L"UNREGISTER", &ZSignalServer::_onUNREGISTER},
        {L"INVITE", &ZSignalServer::_onINVITE},
        {L"GETBUDDYLIST", &ZSignalServer::_onGETBUDDYLIST},
        {L"SETBUDDYLIST", &ZSignalServer::_onSETBUDDYLIST},
        {L"ADDBUDDY", &ZSignalServer::_onADDBUDDY},
        {L"BUGREPORT", &ZSignalServer::_onBUGREPORT},
    };
    // A linear, case-insensitive search; a method that matches no entry gets 501.
    for (const Route& r : kRoutes) {
        if (ZCaseEquals(method, r.method)) {
            (this->*r.handler)(index, request, bytes, from);
            return;
        }
    }
    if (ZServerWarnAllowed())
        ZLOG(L"WARNING Unknown request '" << method << L"' from (" << source << L"), answering 501.");
    _reply(index, from, request, ZServerResponse(501, L"Not Implemented"));
}

// Callers only return on false: both steps send their own refusal. The address check comes first,
// so an unregistered sender costs no session check.
bool ZSignalServer::_provenFor(int index, const ZHTTPHeaders& request, const sockaddr_in& from, std::string& user,
                               Proof* proof) {
    if (!_speaksFor(index, request, from, user)) return false;
    return _provenAs(index, request, from, user, proof);
}

// A valid proof for a different account is not enough: the session's account must be the user the
// request speaks for.
bool ZSignalServer::_provenAs(int index, const ZHTTPHeaders& request, const sockaddr_in& from,
                              const std::string& user, Proof* proof) {
    std::string account;
    if (!_proven(index, request, from, account, proof)) return false;
    if (account != user) {
        if (ZServerWarnAllowed())
            ZLOG(L"WARNING '" << request.getMethod() << L"' for '" << user << L"' from (" << ZServerHostText(from)
                              << L") without the user's session key, answering 403.");
        _refuse(index, from, request, 403, L"Session key required");
        return false;
    }
    return true;
}

// Maps the session verdict to a decision. Proven and Resent pass; every other verdict sends a
// refusal and returns false. Missing, Wrong and any verdict not listed get 403 "Session key
// required".
bool ZSignalServer::_proven(int index, const ZHTTPHeaders& request, const sockaddr_in& from, std::string& account,
                            Proof* proof) {
    const ZServerSessions::Verdict verdict = _context.sessions->prove(
        request, ZServerHostText(from), ZServerLoop::now(), ZSessionProofClock(), account, proof ? &proof->key : nullptr);
    // Set before the switch, so the caller can tell a resent request and answer it without
    // repeating its effects.
    if (proof) proof->resent = verdict == ZServerSessions::Verdict::Resent;
    switch (verdict) {
    case ZServerSessions::Verdict::Proven:
    case ZServerSessions::Verdict::Resent:
        return true;
    case ZServerSessions::Verdict::Missing:
    case ZServerSessions::Verdict::Wrong:
        break;
    case ZServerSessions::Verdict::Stale: {
        // Tells the client the service's clock, so it can correct its own.
        ZHTTPHeaders refusal = ZServerResponse(403, L"Stale time");
        refusal.set(kZServiceTimeHeader, ZSessionProofClock());
        _refuse(index, from, request, refusal);
        return false;
    }
    case ZServerSessions::Verdict::Replayed:
        if (ZServerWarnAllowed())
            ZLOG(L"WARNING '" << request.getMethod() << L"' from (" << ZServerHostText(from)
                              << L") repeats a proof already taken from elsewhere, answering 403.");
        _refuse(index, from, request, 403, L"Replayed request");
        return false;
    case ZServerSessions::Verdict::Busy:
        if (ZServerWarnAllowed())
            ZLOG(L"WARNING Proof memory full for '" << request.getMethod() << L"' from (" << ZServerHostText(from)
                                                    << L"), answering 503.");
        _refuse(index, from, request, 503, L"Busy");
        return false;
    }
    _refuse(index, from, request, 403, L"Session key required");
    return false;
}

// Checks only that From is a canonical name registered at this exact host and port; it proves
// nothing about the session.
bool ZSignalServer::_speaksFor(int index, const ZHTTPHeaders& request, const sockaddr_in& from, std::string& user) {
    if (!ZServerCanonicalName(ZServerField(request, L"From"), user)) {
        _refuse(index, from, request, 400, L"Bad From");
        return false;
    }
    if (!_registry.userAt(user, ZServerHostText(from))) {
        _refuse(index, from, request, 403, L"Not registered");
        return false;
    }
    return true;
}

// Needs no proof. It reports the address the server observed next to the Global-Host the client
// claims, so the client can compare the two.
void ZSignalServer::_onPING(int index, const ZHTTPHeaders& request, const std::string&, const sockaddr_in& from) {
    // The commonest request: written straight into the kept answer.
    _answer.clear();
    // The header with the empty name holds the status line.
    _answer.set(std::wstring(), L"HTTP/1.1 200 OK");
    _answer.set(L"Observed-Host", ZFromUTF8(ZServerHostText(from)));
    _answer.set(L"Reported-Host", request.get(L"Global-Host"));
    _reply(index, from, request, _answer);
}

// When a relay lookup is installed and names a client for this address, the budget is charged to
// that name; otherwise it is charged to the address without its port.
std::string ZSignalServer::_budgetAddress(const sockaddr_in& from) const {
    const std::string client = _relayClients ? _relayClients(from) : std::string();
    return client.empty() ? ZServerAddressText(from) : client;
}

// Issues a new device identity to any holder of a session; its key joins host, port and CSeq, so
// resends within the memory repeat the answer.
void ZSignalServer::_onDEVICEGUID(int index, const ZHTTPHeaders& request, const std::string&,
                                  const sockaddr_in& from) {
    std::string holder;
    if (!_proven(index, request, from, holder)) return;
    const std::string key = ZServerHostText(from) + "\n" + ZServerField(request, L"CSeq");
    auto it = _issued.find(key);
    std::string guid;
    if (it != _issued.end()) {
        guid = it->second.first;
    } else {
        // Counted by the key's holder and by address, whatever port it
        // comes from: neither a user nor a host can fill the shared memory.
        const std::int64_t now = ZServerLoop::now();
        const std::string address = _budgetAddress(from);
        // Both budgets must have a whole token. They are charged only after the store has accepted
        // the device, so a refused or failed request costs nothing.
        if (_idsByUser.available(holder, now) < 1 || _idsByAddress.available(address, now) < 1) {
            if (ZServerWarnAllowed())
                ZLOG(L"WARNING Device identity budget of '" << holder << L"' at (" << address
                                                            << L") spent, answering 503.");
            _refuse(index, from, request, 503, L"Busy");
            return;
        }
        // A full memory refuses even a sender whose budget is not spent.
        if (_issued.size() >= kMaxRemembered) {
            _refuse(index, from, request, 503, L"Busy");
            return;
        }
        guid = ZServerNewGUID();
        if (!_context.store->addDevice(guid, holder)) {
            if (_context.store->outOfSpace()) {
                if (ZServerWarnAllowed())
                    ZLOG(L"WARNING Cannot store a device identity for '" << ZFromUTF8(holder)
                                                                          << L"': the database is out of space, "
                                                                             L"answering 507.");
                _refuse(index, from, request, 507, L"Insufficient Storage");
            } else {
                _refuse(index, from, request, 500, L"Store failed");
            }
            return;
        }
        // The order of these steps keeps the memory and both budgets in step with what the store
        // actually holds.
        _issued.emplace(key, std::make_pair(guid, now));
        _idsByUser.take(holder, now);
        _idsByAddress.take(address, now);
        ZSERVER_LOGC('g', L"Issued device '" << guid << L"' to (" << ZServerHostText(from) << L")");
    }
    ZHTTPHeaders answer = ZServerResponse(200, L"OK");
    answer.set(L"Device-GUID", ZFromUTF8(guid));
    _reply(index, from, request, answer);
}

// REGISTER runs its cheap field checks and the account lookup before the session proof. Then it
// checks the device's owner, drops repeats, applies the device cap, claims the identity in the
// store and only then adds the registration.
void ZSignalServer::_onREGISTER(int index, const ZHTTPHeaders& request, const std::string&,
                                const sockaddr_in& from) {
    std::string user;
    std::string device;
    if (!ZServerCanonicalName(ZServerField(request, L"From"), user) ||
        !ZServerCanonicalName(ZServerField(request, L"Device-GUID"), device)) {
        _refuse(index, from, request, 400, L"Bad From or Device-GUID");
        return;
    }
    const std::string routes = ZServerField(request, L"Route-List");
    const std::string version = ZServerField(request, L"Version");
    if (routes.size() > kMaxRouteList || version.size() > 64) {
        _refuse(index, from, request, 400, L"Oversize field");
        return;
    }
    std::string owner;
    if (!_context.store->accountExists(user)) {
        _refuse(index, from, request, 404, L"Unknown user");
        return;
    }
    // Only someone who proved the user's password may sign a device in for it.
    Proof proof;
    if (!_provenAs(index, request, from, user, &proof)) return;
    if (!_context.store->findDevice(device, owner)) {
        _refuse(index, from, request, 404, L"Unknown device");
        return;
    }
    // An empty owner is an identity nobody has claimed yet, and any user may claim it.
    if (!owner.empty() && owner != user) {
        _refuse(index, from, request, 403, L"Device of another user");
        return;
    }
    const std::string cseq = ZServerField(request, L"CSeq");
    const ZSignalRegistration* known = _registry.find(device);
    // A resend, or a registration of the device repeated after a newer one
    // (its routes may have changed since): the registration stays as it is.
    if (known && known->user == user && ((!cseq.empty() && known->cseq == cseq) || proof.resent)) {
        _reply(index, from, request, ZServerResponse(200, L"OK"));
        return;
    }
    // Each device signed in is one more datagram for every INVITE to the user.
    const bool present = known && known->user == user;
    // A device that is already registered for this user re-registers without counting against
    // maxDevicesPerUser.
    if (!present && _registry.countOf(user) >= static_cast<std::size_t>(_context.config->maxDevicesPerUser)) {
        if (ZServerWarnAllowed())
            ZLOG(L"WARNING '" << user << L"' already has " << _context.config->maxDevicesPerUser
                              << L" devices signed in, refusing device '" << device << L"'.");
        _refuse(index, from, request, 403, L"Too many devices");
        return;
    }
    // Marks the identity as in use, so the sweeps keep it while it is.
    if (!_context.store->claimDevice(device, user, version)) {
        // With no owner known, a failed claim is taken to mean that another user claimed the
        // device first (403); when the owner is already this user, it is a store error (500).
        _refuse(index, from, request, owner.empty() ? 403 : 500,
                owner.empty() ? L"Device of another user" : L"Store failed");
        return;
    }
    ZSignalRegistration r;
    r.user = user;
    r.cseq = cseq;
    r.contact = ZServerHostText(from);
    r.contactAddress = from;
    // The socket index is stored so that INVITEs reach the device through the socket it registered
    // on.
    r.socket = index;
    r.routes = routes;
    r.version = version;
    r.lastSeen = ZServerLoop::now();
    _registry.add(device, r);
    ZSERVER_LOGC('g', L"Registered '" << user << L"' device '" << device << L"' at (" << r.contact << L")");
    _reply(index, from, request, ZServerResponse(200, L"OK"));
}

// Only the user is required. An empty or unknown Device-GUID removes nothing, but the proving key
// is still revoked.
void ZSignalServer::_onUNREGISTER(int index, const ZHTTPHeaders& request, const std::string&,
                                  const sockaddr_in& from) {
    std::string user;
    std::string device;
    ZServerCanonicalName(ZServerField(request, L"From"), user);
    ZServerCanonicalName(ZServerField(request, L"Device-GUID"), device);
    if (user.empty()) {
        _refuse(index, from, request, 403, L"Session key required");
        return;
    }
    Proof proof;
    if (!_provenAs(index, request, from, user, &proof)) return;
    const ZSignalRegistration* r = _registry.find(device);
    // Buddies learn device identities; only the device's own address signs it out.
    if (r && (r->user != user || r->contact != ZServerHostText(from))) {
        _refuse(index, from, request, 403, L"Not this device");
        return;
    }
    if (r) _registry.remove(device);
    // The sign-off ends the key it was proven with, the device's own: what
    // was overheard with it is good for nothing from now on. The user's
    // other devices keep theirs.
    _context.sessions->revoke(proof.key);
    _reply(index, from, request, ZServerResponse(200, L"OK"));
}

// INVITE needs only a registered From address, not a session proof. It answers with the buddy's
// devices and their routes, leaving out the sender's own device, and forwards the raw datagram to
// each of them.
void ZSignalServer::_onINVITE(int index, const ZHTTPHeaders& request, const std::string& bytes,
                              const sockaddr_in& from) {
    std::string user;
    if (!_speaksFor(index, request, from, user)) return;
    std::string buddy;
    std::string fromDevice;
    ZServerCanonicalName(ZServerField(request, L"From-Device-GUID"), fromDevice);
    if (!ZServerCanonicalName(ZServerField(request, L"To"), buddy)) {
        _refuse(index, from, request, 400, L"Bad To");
        return;
    }
    std::list<std::wstring> devices;
    ZHTTPHeaders answer = ZServerResponse(100, L"Trying");
    std::vector<const ZSignalRegistration*> targets;
    for (const std::string& device : _registry.devicesOf(buddy)) {
        if (device == fromDevice) continue;
        const ZSignalRegistration* r = _registry.find(device);
        if (!r) continue;
        devices.push_back(ZFromUTF8(device));
        // Each target's routes go in a header named after its device GUID followed by
        // "-Route-List".
        answer.set(ZFromUTF8(device) + L"-Route-List", ZFromUTF8(r->routes));
        targets.push_back(r);
    }
    // With no device to reach, the caller gets 400 "Offline" and no budget is spent.
    if (targets.empty()) {
        _reply(index, from, request, ZServerResponse(400, L"Offline"));
        return;
    }
    answer.set(L"Device-List", devices);
    const std::string key = ZServerHostText(from) + "\n" + fromDevice + "\n" + ZServerField(request, L"CSeq");
    const bool resent = _forwarded.count(key) != 0;
    // A resend is answered again but costs nothing: it is not passed on.
    const std::int64_t now = ZServerLoop::now();
    // The charge is one token per target device: an INVITE to a buddy with three devices costs 3.
    if (!resent && !_forwardsByUser.take(user, now, static_cast<double>(targets.size()))) {
        if (ZServerWarnAllowed())
            ZLOG(L"WARNING INVITE forwarding budget of '" << user << L"' spent, answering 429.");
        _refuse(index, from, request, 429, L"Too many invitations");
        return;
    }
    _reply(index, from, request, answer);
    // The answer has already gone out; when the memory is full, nothing is remembered or passed
    // on.
    if (resent || _forwarded.size() >= kMaxRemembered) return;
    _forwarded.emplace(key, now);
    // The request's original bytes are forwarded unchanged, each copy through the socket its
    // target registered on.
    for (const ZSignalRegistration* r : targets) _sockets[r->socket]->send(r->contactAddress, bytes);
    ZSERVER_LOGC('g', L"Forwarded INVITE from '" << user << L"' to " << static_cast<int>(targets.size()) << L" devices of '"
                                          << buddy << L"'");
}
