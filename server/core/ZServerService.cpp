/*
 * Builds and owns every part of the server in a fixed order. start() resolves the layout, makes
 * the data folder and locks it, then creates the loop, the database, the optional TLS context, the
 * shared limits and the six roles that reach them through one context. It then opens the roles'
 * hosts, links relay and signalling through callbacks and gives the authentication role the hosts
 * it advertises. A failing step returns false with error set, leaving what was built to the
 * destructor.
 */
#include "ZServerService.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ZAuthServer.h"
#include "ZFileHosts.h"
#include "ZRelayServer.h"
#include "ZServerContext.h"
#include "ZServerGuard.h"
#include "ZServerListener.h"
#include "ZServerLoop.h"
#include "ZServerSessions.h"
#include "ZPortable_Text.h"
#include "ZServerStore.h"
#include "ZServerTLS.h"
#include "ZServerWorkers.h"
#include "ZSignalServer.h"
#include "ZStunServer.h"
#include "ZUtil.h"

namespace {

// Addresses the count of new TLS connections remembers (about 100 bytes each).
constexpr std::size_t kTLSAddresses = 65536;

bool makeFolder(const std::string& path, std::string& error) {
    // An existing path is accepted only as a folder; a new folder is private to its owner (mode
    // 0700).
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
        if (::stat(path.c_str(), &info) == 0) {
            error = "'" + path + "' is a file, not a folder";
            return false;
        }
    }
    // Reached when mkdir fails for another reason or stat fails, with that call's errno.
    error = "cannot use the folder '" + path + "': " + std::strerror(errno);
    return false;
}

}  // namespace

ZServerService::ZServerService(const ZServerConfig& config) : _config(config) {}

ZServerService::~ZServerService() {
    // Workers first, so no answer comes back while the roles go.
    if (_workers) _workers->stop();
    // The roles go in the reverse of their creation, before the workers, store and loop they use.
    _upgradeHost.reset();
    _logHost.reset();
    _relay.reset();
    _signal.reset();
    _stun.reset();
    _auth.reset();
    _workers.reset();
    _store.reset();
    _loop.reset();
    _tls.reset();
    // Closing the descriptor releases the lock on the data folder.
    if (_lock >= 0) ::close(_lock);
}

