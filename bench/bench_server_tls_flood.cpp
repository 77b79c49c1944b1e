// The signalling host's PING answer time while one address floods the
// authentication host with new TLS connections, against the same host calm
// in the same run: the median under the flood should stay within twice the
// calm one (ratio). Starts the program built beside this one
// (../server/zandrel-server, or $ZAN_SERVER) the way scripts/run.sh does,
// with a certificate of its own and the service's own limits on new TLS
// connections per address. $ZAN_FLOOD_THREADS sets how many threads flood
// (4). The same flood against a bare listener of the bench's own, which
// accepts and closes, gives the floor that the machine's kernel and
// scheduler alone put on the PING time (floor_ratio): on a busy virtual
// machine it is well above 1.
//
// With the service's limits the address soon has its new connections closed
// unshaken, so that row mostly measures the limit per address. The second
// row lifts it (--tls-accepts-per-address 0), as many addresses together
// would get past it: every connection of the flood is shaken hands with, and
// only the loop's budget of handshake steps a turn
// (--tls-handshakes-per-turn) stands between them and the PINGs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ZBenchPrograms.h"
#include "ZHTTPHeaders.h"
#include "ZPortable_Text.h"

namespace {

// $ZAN_PORT_BASE, or a base spread by process id below the system's range.
const int kBase = getenv("ZAN_PORT_BASE") ? atoi(getenv("ZAN_PORT_BASE")) : 20000 + getpid() % 600 * 20;
// The quick run (ZAN_BENCH_QUICK) takes one short round.
const int kRounds = benchprograms::quick() ? 1 : 3;
const int kPings = benchprograms::quick() ? 30 : 300;
const auto kSettle = std::chrono::milliseconds(benchprograms::quick() ? 100 : 300);
const int kFloodThreads = getenv("ZAN_FLOOD_THREADS") ? atoi(getenv("ZAN_FLOOD_THREADS")) : 4;

sockaddr_in loopback(int port) { return benchprograms::loopbackAddress("127.0.0.1", port); }

// A service of this run, with one worker and its signalling host at base + 5:
// with the service's own limit on new TLS connections per address at kBase,
// without it at kBase + 10.
class Server {
public:
    static Server& get(bool acceptsLimited) {
        if (acceptsLimited) {
            static Server limited(kBase, {});
            return limited;
        }
        static Server unlimited(kBase + 10, {"--tls-accepts-per-address", "0"});
        return unlimited;
    }
    pid_t pid() const { return _service.pid; }
    int base() const { return _service.base; }
    bool ok() const { return _service.ok(); }
    const char* why() const { return _service.why.c_str(); }
    ~Server() {
        benchprograms::stop(_service.pid);
        std::error_code ignored;
        std::filesystem::remove_all(_service.folder, ignored);
    }

private:
    Server(int base, const std::vector<std::string>& extra) {
        char folder[] = "/tmp/zanflood.XXXXXX";
        const std::string top = mkdtemp(folder) ? folder : "/tmp/zanflood-" + std::to_string(getpid());
        std::vector<std::string> args{"--workers", "1", "--relay-port-count", "5"};
        args.insert(args.end(), extra.begin(), extra.end());
        _service = benchprograms::startService(top, base, args);
    }
    benchprograms::Service _service;
};

// One PING round trip on the signalling host of the service at base in
// milliseconds, or -1 when no answer came within a second.
double ping(int fd, int base, int seq) {
    ZHTTPHeaders h(L"PING");
    h.set(L"CSeq", ZToString(seq));
    const std::string bytes = h.serialize();
    const sockaddr_in to = loopback(base + 5);
    const double sent = benchprograms::seconds();
    if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) return -1;
    const std::string want = "CSeq: " + std::to_string(seq) + "\r\n";
    char buffer[4096];
    for (;;) {
        const int left = static_cast<int>((sent + 1.0 - benchprograms::seconds()) * 1000);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1) return -1;
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)).find(want) != std::string::npos)
            return (benchprograms::seconds() - sent) * 1000;
    }
}

