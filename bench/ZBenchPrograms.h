// Helpers of the benches: start one of this build's programs in a folder and
// a process group of its own with its output in a file, wait for a text in a
// file, stop it, and read what the kernel says about it; start the service
// the way scripts/run.sh does and speak to it; and the main of every bench,
// which prints each ratio to its reference and ends the run with a status
// that says whether every bench measured what it names.
//
// Every child a bench starts (start() or startChild()) is listed; the bench's
// exit, SIGINT, SIGTERM and SIGHUP end the process group of each one still
// running, so nothing a bench started outlives it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZHTTPHeaders.h"
#include "ZSessionProof.h"

namespace benchprograms {

// ZAN_BENCH_QUICK=1 (scripts/bench.sh --quick): each bench runs its smallest
// workload once, to show that it works, not how fast.
inline bool quick() {
    const char* q = getenv("ZAN_BENCH_QUICK");
    return q && *q && *q != '0';
}

inline double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The build folder: the bench runs from <build>/bench.
inline std::string buildDir() {
    char self[PATH_MAX] = {0};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    return std::filesystem::path(std::string(self, n > 0 ? n : 0)).parent_path().parent_path().string();
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The children still running: the leaders of their process groups.
namespace children {
constexpr int kMax = 256;
inline std::atomic<pid_t>* list() {
    static std::atomic<pid_t> pids[kMax];
    return pids;
}

inline void forget(pid_t pid) {
    for (int i = 0; i < kMax; ++i) {
        pid_t expected = pid;
        if (list()[i].compare_exchange_strong(expected, 0)) return;
    }
}

inline bool listed(pid_t pid) {
    for (int i = 0; i < kMax; ++i)
        if (list()[i].load() == pid) return true;
    return false;
}

// Ends the group: SIGTERM, up to graceSeconds for its leader to go, then
// SIGKILL for whatever of the group is left. Async-signal-safe.
inline void endGroup(pid_t pid, double graceSeconds) {
    killpg(pid, SIGTERM);
    for (int waited = 0; waited < graceSeconds * 100; ++waited) {
        if (waitpid(pid, nullptr, WNOHANG) != 0) break;
        const timespec tick{0, 10 * 1000 * 1000};
        nanosleep(&tick, nullptr);
    }
    killpg(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

inline void endAll(double graceSeconds) {
    for (int i = 0; i < kMax; ++i)
        if (const pid_t pid = list()[i].exchange(0); pid > 0) endGroup(pid, graceSeconds);
}

inline void onEndSignal(int signal) {
    endAll(2);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Lists a child, the first time also arming the exit and the signals.
inline void keep(pid_t pid) {
    static std::once_flag armed;
    std::call_once(armed, [] {
        atexit([] { endAll(10); });
        struct sigaction action {};
        action.sa_handler = onEndSignal;
        sigemptyset(&action.sa_mask);
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
    });
    for (int i = 0; i < kMax; ++i) {
        pid_t expected = 0;
        if (list()[i].compare_exchange_strong(expected, pid)) return;
    }
}

// In a new child: a group of its own and the signals as a fresh program has them.
inline void becomeChild() {
    setpgid(0, 0);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
}
}  // namespace children

// Runs body in a child process of its own group (listed like a started
// program), which ends when body returns; -1 when it could not fork.
inline pid_t startChild(const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        children::becomeChild();
        body();
        _exit(0);
    }
    if (pid > 0) {
        setpgid(pid, pid);
        children::keep(pid);
    }
    return pid;
}

// Standard input of every program is one pipe the run keeps open.
inline int* inputPipe() {
    static int input[2] = {-1, -1};
    if (input[0] < 0 && pipe2(input, O_CLOEXEC) != 0) input[0] = input[1] = -1;
    return input;
}

// Starts the program in folder with its output in the file out and its
// standard input the given descriptor (the run's shared pipe when -1).
inline pid_t start(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                   const std::string& out, int input = -1) {
    std::filesystem::create_directories(folder);
    if (input < 0) input = inputPipe()[0];
    const pid_t pid = fork();
    if (pid == 0) {
        children::becomeChild();
        if (chdir(folder.c_str()) != 0) _exit(127);
        if (input >= 0) dup2(input, 0);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (pid > 0) {
        setpgid(pid, pid);
        children::keep(pid);
    }
    return pid;
}

// The time (seconds()) at which the file first held the text, looked at
// every millisecond, or -1 after the limit.
inline double waitFor(const std::string& path, const std::string& text, double limit = 30) {
    const double since = seconds();
    while (seconds() - since < limit) {
        const double now = seconds();
        if (readAll(path).find(text) != std::string::npos) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

// Ends a child that start() or startChild() began, with its whole group: a
// SIGTERM and 10 s to go, then SIGKILL. A child no longer listed (already
// stopped, or ended with the run) is left alone.
inline void stop(pid_t pid) {
    if (pid <= 0 || !children::listed(pid)) return;
    children::forget(pid);
    children::endGroup(pid, 10);
}

// Waits up to limit seconds for a started child to end by itself: its exit
// status, or -1 when it had to be stopped.
inline int waitExit(pid_t pid, double limit) {
    const double since = seconds();
    int status = 0;
    while (seconds() - since < limit) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            children::forget(pid);
            killpg(pid, SIGKILL);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop(pid);
    return -1;
}

// Checks done() again and again, giving the processor away between checks,
// until it holds or limit seconds have passed: false when it never held. No
// bench waits for ever for something that may never come.
template <class Done>
bool waitUntil(Done done, double limit = 5) {
    const double deadline = seconds() + limit;
    while (!done()) {
        if (seconds() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Whether a child that start() or startChild() began still runs: one that
// ended is left to be reaped by stop(), so its figures can be told apart
// from a live process's (cpuSeconds and rssMB read 0 for it).
inline bool running(pid_t pid) {
    if (pid <= 0) return false;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

// Processor time all the process's threads have used, in seconds, to the
// nanosecond (the scheduler's own count, not the 10 ms ticks of stat).
inline double cpuSeconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        const std::string schedstat = readAll(task.path().string() + "/schedstat");
        total += atof(schedstat.c_str()) / 1e9;
    }
    return total;
}

inline double rssMB(pid_t pid) {
    std::istringstream status(readAll("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// Minimum, median and maximum of a run's figures.
struct Spread {
    double min = 0, median = 0, max = 0;
};
inline Spread spread(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

// The spread of a run's figures as the counters <name>_min, _med and _max.
inline void reportSpread(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
    const Spread s = spread(values);
    state.counters[name + "_min"] = s.min;
    state.counters[name + "_med"] = s.median;
    state.counters[name + "_max"] = s.max;
}

// The last line of a file: what a program that ended early said last.
inline std::string lastLine(const std::string& path) {
    std::string all = readAll(path);
    while (!all.empty() && (all.back() == '\n' || all.back() == '\r')) all.pop_back();
    const std::size_t at = all.rfind('\n');
    return at == std::string::npos ? all : all.substr(at + 1);
}

// A certificate for 127.0.0.1 and its key, made the way scripts/run.sh makes
// the service's; false when openssl failed.
inline bool makeCertificate(const std::string& cert, const std::string& key) {
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                             "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                             key + "' -out '" + cert + "' 2> /dev/null";
    return system(make.c_str()) == 0;
}

// A zandrel-server of this run (this build's, or $ZAN_SERVER) on loopback.
struct Service {
    pid_t pid = -1;
    int base = 0;
    std::string folder;
    // The certificate clients trust; empty when the service speaks in clear.
    std::string caFile;
    // Why it did not start, for SkipWithError.
    std::string why;
    bool ok() const { return pid > 0; }
    std::string auth() const { return "127.0.0.1:" + std::to_string(base); }
};

// Starts the service as scripts/run.sh does: bound to 127.0.0.1 at base, its
// data in folder/data, its authentication, log and upgrade hosts over TLS
// with a certificate made in folder (or in clear through
// --insecure-plain-http when tls is false), with the options extra beside.
// program, when given, is the zandrel-server to start instead of the run's.
inline Service startService(const std::string& folder, int base, const std::vector<std::string>& extra,
                            bool tls = true, std::string program = std::string()) {
    Service service;
    service.base = base;
    service.folder = folder;
    std::filesystem::create_directories(folder);
    if (program.empty()) {
        const char* env = getenv("ZAN_SERVER");
        program = env ? env : buildDir() + "/server/zandrel-server";
    }
    if (access(program.c_str(), X_OK) != 0) {
        service.why = "zandrel-server did not start: " + program + " is no program this run can start";
        return service;
    }
    std::vector<std::string> args{"--bind", "127.0.0.1", "--port-base", std::to_string(base), "--data",
                                  folder + "/data"};
    if (tls) {
        service.caFile = folder + "/cert.pem";
        if (!makeCertificate(service.caFile, folder + "/key.pem")) {
            service.why = "zandrel-server did not start: openssl could not make its certificate";
            return service;
        }
        args.insert(args.end(), {"--tls-cert", service.caFile, "--tls-key", folder + "/key.pem"});
    } else {
        args.push_back("--insecure-plain-http");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string out = folder + "/server.out";
    service.pid = start(program, args, folder, out);
    if (waitFor(out, "ready", 60) < 0) {
        stop(service.pid);
        service.pid = -1;
        service.why = "zandrel-server did not start: " + lastLine(out);
    }
    return service;
}

inline sockaddr_in loopbackAddress(const std::string& host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

// One request on a connection of its own from the loopback address from to
// port: over TLS checking the certificate against caFile, as the client
// does, or in clear when caFile is empty. The whole answer up to the
// service's close; what came so far once a send or receive waited
// timeoutSeconds.
inline std::string exchange(int port, const std::string& request, const std::string& caFile,
                            const std::string& from = "127.0.0.1", double timeoutSeconds = 30) {
    struct ContextFree {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    static std::mutex contextsLock;
    static std::map<std::string, std::unique_ptr<SSL_CTX, ContextFree>> contexts;
    SSL_CTX* context = nullptr;
    if (!caFile.empty()) {
        std::lock_guard<std::mutex> hold(contextsLock);
        auto& c = contexts[caFile];
        if (!c) {
            c.reset(SSL_CTX_new(TLS_client_method()));
            SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
            SSL_CTX_set_options(c.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
            SSL_CTX_load_verify_locations(c.get(), caFile.c_str(), nullptr);
        }
        context = c.get();
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{static_cast<time_t>(timeoutSeconds),
                  static_cast<suseconds_t>((timeoutSeconds - static_cast<time_t>(timeoutSeconds)) * 1e6)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    const sockaddr_in local = loopbackAddress(from, 0), remote = loopbackAddress("127.0.0.1", port);
    std::string all;
    char chunk[4096];
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0 &&
        connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0) {
        if (context) {
            SSL* ssl = SSL_new(context);
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
                int n;
                while ((n = SSL_read(ssl, chunk, sizeof(chunk))) > 0) all.append(chunk, static_cast<std::size_t>(n));
            }
            SSL_free(ssl);
        } else if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            ssize_t n;
            while ((n = recv(fd, chunk, sizeof(chunk), 0)) > 0) all.append(chunk, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return all;
}

// The status of an answer, 0 for none.
inline int status(const std::string& answer) {
    ZHTTPHeaders h;
    return h.deserialize(answer) > 0 ? h.getResponse() : 0;
}

// Gives a request that acts for a signed-in user the proof of its session:
// every bench request that needs one gets it here and nowhere else. Call it
// last, once every other field is set: the proof covers them, for the
// request's "Session-Account" (or its "From"). With clear the key goes in
// clear instead, for an older service that takes only that.
inline void addSessionKey(ZHTTPHeaders& request, const std::wstring& key, bool clear) {
    if (clear) {
        request.set(L"Session-Key", key);
        return;
    }
    const std::wstring account = request.isSet(L"Session-Account") ? request.get(L"Session-Account") : request.get(L"From");
    ZSessionProofSign(request, account, key, ZSessionProofClock());
}
// The same, in clear when $ZAN_BENCH_CLEAR_KEY is set: for an older $ZAN_SERVER.
inline void addSessionKey(ZHTTPHeaders& request, const std::wstring& key) {
    addSessionKey(request, key, getenv("ZAN_BENCH_CLEAR_KEY") != nullptr);
}

// Ratios a bench prints beside its table: the time of a row against the time
// of its reference row in the same run ("name" as the table shows them).
struct RowRatio {
    std::string label, row, reference;
};
inline std::vector<RowRatio>& rowRatios() {
    static std::vector<RowRatio> list;
    return list;
}
inline bool addRowRatio(const std::string& label, const std::string& row, const std::string& reference) {
    rowRatios().push_back({label, row, reference});
    return true;
}
// Last parts of row names ("memcpy") whose row is the reference of every
// row beside it: "Copy/C4/slot1" against "Copy/C4/memcpy".
inline std::vector<std::string>& siblingReferences() {
    static std::vector<std::string> list;
    return list;
}
inline bool addSiblingReference(const std::string& last) {
    siblingReferences().push_back(last);
    return true;
}
// A row's name without its iteration count, which the quick run changes.
inline std::string rowName(const std::string& name) {
    const std::size_t at = name.find("/iterations:");
    if (at == std::string::npos) return name;
    const std::size_t end = name.find('/', at + 1);
    return name.substr(0, at) + (end == std::string::npos ? "" : name.substr(end));
}

// The display of the run, which also keeps every row's time and notes every
// error or skip: a bench that could not measure fails the run.
class CheckingReporter : public benchmark::BenchmarkReporter {
public:
    explicit CheckingReporter(benchmark::BenchmarkReporter* display) : _display(display) {}
    bool ReportContext(const Context& context) override { return _display->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                ++_failed;
                _errors.push_back(run.benchmark_name() + ": " + run.error_message);
                continue;
            }
            ++_measured;
            if (run.run_type != Run::RT_Iteration) continue;
            _times[rowName(run.benchmark_name())] = run.GetAdjustedRealTime();
            // A spread (reportSpread) is one line: its median, then its ends.
            const auto value = [&run](const std::string& name) { return number(run.counters.at(name).value); };
            for (const auto& [name, counter] : run.counters) {
                if (!isRatio(name)) continue;
                const std::string base = name.size() > 4 ? name.substr(0, name.size() - 4) : std::string();
                const bool spread = !base.empty() && run.counters.count(base + "_min") && run.counters.count(base + "_med") &&
                                    run.counters.count(base + "_max");
                if (!spread)
                    _ratios.push_back(rowName(run.benchmark_name()) + " " + name + " = " + number(counter.value));
                else if (name == base + "_med")
                    _ratios.push_back(rowName(run.benchmark_name()) + " " + base + " = " + value(name) + " (min " +
                                      value(base + "_min") + ", max " + value(base + "_max") + ")");
            }
        }
        _display->ReportRuns(runs);
    }
    void Finalize() override {
        _display->Finalize();
        for (const RowRatio& r : rowRatios()) {
            const auto row = _times.find(r.row), reference = _times.find(r.reference);
            if (row != _times.end() && reference != _times.end() && reference->second > 0)
                _ratios.push_back(r.label + " = " + number(row->second / reference->second) + " (" + r.row + " / " +
                                  r.reference + ")");
        }
        for (const std::string& last : siblingReferences())
            for (const auto& [name, time] : _times) {
                const std::size_t slash = name.rfind('/');
                if (slash == std::string::npos || name.compare(slash + 1, std::string::npos, last) == 0) continue;
                const auto reference = _times.find(name.substr(0, slash + 1) + last);
                if (reference != _times.end() && reference->second > 0)
                    _ratios.push_back(name + " vs " + last + " = " + number(time / reference->second));
            }
        for (const std::string& line : _ratios) std::cout << "ratio: " << line << "\n";
        for (const std::string& line : _errors) std::cout << "error: " << line << "\n";
        if (_measured == 0 && _failed == 0) std::cout << "error: no benchmark ran\n";
        std::cout.flush();
    }
    bool failed() const { return _failed > 0 || _measured == 0; }

private:
    // Counters named "..ratio.." or "..._x" (or their spread, "_x_med") are ratios.
    static bool isRatio(const std::string& name) {
        return name.find("ratio") != std::string::npos || name.find("_x") != std::string::npos;
    }
    static std::string number(double v) {
        char text[32];
        snprintf(text, sizeof(text), "%.3g", v);
        return text;
    }
    benchmark::BenchmarkReporter* _display;
    int _failed = 0, _measured = 0;
    std::map<std::string, double> _times;
    std::vector<std::string> _ratios, _errors;
};

// The main of every bench: runs what the flags select and answers 1 when a
// bench ended with an error (SkipWithError) or nothing ran.
inline int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::unique_ptr<benchmark::BenchmarkReporter> display(benchmark::CreateDefaultDisplayReporter());
    CheckingReporter reporter(display.get());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    children::endAll(10);
    return reporter.failed() ? 1 : 0;
}

}  // namespace benchprograms

#define ZAN_BENCH_MAIN() \
    int main(int argc, char** argv) { return benchprograms::runBenchmarks(argc, argv); }
#define ZAN_BENCH_CONCAT2(a, b) a##b
#define ZAN_BENCH_CONCAT(a, b) ZAN_BENCH_CONCAT2(a, b)
// Prints label = time of row / time of reference after the run (row names
// as the table shows them, without "/iterations:n").
#define ZAN_BENCH_RATIO(label, row, reference) \
    static const bool ZAN_BENCH_CONCAT(zanBenchRatio, __LINE__) = benchprograms::addRowRatio(label, row, reference)
// Prints, after the run, every row against the row beside it whose name ends in last.
#define ZAN_BENCH_RATIOS_TO(last) \
    static const bool ZAN_BENCH_CONCAT(zanBenchSiblings, __LINE__) = benchprograms::addSiblingReference(last)