bool ZServerService::start(std::string& error) {
    if (!ZServerResolveLayout(_config, error)) return false;
    if (!makeFolder(_config.data, error)) return false;
    // One service per data folder: a second one would share its database
    // and its uploads without knowing.
    const std::string lockPath = _config.data + "/zandrel.lock";
    // The descriptor stays open as long as the service, since the lock lasts only while it is
    // open; LOCK_NB makes a second service fail at once instead of waiting.
    _lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (_lock < 0 || ::flock(_lock, LOCK_EX | LOCK_NB) != 0) {
        error = "the data folder '" + _config.data + "' is in use by another zandrel-server";
        return false;
    }
    // The subfolders are made only once the lock is held.
    if (!makeFolder(_config.data + "/logs", error) || !makeFolder(_config.data + "/upgrades", error)) return false;
    _loop = std::make_unique<ZServerLoop>();
    if (!_loop->valid()) {
        error = "cannot create the event loop";
        return false;
    }
    _store = std::make_unique<ZServerStore>();
    if (!_store->open(_config.data + "/zandrel.db", error)) {
        error = "cannot open the database: " + error;
        return false;
    }
    _store->setSizeLimit(_config.maxDatabase);
    // Passwords, session keys and logs cross these hosts: they speak TLS,
    // or in clear only when asked for by name.
    if (!_config.tlsCert.empty() || !_config.tlsKey.empty()) {
        // Either path alone selects TLS, leaving load() to accept or refuse the pair.
        _tls = std::make_unique<ZServerTLS>();
        if (!_tls->load(_config.tlsCert, _config.tlsKey, error)) return false;
    } else if (!_config.insecurePlainHttp) {
        error = "the authentication, log and upgrade hosts need --tls-cert and --tls-key "
                "(--insecure-plain-http serves them in clear)";
        return false;
    }
    _workers = std::make_unique<ZServerWorkers>(*_loop, _config.workers, 4096);
    _workers->setMaxPerSource(_config.maxQueuedPerSource);
    _flood = std::make_unique<ZFloodGate>(_config.floodLimit, static_cast<std::size_t>(_config.floodSources));
    _count = std::make_unique<ZServerConnectionCount>(_config.maxConnections, _config.authReserve);
    _sessions = std::make_unique<ZServerSessions>();
    // The roles reach the shared parts through this context, which holds plain pointers to members
    // the service owns.
    _context = std::make_unique<ZServerContext>();
    _context->sessions = _sessions.get();
    _context->loop = _loop.get();
    _context->config = &_config;
    _context->store = _store.get();
    _context->workers = _workers.get();
    _context->flood = _flood.get();
    if (_tls) {
        // The limit on new TLS connections per address exists only with TLS, its table bounded at
        // kTLSAddresses keys.
        _tlsAccepts = std::make_unique<ZServerRateLimit>(_config.tlsAcceptsPerAddress, _config.tlsAcceptBurst,
                                                         kTLSAddresses);
        _context->tlsAccepts = _tlsAccepts.get();
    }
    _loop->setHandshakesPerTurn(_config.tlsHandshakesPerTurn);

    _auth = std::make_unique<ZAuthServer>(*_context, *_count);
    _stun = std::make_unique<ZStunServer>(*_context);
    _signal = std::make_unique<ZSignalServer>(*_context);
    _relay = std::make_unique<ZRelayServer>(*_context, *_count);
    _logHost = std::make_unique<ZLogHost>(*_context, *_count);
    _upgradeHost = std::make_unique<ZUpgradeHost>(*_context, *_count);
    if (_tls) {
        _auth->useTLS(_tls->context());
        _logHost->useTLS(_tls->context());
        _upgradeHost->useTLS(_tls->context());
        ZLOG(L"ACTIVITY: authentication, log and upgrade hosts speak TLS with '" << ZFromUTF8(_config.tlsCert)
                                                                                 << L"'");
    } else {
        ZLOG(L"WARNING The authentication, log and upgrade hosts speak in clear (--insecure-plain-http): "
             L"passwords can be read on the way.");
    }
    // The hosts open in this order; the first failure stops the rest and leaves error describing
    // it.
    if (!_auth->open(_config.authHost, error) || !_stun->open(_config.stunHosts, error) ||
        !_signal->open(_config.sipHosts, error) || !_relay->open(_config.relayHost, error) ||
        !_logHost->open(_config.logHost, error) || !_upgradeHost->open(_config.upgradeHost, error))
        return false;
    ZSignalServer* signal = _signal.get();
    // When the relay closes a client, signalling drops that contact; signalling in turn asks the
    // relay which client an address belongs to.
    _relay->setClosedListener([signal](const std::string& contact) { signal->dropContact(contact); });
    ZRelayServer* relay = _relay.get();
    _signal->setRelayClients([relay](const sockaddr_in& from) { return relay->clientAddressOf(from); });

    ZAuthServer::Hosts hosts;
    // Four STUN hosts and two signalling hosts are advertised, each as the context shows it to
    // clients.
    for (int i = 0; i < 4; ++i) hosts.stun[i] = _context->advertised(_config.stunHosts[i]);
    for (int i = 0; i < 2; ++i) hosts.sip[i] = _context->advertised(_config.sipHosts[i]);
    hosts.turn = _context->advertised(_config.relayHost);
    // A certificate from a public CA names a host, not an address: with
    // --public-name the TLS hosts a client reaches from the sign-in answer
    // go by that name, so one certificate serves all three.
    auto named = [this](const std::string& host) {
        const std::string shown = _context->advertised(host);
        if (_config.publicName.empty()) return shown;
        const std::size_t port = shown.rfind(':');
        // Example: a shown host 'x:8443' with the public name 'name' becomes 'name:8443'; one with
        // no colon becomes the bare name.
        return port == std::string::npos ? _config.publicName : _config.publicName + shown.substr(port);
    };
    hosts.logfile = named(_config.logHost);
    hosts.upgrade = named(_config.upgradeHost);
    _auth->setHosts(hosts);
    return true;
}

std::string ZServerService::readyLine() const {
    return "zandrel-server ready: auth " + _config.authHost + ", stun " + _config.stunHosts[0] + " " +
           _config.stunHosts[1] + " " + _config.stunHosts[2] + " " + _config.stunHosts[3] + ", signalling " +
           _config.sipHosts[0] + " " + _config.sipHosts[1] + ", relay " + _config.relayHost + " (udp " +
           std::to_string(_config.relayPortLow) + "+), log " + _config.logHost + ", upgrade " + _config.upgradeHost +
           ", domain " + _config.domain + ", data " + _config.data;
}

// False when start() did not create the loop, otherwise what the loop's run() returns.
bool ZServerService::run() { return _loop && _loop->run(); }

bool ZServerService::stopWhenReadable(int fd) { return _loop && _loop->stopWhenReadable(fd); }

void ZServerService::requestStop() {
    if (_loop) _loop->requestStop();
}
