// Sign-ins of existing accounts on a real zandrel-server over loopback, alone
// and while a burst of password guesses runs from eight other loopback
// addresses against the same accounts: the second figure beside the first
// (ratio_to_alone) is what a guessing stranger takes from the owners.
// Starts the program built beside this one (../server/zandrel-server, or
// $ZAN_SERVER) with its data in a fresh folder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ZBenchPrograms.h"
#include "ZHTTPHeaders.h"

namespace {

const int kBase = getenv("ZAN_PORT_BASE") ? atoi(getenv("ZAN_PORT_BASE")) : 14000 + getpid() % 900 * 20;
constexpr int kOwners = 2;

// The service's certificate, which every connection checks.
std::string g_caFile;

// One AUTHENTICATE on its own connection from the loopback address: the status (0 for none).
int authenticate(const std::string& from, const std::wstring& user, const std::wstring& password,
                 const std::wstring& email = L"") {
    ZHTTPHeaders h(L"AUTHENTICATE");
    h.set(L"From", user);
    h.set(L"Password", password);
    h.set(L"Email", email);
    h.set(L"Version", L"764");
    return benchprograms::status(benchprograms::exchange(kBase, h.serialize(), g_caFile, from));
}

std::wstring owner(int i) { return L"owner" + std::to_wstring(i); }

// The one server process of this run, with its owners' accounts made.
class Server {
public:
    static Server& get() {
        static Server server;
        return server;
    }
    bool ok() const { return _service.ok() && _why.empty(); }
    const char* why() const { return _why.c_str(); }
    ~Server() {
        benchprograms::stop(_service.pid);
        std::error_code ignored;
        std::filesystem::remove_all(_service.folder, ignored);
    }

private:
    Server() {
        char folder[] = "/tmp/zanbench.XXXXXX";
        const std::string top = mkdtemp(folder) ? folder : "/tmp/zanbench-" + std::to_string(getpid());
        // The owners sign in from 127.0.0.1 as fast as they are answered,
        // far past what one address may open in new TLS connections a
        // second: that limit is lifted, so that the guessers meet the
        // sign-in throttle alone and the owners' rate is the hashing's.
        _service = benchprograms::startService(top, kBase, {"--tls-accepts-per-address", "0"});
        g_caFile = _service.caFile;
        _why = _service.why;
        for (int i = 0; i < kOwners && _why.empty(); ++i)
            if (const int code = authenticate("127.0.0.1", owner(i), L"the owner's password", L"o@example.org");
                code != 200)
                _why = "an owner's account was not made: AUTHENTICATE answered " + std::to_string(code);
    }
    benchprograms::Service _service;
    std::string _why;
};

// Guessers on 127.0.0.2 to 127.0.0.9, four threads each, sending wrong
// passwords for the owners' accounts as fast as they are answered. With
// $ZAN_GUESSERS_NICE they run at the lowest scheduling priority: on the
// Internet their processors are not the service's.
class GuessBurst {
public:
    GuessBurst() {
        for (int t = 0; t < 32; ++t)
            _threads.emplace_back([this, t] {
                if (getenv("ZAN_GUESSERS_NICE")) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
                const std::string from = "127.0.0." + std::to_string(2 + t % 8);
                for (int n = 0; !_stop.load(); ++n) {
                    authenticate(from, owner(n % kOwners) + L"@zandrel.net", L"guess " + std::to_wstring(n));
                    _sent.fetch_add(1);
                }
            });
    }
    ~GuessBurst() {
        _stop.store(true);
        for (std::thread& t : _threads) t.join();
    }
    long sent() const { return _sent.load(); }

private:
    std::atomic<bool> _stop{false};
    std::atomic<long> _sent{0};
    std::vector<std::thread> _threads;
};

// Sign-ins per second of the owners, each signing in again and again from
// 127.0.0.1 in a thread of its own, over the given time.
double signInRate(double seconds, long& refused) {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> owners;
    for (int i = 0; i < kOwners; ++i)
        owners.emplace_back([&, i] {
            while (std::chrono::steady_clock::now() < end) {
                if (authenticate("127.0.0.1", owner(i) + L"@zandrel.net", L"the owner's password") == 200)
                    done.fetch_add(1);
                else
                    failed.fetch_add(1);
            }
        });
    for (std::thread& t : owners) t.join();
    refused += failed.load();
    return done.load() / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rounds of sign-ins alone and during a burst in turn, so that the load of
// the machine weighs on both alike; the burst's pairs stay throttled from
// one round to the next, as they would under a lasting attack.
void BM_SignInsAloneAndDuringGuessBurst(benchmark::State& state) {
    Server& server = Server::get();
    if (!server.ok()) {
        state.SkipWithError(server.why());
        return;
    }
    for (auto _ : state) {
        double alone = 0;
        double during = 0;
        long refused = 0;
        long guesses = 0;
        const int rounds = benchprograms::quick() ? 1 : 3;
        const double window = benchprograms::quick() ? 1.0 : 4.0;
        double firstRatio = 0;
        for (int round = 0; round < rounds; ++round) {
            const double a = signInRate(window, refused);
            GuessBurst burst;
            const double d = signInRate(window, refused);
            guesses += burst.sent();
            // The first round bears the guesses hashed before the throttle
            // holds; the later ones show a lasting attack.
            if (round == 0) firstRatio = a > 0 ? d / a : 0;
            alone += a;
            during += d;
        }
        if (alone <= 0 || during <= 0) {
            state.SkipWithError(("no owner signed in (refused " + std::to_string(refused) + " times)").c_str());
            break;
        }
        state.counters["ratio_first_round"] = firstRatio;
        state.counters["alone_per_s"] = alone / rounds;
        state.counters["during_burst_per_s"] = during / rounds;
        state.counters["ratio"] = during / alone;
        state.counters["owner_refused"] = static_cast<double>(refused);
        state.counters["guesses"] = static_cast<double>(guesses);
    }
}
BENCHMARK(BM_SignInsAloneAndDuringGuessBurst)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

ZAN_BENCH_MAIN();
