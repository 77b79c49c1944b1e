// Load on a real zandrel-server over loopback: sign-ins per second (over
// TLS, beside a second service of the same run that speaks in clear),
// the sign-in answer time of the request client over TLS and in clear,
// signalling requests per second, and the memory one registered device
// costs with 10,000 registered. Starts the program built beside this one
// (../server/zandrel-server, or $ZAN_SERVER) with its data in a fresh folder.
// With $ZAN_BENCH_BEFORE_SERVER naming an older zandrel-server, one that takes
// the session key in clear, the REGISTER and PING rows are measured against it
// too in the same run, and the ratios new / before are printed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <limits.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ZBenchPrograms.h"
#include "ZHTTPClient.h"
#include "ZHTTPHeaders.h"
#include "ZNonPortable.h"
#include "ZPortable_Text.h"
#include "ZSessionProof.h"

namespace {

// $ZAN_PORT_BASE, or a base spread by process id below the system's range.
const int kBase = getenv("ZAN_PORT_BASE") ? atoi(getenv("ZAN_PORT_BASE")) : 12000 + getpid() % 900 * 20;
// The registered devices whose memory is measured: the quick run registers
// enough that the service's resident memory grows by many pages whatever
// its allocator had free already.
const int kDevices = benchprograms::quick() ? 2000 : 10000;
// The service remembers each proof it took for the minute its time stamp
// stays good, at most 2048 of one account's at once (2048 proven requests a
// minute): the devices are spread over accounts of 1000 each (a DEVICEGUID
// and a REGISTER each), and the REGISTER rows send fewer than that.
constexpr int kDevicesPerAccount = 1000;
constexpr int kRegisterWindow = 32;
const int kRegisterWindows = benchprograms::quick() ? 4 : 60;

sockaddr_in loopback(int port) { return benchprograms::loopbackAddress("127.0.0.1", port); }

// The service of this run that speaks TLS on its authentication, log and
// upgrade hosts (at kBase), the one that speaks in clear (at kBase + 20), and
// the older one of $ZAN_BENCH_BEFORE_SERVER over TLS (at kBase + 40).
// Every load here comes from one address: the per-source caps that would
// refuse it are raised, new TLS connections a second among them.
class Server {
public:
    enum class Kind { tls, plain, before };
    static Server& get() {
        static Server server(Kind::tls);
        return server;
    }
    static Server& plain() {
        static Server server(Kind::plain);
        return server;
    }
    static Server& before() {
        static Server server(Kind::before);
        return server;
    }
    int base() const { return _service.base; }
    const std::string& caFile() const { return _service.caFile; }
    pid_t pid() const { return _service.pid; }
    bool ok() const { return _service.ok(); }
    const char* why() const { return _service.why.c_str(); }
    // The older service takes the session key only in clear.
    bool clearKey() const { return _kind == Kind::before || getenv("ZAN_BENCH_CLEAR_KEY"); }
    ~Server() {
        benchprograms::stop(_service.pid);
        std::error_code ignored;
        std::filesystem::remove_all(_service.folder, ignored);
    }

private:
    explicit Server(Kind kind) : _kind(kind) {
        char folder[] = "/tmp/zanbench.XXXXXX";
        const std::string top = mkdtemp(folder) ? folder : "/tmp/zanbench-" + std::to_string(getpid());
        const int base = kind == Kind::tls ? kBase : kind == Kind::plain ? kBase + 20 : kBase + 40;
        const std::string workers = getenv("ZAN_WORKERS") ? getenv("ZAN_WORKERS") : "2";
        const std::string devices = std::to_string(2 * kDevices);
        std::vector<std::string> options{"--flood-limit", "0", "--workers", workers, "--max-queued-per-source",
                                         "4096", "--sign-in-free-failures", "1000", "--device-ids-per-user",
                                         devices, "--device-ids-per-address", devices, "--max-devices-per-user",
                                         devices, "--relay-port-low", std::to_string(base + 10), "--relay-port-count",
                                         "5"};
        // The older service has no limit on new TLS connections, nor its option.
        if (kind != Kind::before) options.insert(options.end(), {"--tls-accepts-per-address", "0"});
        const char* before = getenv("ZAN_BENCH_BEFORE_SERVER");
        _service = benchprograms::startService(top, base, options, kind != Kind::plain,
                                               kind == Kind::before && before ? before : "");
        if (kind == Kind::before && !before) _service.why = "ZAN_BENCH_BEFORE_SERVER names no older service";
    }
    Kind _kind;
    benchprograms::Service _service;
};

std::string roundTrip(const Server& server, const std::string& bytes) {
    return benchprograms::exchange(server.base(), bytes, server.caFile());
}

using benchprograms::status;

std::string authenticate(const std::wstring& from, const std::wstring& email) {
    ZHTTPHeaders h(L"AUTHENTICATE");
    h.set(L"From", from);
    h.set(L"Password", L"benchmark password");
    h.set(L"Email", email);
    h.set(L"Version", L"764");
    return h.serialize();
}

std::once_flag g_account;

// One UDP socket for request and answer round trips.
class UDP {
public:
    UDP() : _fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in a = loopback(0);
        bind(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    }
    ~UDP() { close(_fd); }
    void send(int port, const std::string& bytes) const {
        const sockaddr_in a = loopback(port);
        sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    }
    std::string receive() const {
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return std::string();
        const ssize_t n = recv(_fd, _buffer, sizeof(_buffer), 0);
        return std::string(_buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }

private:
    int _fd;
    mutable char _buffer[65536];
};

// A signalling request; one that acts for a user proves its session key
// (or carries it, in clear, to an older service).
std::string message(const wchar_t* method, std::initializer_list<std::pair<const wchar_t*, std::wstring>> fields,
                    const std::wstring& sessionKey = std::wstring(), bool clearKey = false) {
    ZHTTPHeaders h(method);
    for (const auto& [name, value] : fields) h.set(name, value);
    if (!sessionKey.empty()) benchprograms::addSessionKey(h, sessionKey, clearKey);
    return h.serialize();
}

long residentKB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return 0;
}

std::once_flag g_plainAccount;

// Sign-ins per second at the password-hash ceiling: state.range(0) is 1 for
// the service over TLS, 0 for the one in clear (the reference).
void BM_SignIn(benchmark::State& state) {
    const bool tls = state.range(0) == 1;
    Server& server = tls ? Server::get() : Server::plain();
    if (!server.ok()) {
        state.SkipWithError(server.why());
        return;
    }
    std::call_once(tls ? g_account : g_plainAccount,
                   [&server] { roundTrip(server, authenticate(L"bench", L"b@example.org")); });
    const std::string request = authenticate(L"bench@zandrel.net", L"");
    for (auto _ : state) {
        if (const int code = status(roundTrip(server, request)); code != 200) {
            state.SkipWithError(("sign-in answered " + std::to_string(code)).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignIn)->ArgName("tls")->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

// The answer time of one sign-in through the client's own request client,
// from its creation to the whole answer: state.range(0) as above.
void BM_SignInAnswer(benchmark::State& state) {
    const bool tls = state.range(0) == 1;
    Server& server = tls ? Server::get() : Server::plain();
    if (!server.ok()) {
        state.SkipWithError(server.why());
        return;
    }
    static bool initialised = false;
    if (!initialised) {
        ZInitializeNonPortable(nullptr);
        initialised = true;
    }
    ZHTTPClientSecurity security;
    security.tls = tls;
    security.caFile = ZFromUTF8(server.caFile());
    const std::wstring host = L"127.0.0.1:" + ZToString(server.base());
    auto signIn = [&](const std::wstring& from, const std::wstring& email) {
        ZHTTPHeaders request(L"AUTHENTICATE");
        request.set(L"From", from);
        request.set(L"Password", L"benchmark password");
        request.set(L"Email", email);
        request.set(L"Version", L"764");
        ZHTTPClient* client = ZSAFENEW(ZHTTPClient, host, request, security);
        ZHTTPHeaders answer;
        const double deadline = benchprograms::seconds() + 30;
        while (client->isAlive() && !client->recv(answer) && benchprograms::seconds() < deadline) client->update(100000);
        delete client;
        return answer.getResponse();
    };
    signIn(L"answer", L"a@example.org");
    for (auto _ : state)
        if (const int code = signIn(L"answer@zandrel.net", L""); code != 200) {
            state.SkipWithError(("sign-in answered " + std::to_string(code)).c_str());
            break;
        }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignInAnswer)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// PING windows of state.range(0) to the signalling host of server.
void signallingPing(benchmark::State& state, Server& server) {
    if (!server.ok()) {
        state.SkipWithError(server.why());
        return;
    }
    UDP udp;
    const int window = static_cast<int>(state.range(0));
    const std::string ping = message(L"PING", {{L"CSeq", L"1 (ZDispatchService)"}, {L"Global-Host", L"1.2.3.4:5"}});
    for (auto _ : state) {
        for (int i = 0; i < window; ++i) udp.send(server.base() + 5, ping);
        for (int i = 0; i < window; ++i)
            if (udp.receive().empty()) {
                state.SkipWithError("a PING had no answer within 2 s");
                return;
            }
    }
    state.SetItemsProcessed(state.iterations() * window);
}
void BM_SignallingPing(benchmark::State& state) { signallingPing(state, Server::get()); }
BENCHMARK(BM_SignallingPing)->Arg(1)->Arg(32)->ThreadRange(1, 4)->UseRealTime();
// The same against the older service, when there is one.
const bool g_pingBefore = getenv("ZAN_BENCH_BEFORE_SERVER") &&
                          benchmark::RegisterBenchmark("BM_SignallingPingBefore",
                                                       [](benchmark::State& state) {
                                                           signallingPing(state, Server::before());
                                                       })
                              ->Arg(1)
                              ->Arg(32)
                              ->ThreadRange(1, 4)
                              ->UseRealTime();

// The reference for the PING figures: a plain C echo of every datagram, in
// a process of its own on a loopback port beside the service's, sent the
// same PING bytes in the same windows.
class Echo {
public:
    static Echo& get() {
        static Echo echo;
        return echo;
    }
    int port() const { return _port; }
    ~Echo() { benchprograms::stop(_pid); }

private:
    Echo() {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(_port);
        int size = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) return;
        const pid_t parent = getpid();
        // Its own group, ended with the bench; it also ends by itself once
        // the bench is gone (its parent changed), whatever ended the bench.
        _pid = benchprograms::startChild([fd, parent] {
            char buffer[65536];
            while (getppid() == parent) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 500) != 1) continue;
                sockaddr_in from{};
                socklen_t length = sizeof(from);
                const ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n >= 0)
                    sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), length);
            }
        });
        close(fd);
    }
    int _port = kBase + 19;
    pid_t _pid = -1;
};

