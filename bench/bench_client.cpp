// The zandrel program against a zandrel-server of this run, beside the
// headless peer zanbuddy: start to 'Online' (and the sign-in answer to
// 'Online'), and the resident memory 10 s later, each as a ratio to the peer.
// Starts the programs built beside this one (../client/zandrel,
// ../tests/zanbuddy, ../server/zandrel-server), each in a fresh folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZBenchPrograms.h"

namespace {

const int kBase = getenv("ZAN_PORT_BASE") ? atoi(getenv("ZAN_PORT_BASE")) : 14000 + getpid() % 900 * 20;

using namespace benchprograms;

// Seconds from since until the file holds the text, or -1 after the limit.
double secondsUntil(const std::string& path, const std::string& text, double since, double limit = 30) {
    const double at = waitFor(path, text, limit - (seconds() - since));
    return at < 0 ? -1 : at - since;
}

void BM_ClientBesideThePeer(benchmark::State& state) {
    const std::string build = buildDir();
    const std::string top = std::filesystem::temp_directory_path() / ("zan-bench-client-" + std::to_string(getpid()));
    // The service speaks TLS with a certificate of the run's own, which the
    // client's settings and the peer (through ZAN_TEST_CA_FILE) trust.
    const Service service = startService(top + "/service", kBase, {"--pbkdf2-iterations", "1000"});
    if (!service.ok()) {
        state.SkipWithError(service.why.c_str());
        return;
    }
    const std::string auth = service.auth(), cert = service.caFile;
    setenv("ZAN_TEST_CA_FILE", cert.c_str(), 1);
    int run = 0;
    double clientOnline = 0, peerOnline = 0, answerToOnline = 0, clientRSS = 0, peerRSS = 0;
    for (auto _ : state) {
        ++run;
        std::string name = "u";
        name += std::to_string(run);  // gcc 12 misreads "u" + std::to_string at -O3 (-Wrestrict)
        // The client's account is made first, so both measure a plain sign-in.
        const std::string clientFolder = top + "/client" + name;
        std::filesystem::create_directories(clientFolder);
        std::ofstream(clientFolder + "/settings.ini")
            << "Local_User_GUID: c" << name << "\nLocal_Password: pw\nLocal_Email: c@example.org\n"
            << "AUTHENTICATE_Host: " << auth << "\nTLS_CA_File: " << cert << "\nFirst_Run_Complete: 1\nLog_Filter: c\n";
        // A skin without windows: this measures the sign-in, not the drawing.
        std::ofstream(clientFolder + "/template.xml") << "<skin></skin>\n";
        pid_t client = start(build + "/client/zandrel", {"-norestart", "1", "-silent", "1"}, clientFolder,
                             clientFolder + "/out");
        secondsUntil(clientFolder + "/zandrel.log", "Changing state to 'Online'", seconds());
        stop(client);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));

        double t0 = seconds();
        client = start(build + "/client/zandrel", {"-norestart", "1", "-silent", "1"}, clientFolder,
                       clientFolder + "/out");
        const double answered = secondsUntil(clientFolder + "/zandrel.log", "Request 'AUTHENTICATE' succeeded", t0);
        const double online =
            secondsUntil(clientFolder + "/zandrel.log", "[Connecting...] Changing state to 'Online'", t0);
        const std::string peerFolder = top + "/peer" + name;
        const double t1 = seconds();
        const pid_t peer = start(build + "/tests/zanbuddy",
                                 {"-auth", auth, "-user", "p" + name, "-password", "pw", "-email", "p@example.org",
                                  "-norestart", "1", "-silent", "1"},
                                 peerFolder, peerFolder + "/out");
        const double peerConnected = secondsUntil(peerFolder + "/out", "NOTIFY CONNECTED", t1);
        if (answered < 0 || online < 0 || peerConnected < 0) {
            stop(client);
            stop(peer);
            state.SkipWithError(peerConnected < 0 ? "the peer did not connect" : "the client did not go online");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(quick() ? 2 : 10));
        // A program that ended meanwhile has no memory to read: its 0 is no figure.
        const double clientMB = running(client) ? rssMB(client) : 0, peerMB = running(peer) ? rssMB(peer) : 0;
        stop(client);
        stop(peer);
        if (clientMB <= 0 || peerMB <= 0) {
            state.SkipWithError(clientMB <= 0 ? "the client ended before its memory was read"
                                              : "the peer ended before its memory was read");
            break;
        }
        clientRSS += clientMB;
        peerRSS += peerMB;
        clientOnline += online;
        peerOnline += peerConnected;
        answerToOnline += online - answered;
        state.SetIterationTime(online);
    }
    if (state.error_occurred()) {
        stop(service.pid);
        return;
    }
    if (peerOnline <= 0) {
        state.SkipWithError("the peer's time to connect measured 0");
        stop(service.pid);
        return;
    }
    state.counters["client_start_to_online_s"] = clientOnline / run;
    state.counters["peer_start_to_connected_s"] = peerOnline / run;
    state.counters["online_ratio_to_peer"] = clientOnline / peerOnline;
    state.counters["auth_answer_to_online_s"] = answerToOnline / run;
    state.counters["client_rss_mb"] = clientRSS / run;
    state.counters["peer_rss_mb"] = peerRSS / run;
    state.counters["rss_ratio_to_peer"] = clientRSS / peerRSS;
    stop(service.pid);
    std::error_code ignored;
    std::filesystem::remove_all(top, ignored);
}
BENCHMARK(BM_ClientBesideThePeer)->Iterations(quick() ? 1 : 3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

ZAN_BENCH_MAIN();