// The PING times of kPings round trips a millisecond apart; empty when one
// got no answer.
std::vector<double> pings(int fd, int base, int& seq) {
    std::vector<double> times;
    for (int i = 0; i < kPings; ++i) {
        const double t = ping(fd, base, ++seq);
        if (t < 0) return {};
        times.push_back(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return times;
}

// A listener of the bench's own that accepts each connection and closes it.
class BareListener {
public:
    BareListener() : _fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a = loopback(0);
        socklen_t size = sizeof(a);
        if (_fd >= 0 && bind(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0 &&
            getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &size) == 0 && listen(_fd, 512) == 0)
            _port = ntohs(a.sin_port);
        _thread = std::thread([this] {
            while (!_stop) {
                pollfd p{_fd, POLLIN, 0};
                if (poll(&p, 1, 100) == 1) {
                    const int c = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) ::close(c);
                }
            }
        });
    }
    ~BareListener() {
        _stop = true;
        _thread.join();
        if (_fd >= 0) ::close(_fd);
    }
    int port() const { return _port; }

private:
    int _fd;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Threads that open TLS connections to a port from one address as fast as
// they can, each to the end of its handshake or its refusal.
class Flood {
public:
    explicit Flood(int port) : _port(port) {
        _context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(_context, SSL_VERIFY_NONE, nullptr);
        for (int i = 0; i < kFloodThreads; ++i) _threads.emplace_back([this] { _run(); });
    }
    ~Flood() {
        _stop = true;
        for (auto& t : _threads) t.join();
        SSL_CTX_free(_context);
    }
    long handshakes() const { return _handshakes; }
    long refused() const { return _refused; }

private:
    void _run() {
        while (!_stop) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            timeval limit{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
            const sockaddr_in a = loopback(_port);
            bool done = false;
            if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) {
                SSL* ssl = SSL_new(_context);
                SSL_set_fd(ssl, fd);
                done = SSL_connect(ssl) == 1;
                SSL_free(ssl);
            }
            ::close(fd);
            ++(done ? _handshakes : _refused);
        }
    }

    int _port;
    SSL_CTX* _context = nullptr;
    std::atomic<bool> _stop{false};
    std::atomic<long> _handshakes{0};
    std::atomic<long> _refused{0};
    std::vector<std::thread> _threads;
};

double median(std::vector<double> v) { return benchprograms::spread(std::move(v)).median; }

void pingDuringFlood(benchmark::State& state, bool acceptsLimited) {
    signal(SIGPIPE, SIG_IGN);
    Server& server = Server::get(acceptsLimited);
    if (!server.ok()) {
        state.SkipWithError(server.why());
        return;
    }
    BareListener bare;
    if (bare.port() == 0) {
        state.SkipWithError("the bare listener could not listen on loopback");
        return;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        state.SkipWithError("no UDP socket for the PINGs");
        return;
    }
    int seq = 0;
    std::vector<double> calm, flooded, ratio, floor, handshakes, refused, cpu;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const std::vector<double> quiet = pings(fd, server.base(), seq);
            std::vector<double> floored;
            {
                Flood flood(bare.port());
                std::this_thread::sleep_for(kSettle);
                floored = pings(fd, server.base(), seq);
            }
            const double cpu0 = benchprograms::cpuSeconds(server.pid());
            const double t0 = benchprograms::seconds();
            std::vector<double> loud;
            long done = 0, turnedAway = 0;
            {
                Flood flood(server.base());
                // Let the flood reach its pace before measuring.
                std::this_thread::sleep_for(kSettle);
                loud = pings(fd, server.base(), seq);
                done = flood.handshakes();
                turnedAway = flood.refused();
            }
            const double elapsed = benchprograms::seconds() - t0;
            if (quiet.empty() || loud.empty() || floored.empty()) {
                state.SkipWithError("a PING got no answer within a second");
                ::close(fd);
                return;
            }
            if (done + turnedAway == 0) {
                state.SkipWithError("the flood opened no connection");
                ::close(fd);
                return;
            }
            calm.push_back(median(quiet));
            flooded.push_back(median(loud));
            ratio.push_back(flooded.back() / calm.back());
            floor.push_back(median(floored) / calm.back());
            handshakes.push_back(done / elapsed);
            refused.push_back(turnedAway / elapsed);
            cpu.push_back((benchprograms::cpuSeconds(server.pid()) - cpu0) / elapsed);
        }
    }
    ::close(fd);
    benchprograms::reportSpread(state, "calm_ms", calm);
    benchprograms::reportSpread(state, "flood_ms", flooded);
    benchprograms::reportSpread(state, "ratio", ratio);
    benchprograms::reportSpread(state, "floor_ratio", floor);
    benchprograms::reportSpread(state, "handshakes_per_s", handshakes);
    benchprograms::reportSpread(state, "refused_per_s", refused);
    benchprograms::reportSpread(state, "server_cpu", cpu);
    // The goal: the median round's flood median within twice the calm one.
    state.counters["goal_2x_met"] = benchprograms::spread(ratio).median <= 2.0 ? 1 : 0;
}

void BM_PingDuringOneAddressTLSFlood(benchmark::State& state) { pingDuringFlood(state, true); }
BENCHMARK(BM_PingDuringOneAddressTLSFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same flood with the limit per address lifted: the handshake budget's own row.
void BM_PingDuringOneAddressTLSFloodAcceptsUnlimited(benchmark::State& state) { pingDuringFlood(state, false); }
BENCHMARK(BM_PingDuringOneAddressTLSFloodAcceptsUnlimited)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

ZAN_BENCH_MAIN()