void BM_RawEchoPing(benchmark::State& state) {
    Echo& echo = Echo::get();
    UDP udp;
    const int window = static_cast<int>(state.range(0));
    const std::string ping = message(L"PING", {{L"CSeq", L"1 (ZDispatchService)"}, {L"Global-Host", L"1.2.3.4:5"}});
    for (auto _ : state) {
        for (int i = 0; i < window; ++i) udp.send(echo.port(), ping);
        for (int i = 0; i < window; ++i)
            if (udp.receive().empty()) {
                state.SkipWithError("a datagram did not come back from the echo within 2 s");
                return;
            }
    }
    state.SetItemsProcessed(state.iterations() * window);
}
BENCHMARK(BM_RawEchoPing)->Arg(1)->Arg(32)->ThreadRange(1, 4)->UseRealTime();

// REGISTER of one device again and again (each a new CSeq), kRegisterWindows
// windows of kRegisterWindow, to the signalling host of server: the request
// whose session proof is checked, against the older service that takes the
// key in clear.
void signallingRegister(benchmark::State& state, Server& server) {
    if (!server.ok()) {
        state.SkipWithError(server.why());
        return;
    }
    // Google Benchmark may call this more than once: the account is made
    // once, later calls sign in to it.
    static std::mutex madeLock;
    static std::vector<const Server*> made;
    {
        std::lock_guard<std::mutex> hold(madeLock);
        if (std::find(made.begin(), made.end(), &server) == made.end()) {
            roundTrip(server, authenticate(L"again", L"a@example.org"));
            made.push_back(&server);
        }
    }
    ZHTTPHeaders account;
    account.deserialize(roundTrip(server, authenticate(L"again@zandrel.net", L"")));
    const std::wstring key = account.get(L"Session-Key");
    if (account.getResponse() != 200 || key.empty()) {
        state.SkipWithError(("sign-in answered " + std::to_string(account.getResponse())).c_str());
        return;
    }
    const int port = server.base() + 5;
    UDP udp;
    udp.send(port, message(L"DEVICEGUID", {{L"CSeq", L"1"}, {L"Session-Account", L"again@zandrel.net"}}, key,
                           server.clearKey()));
    ZHTTPHeaders id;
    id.deserialize(udp.receive());
    if (id.get(L"Device-GUID").empty()) {
        state.SkipWithError(("DEVICEGUID answered " + std::to_string(id.getResponse())).c_str());
        return;
    }
    const int window = kRegisterWindow;
    std::int64_t n = 0;
    for (auto _ : state) {
        for (int i = 0; i < window; ++i)
            udp.send(port, message(L"REGISTER", {{L"CSeq", ZToString(++n)}, {L"From", L"again@zandrel.net"},
                                                 {L"Device-GUID", id.get(L"Device-GUID")}, {L"Version", L"764"},
                                                 {L"Route-List", L"local://192.168.1.20:5060"}},
                                   key, server.clearKey()));
        for (int i = 0; i < window; ++i)
            if (const int code = status(udp.receive()); code != 200) {
                state.SkipWithError(("registration answered " + std::to_string(code)).c_str());
                return;
            }
    }
    state.SetItemsProcessed(state.iterations() * window);
}
void BM_SignallingRegister(benchmark::State& state) { signallingRegister(state, Server::get()); }
BENCHMARK(BM_SignallingRegister)->Iterations(kRegisterWindows)->UseRealTime();
// The same against the older service, when there is one.
const bool g_registerBefore = getenv("ZAN_BENCH_BEFORE_SERVER") &&
                              benchmark::RegisterBenchmark("BM_SignallingRegisterBefore",
                                                           [](benchmark::State& state) {
                                                               signallingRegister(state, Server::before());
                                                           })
                                  ->Iterations(kRegisterWindows)
                                  ->UseRealTime();

