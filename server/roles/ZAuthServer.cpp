/*
 * Answers one AUTHENTICATE request per connection. A From holding '@' signs in to an existing
 * account; one without '@' names a new account under the configured domain. Throttle checks,
 * look-ups and quotas run before any hashing. The password hash goes to the worker pool through
 * _submit as a job plus a done callback, which share state through shared_ptrs. Each refusal and
 * each done callback ends in _answer, which finds the connection by id, drops the answer when the
 * connection is gone, and closes it after the write. A success carries the host lists, a new
 * session key and ZSessionProofClock's value.
 */
#include "ZAuthServer.h"

#include <memory>

#include "ZPortable_Text.h"
#include "ZServerPassword.h"
#include "ZServerSessions.h"
#include "ZSessionProof.h"
#include "ZServerStore.h"
#include "ZServerWorkers.h"
#include "ZUtil.h"

namespace {

ZServerConnectionLimits authLimits() {
    ZServerConnectionLimits limits;
    // No content is accepted. A connection gets 15 s (15000000 µs) both idle and to deliver its
    // first request.
    limits.maxHeader = 8 * 1024;
    limits.maxContent = 0;
    limits.idleTimeout = 15000000;
    // A request sent a byte at a time would otherwise hold its place for hours.
    limits.firstMessageTimeout = 15000000;
    limits.answerRefusals = true;
    return limits;
}

// Caps in bytes: a password over 1024 or an email over 254 is answered 400 before any hashing.
constexpr std::size_t kMaxPassword = 1024;
constexpr std::size_t kMaxEmail = 254;
constexpr std::int64_t kHour = 3600LL * 1000000;

ZSignInThrottle::Limits throttleLimits(const ZServerConfig& c) {
    ZSignInThrottle::Limits limits;
    limits.freeFailures = c.signInFreeFailures;
    limits.delay = static_cast<std::int64_t>(c.signInDelay) * 1000000;
    limits.maxDelay = static_cast<std::int64_t>(c.signInMaxDelay) * 1000000;
    // Delays arrive in seconds and become microseconds. A maximum below the base delay is raised
    // to it, so signInDelay 10 with signInMaxDelay 5 gives 10 s for both.
    if (limits.maxDelay < limits.delay) limits.maxDelay = limits.delay;
    limits.accountFailures = c.signInAccountFailures;
    limits.sourceFailures = c.signInSourceFailures;
    limits.maxRecords = static_cast<std::size_t>(c.signInRecords);
    return limits;
}

bool plainText(const std::string& s) {
    // Only bytes below 0x20 and 0x7F fail; bytes of 0x80 and up pass, so UTF-8 text is kept.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

// Per-address connections follow maxConnectionsPerPeer, and the true argument lets this role take
// the count's reserve. _creations allows accountsPerSource new accounts per address per hour.
ZAuthServer::ZAuthServer(ZServerContext& context, ZServerConnectionCount& count)
    : ZServerTCPRole(context, count, L"Authentication", authLimits(), context.config->maxConnectionsPerPeer, true),
      _throttle(throttleLimits(*context.config)),
      _creations(context.config->accountsPerSource, kHour) {}

ZHTTPHeaders ZAuthServer::_success(int version) const {
    ZHTTPHeaders h = ZServerResponse(200, L"OK");
    std::list<std::wstring> stun;
    for (const std::string& s : _hosts.stun) stun.push_back(ZFromUTF8(s));
    std::list<std::wstring> sip;
    for (const std::string& s : _hosts.sip) sip.push_back(ZFromUTF8(s));
    h.set(L"STUN-Host-List", stun);
    h.set(L"SIP-Host-List", sip);
    h.set(L"TURN-Host", ZFromUTF8(_hosts.turn));
    h.set(L"Logfile-Host", ZFromUTF8(_hosts.logfile));
    const ZServerConfig& c = *_context.config;
    // Upgrade headers go only to a client whose Version is below upgradeVersion, and only when an
    // upgrade file is configured. Upgrade-Name falls back to the file name.
    if (!c.upgradeFile.empty() && version < c.upgradeVersion) {
        h.set(L"Upgrade-URL", ZFromUTF8("http://" + _hosts.upgrade + "/" + c.upgradeFile));
        h.set(L"Upgrade-Name", ZFromUTF8(c.upgradeName.empty() ? c.upgradeFile : c.upgradeName));
        h.set(L"Upgrade-Priority", ZFromUTF8(c.upgradePriority));
    }
    return h;
}

void ZAuthServer::_answer(std::uint64_t id, ZHTTPHeaders response) {
    ZServerConnection* c = find(id);
    if (!c) return;
    // Undoes the busy mark set in onMessage, never going below zero.
    if (c->busy > 0) --c->busy;
    c->send(response.serialize());
    c->closeWhenSent();
}

void ZAuthServer::onMessage(ZServerConnection& connection, ZHTTPHeaders& message) {
    const std::uint64_t id = idOf(connection);
    // One request per connection: whatever follows it is not read, and the
    // connection stays open until its answer is written.
    ++connection.busy;
    connection.closeWhenSent();
    if (!ZCaseEquals(message.getMethod(), L"AUTHENTICATE") || message.getResponse() != 0) {
        if (ZServerWarnAllowed())
            ZLOG(L"WARNING Unexpected '" << message.getMethod() << L"' on the authentication server from ("
                                         << connection.peer() << L"), refusing.");
        _answer(id, ZServerResponse(405, L"Method Not Allowed"));
        return;
    }
    std::string from;
    const std::string password = ZServerField(message, L"Password");
    const std::string email = ZServerField(message, L"Email");
    const int version = static_cast<int>(ZToInt64(message.get(L"Version")));
    // From must canonicalize. An empty email passes here; only account creation refuses it.
    if (!ZServerCanonicalName(ZServerField(message, L"From"), from) || password.size() > kMaxPassword ||
        email.size() > kMaxEmail || !plainText(email)) {
        _answer(id, ZServerResponse(400, L"Bad Request"));
        return;
    }
    const std::size_t at = from.find('@');
    // A canonical From with '@' is taken as an existing account's identifier. Without '@' it is
    // the name for a new account.
    if (at != std::string::npos) {
        _signIn(connection, from, password, version);
        return;
    }
    _create(connection, from, password, email, version);
}

bool ZAuthServer::_submit(ZServerConnection& connection, ZServerWorkers::Priority priority,
                          std::function<void()> job, std::function<void()> done) {
    const ZServerWorkers::Result r =
        _context.workers->submit(connection.peerAddress(), priority, std::move(job), std::move(done));
    // Anything but Queued is answered 503 here and returns false, so the caller can undo the count
    // it took for this request.
    if (r == ZServerWorkers::Result::Queued) return true;
    if (ZServerWarnAllowed()) {
        if (r == ZServerWorkers::Result::SourceFull)
            ZLOG(L"WARNING Too many sign-ins queued from (" << connection.peer() << L"), answering 503.");
        else
            ZLOG(L"WARNING The hashing queue is full, refusing (" << connection.peer() << L") with 503.");
    }
    _answer(idOf(connection), ZServerResponse(503, L"Busy"));
    return false;
}

void ZAuthServer::_throttled(std::uint64_t id, std::int64_t wait, const wchar_t* reason) {
    ZHTTPHeaders answer = ZServerResponse(429, reason);
    // Retry-After is whole seconds rounded up: a wait of 1500000 µs gives 2, and a wait of 1 µs
    // gives 1.
    answer.set(L"Retry-After", (wait + 999999) / 1000000);
    _answer(id, answer);
}

void ZAuthServer::_guessing(ZServerConnection& connection, const std::string& guid, std::int64_t wait) {
    if (ZServerWarnAllowed())
        ZLOG(L"WARNING Sign-in to '" << ZFromUTF8(guid) << L"' from (" << connection.peer() << L") waits "
                                     << (wait + 999999) / 1000000 << L" s after wrong passwords, answering 429.");
    _throttled(idOf(connection), wait, L"Too many attempts");
}

void ZAuthServer::_signIn(ZServerConnection& connection, const std::string& guid, const std::string& password,
                          int version) {
    const std::uint64_t id = idOf(connection);
    const std::uint32_t source = connection.peerAddress();
    const std::int64_t now = ZServerLoop::now();
    // A waiting guesser costs no database look-up.
    if (const std::int64_t wait = _throttle.waiting(guid, source, now)) {
        _guessing(connection, guid, wait);
        return;
    }
    auto account = std::make_shared<ZServerAccount>();
    // An unknown account is counted against the source address only, since there is no account to
    // charge. Below the throttle it gets the same 403 text as a wrong password.
    if (!_context.store->findAccount(guid, *account)) {
        ZSERVER_LOGC('a', L"Sign-in refused for unknown account '" << guid << L"'");
        if (const std::int64_t wait = _throttle.unknownAccount(source, now)) {
            _guessing(connection, guid, wait);
            return;
        }
        _answer(id, ZServerResponse(403, L"Incorrect name or password"));
        return;
    }
    // A source or account the throttle calls suspect is queued as Suspect instead of Urgent. This
    // is judged before admit counts the present attempt.
    const ZServerWorkers::Priority priority =
        _throttle.suspect(guid, source, now) ? ZServerWorkers::Priority::Suspect : ZServerWorkers::Priority::Urgent;
    // Counted now, before the hash: requests sent together cannot all be
    // hashed before the first of them has failed.
    if (const std::int64_t wait = _throttle.admit(guid, source, now)) {
        _guessing(connection, guid, wait);
        return;
    }
    auto result = std::make_shared<bool>(false);
    // The job only writes the comparison into the shared flag. done reads that flag, and only done
    // updates the throttle, issues the key and answers.
    auto job = [account, password, result] {
        *result = ZServerSameBytes(ZServerHashPassword(password, account->salt, account->iterations), account->hash);
    };
    auto done = [this, id, account, result, version, source] {
        if (!*result) {
            ZSERVER_LOGC('a', L"Sign-in refused for account '" << account->guid << L"': wrong password");
            _throttle.failed(account->guid, source, ZServerLoop::now());
            _answer(id, ZServerResponse(403, L"Incorrect name or password"));
            return;
        }
        ZSERVER_LOGC('a', L"Account '" << account->guid << L"' signed in");
        _throttle.succeeded(account->guid, source, ZServerLoop::now());
        ZHTTPHeaders answer = _success(version);
        // Each successful sign-in gets a fresh key; the sixteen-key limit in issue drops the
        // user's oldest.
        answer.set(L"Session-Key", ZFromUTF8(_context.sessions->issue(account->guid, ZServerLoop::now())));
        answer.set(kZServiceTimeHeader, ZSessionProofClock());
        _answer(id, answer);
    };
    // A refused submission withdraws the attempt admit counted, so a full queue is not taken as a
    // guess.
    if (!_submit(connection, priority, job, done)) _throttle.withdrawn(guid, source, now);
}

void ZAuthServer::_create(ZServerConnection& connection, const std::string& name, const std::string& password,
                          const std::string& email, int version) {
    const std::uint64_t id = idOf(connection);
    auto account = std::make_shared<ZServerAccount>();
    account->name = name;
    // The identifier is name@domain, which gives it the '@' that a later sign-in's From needs.
    account->guid = name + "@" + _context.config->domain;
    account->email = email;
    account->iterations = _context.config->pbkdf2Iterations;
    // A taken name is answered 409 before the empty-field check, so it is reported even when email
    // or password is missing.
    if (_context.store->accountExists(account->guid)) {
        _answer(id, ZServerResponse(409, L"Name already in use"));
        return;
    }
    if (email.empty() || password.empty()) {
        _answer(id, ZServerResponse(400, L"Email and password required"));
        return;
    }
    const std::string address = connection.peer().substr(0, connection.peer().rfind(':'));
    const std::int64_t now = ZServerLoop::now();
    // One creation is taken from the address's hourly allowance before hashing. The 429 tells how
    // long until one is free.
    if (!_creations.take(address, 1, now)) {
        if (ZServerWarnAllowed())
            ZLOG(L"WARNING Too many new accounts from (" << connection.peer() << L") this hour, answering 429.");
        _throttled(id, _creations.waitFor(address, now), L"Too many new accounts");
        return;
    }
    auto job = [account, password] {
        account->salt = ZServerNewSalt();
        account->hash = ZServerHashPassword(password, account->salt, account->iterations);
    };
    auto done = [this, id, account, version] {
        // An empty hash or a failed createAccount ends here: an out-of-space store gets 507, and
        // any other failure gets 409.
        if (account->hash.empty() || !_context.store->createAccount(*account)) {
            if (_context.store->outOfSpace()) {
                if (ZServerWarnAllowed())
                    ZLOG(L"WARNING Cannot store the new account '" << ZFromUTF8(account->guid)
                                                                   << L"': the database is out of space, answering 507.");
                _answer(id, ZServerResponse(507, L"Insufficient Storage"));
                return;
            }
            _answer(id, ZServerResponse(409, L"Name already in use"));
            return;
        }
        ZLOG(L"ACTIVITY: Created account '" << account->guid << L"'");
        ZHTTPHeaders answer = _success(version);
        answer.set(L"User-GUID", ZFromUTF8(account->guid));
        answer.set(L"Session-Key", ZFromUTF8(_context.sessions->issue(account->guid, ZServerLoop::now())));
        answer.set(kZServiceTimeHeader, ZSessionProofClock());
        _answer(id, answer);
    };
    // Creations queue at Later priority. A refused submission gives the hour's slot back.
    if (!_submit(connection, ZServerWorkers::Priority::Later, job, done)) _creations.give(address, 1);
}