void BM_MemoryPerRegisteredDevice(benchmark::State& state) {
    Server& server = Server::get();
    if (!server.ok()) {
        state.SkipWithError(server.why());
        return;
    }
    // The accounts crowd0, crowd1, ... and their session keys.
    std::vector<std::wstring> users, keys;
    for (int i = 0; i * kDevicesPerAccount < kDevices; ++i) {
        const std::wstring user = L"crowd" + ZToString(i);
        ZHTTPHeaders account;
        account.deserialize(roundTrip(server, authenticate(user, L"c@example.org")));
        const std::wstring key = account.get(L"Session-Key");
        if (account.getResponse() != 200 || key.empty()) {
            state.SkipWithError(("sign-in answered " + std::to_string(account.getResponse())).c_str());
            return;
        }
        users.push_back(user + L"@zandrel.net");
        keys.push_back(key);
    }
    for (auto _ : state) {
        const long before = residentKB(server.pid());
        int registered = 0;
        int refused = 0;
        for (int i = 0; i < kDevices; ++i) {
            // Each device from a port of its own, as behind the NATs of the Internet.
            UDP udp;
            const std::wstring cseq = ZToString(1000000 + i);
            const std::wstring& user = users[static_cast<std::size_t>(i / kDevicesPerAccount)];
            const std::wstring& key = keys[static_cast<std::size_t>(i / kDevicesPerAccount)];
            udp.send(kBase + 5, message(L"DEVICEGUID", {{L"CSeq", cseq}, {L"Session-Account", user}}, key,
                                        server.clearKey()));
            ZHTTPHeaders id;
            id.deserialize(udp.receive());
            udp.send(kBase + 5, message(L"REGISTER", {{L"CSeq", cseq + L"r"}, {L"From", user},
                                                      {L"Device-GUID", id.get(L"Device-GUID")}, {L"Version", L"764"},
                                                      {L"Route-List", L"local://192.168.1.20:5060, "
                                                                      L"nat://203.0.113.7:40000"}},
                                        key, server.clearKey()));
            if (const int code = status(udp.receive()); code == 200)
                ++registered;
            else
                refused = code;
        }
        const long after = residentKB(server.pid());
        // Devices that were not registered would make the figure a guess.
        if (registered < kDevices) {
            state.SkipWithError(("only " + std::to_string(registered) + " of " + std::to_string(kDevices) +
                                 " devices registered (the last refusal: " + std::to_string(refused) + ")")
                                    .c_str());
            return;
        }
        // Pages the allocator had free already can hold them all: a figure
        // of 0 or less says nothing about what a device costs.
        if (after <= before) {
            state.SkipWithError(("the service's resident memory did not grow with " + std::to_string(registered) +
                                 " devices registered (" + std::to_string(before) + " kB before, " +
                                 std::to_string(after) + " kB after)")
                                    .c_str());
            return;
        }
        state.counters["devices"] = registered;
        state.counters["bytes_per_device"] = (after - before) * 1024.0 / registered;
    }
}
BENCHMARK(BM_MemoryPerRegisteredDevice)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The figures against their references of the same run.
ZAN_BENCH_RATIO("PING vs raw echo, 1 in flight", "BM_SignallingPing/1/real_time/threads:1",
                "BM_RawEchoPing/1/real_time/threads:1");
ZAN_BENCH_RATIO("PING vs raw echo, 32 in flight", "BM_SignallingPing/32/real_time/threads:1",
                "BM_RawEchoPing/32/real_time/threads:1");
ZAN_BENCH_RATIO("PING new vs before, 1 in flight", "BM_SignallingPing/1/real_time/threads:1",
                "BM_SignallingPingBefore/1/real_time/threads:1");
ZAN_BENCH_RATIO("PING new vs before, 32 in flight", "BM_SignallingPing/32/real_time/threads:1",
                "BM_SignallingPingBefore/32/real_time/threads:1");
ZAN_BENCH_RATIO("PING before vs raw echo, 1 in flight", "BM_SignallingPingBefore/1/real_time/threads:1",
                "BM_RawEchoPing/1/real_time/threads:1");
ZAN_BENCH_RATIO("REGISTER new vs before", "BM_SignallingRegister/real_time", "BM_SignallingRegisterBefore/real_time");
ZAN_BENCH_RATIO("sign-in over TLS vs in clear", "BM_SignIn/tls:1/real_time/threads:1",
                "BM_SignIn/tls:0/real_time/threads:1");
ZAN_BENCH_RATIO("sign-in answer over TLS vs in clear", "BM_SignInAnswer/tls:1/real_time",
                "BM_SignInAnswer/tls:0/real_time");

}  // namespace

ZAN_BENCH_MAIN();
