// zandrel-probe run as its own process against loopback peers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ZHTTPHeaders.h"
#include "ZPortable.h"
#include "ZTestRelay.h"
#include "ZTestServer.h"
#include "ZTestSupport.h"
#include "ZTestTLS.h"

// The process environment, handed to posix_spawn so the probe runs with the same variables as the
// test.
extern char** environ;

using namespace transporttest;

namespace {

// Result of one probe run: status is the exit code, or -1 when the probe could not be started or
// did not exit normally; out holds its standard output and err its standard error.
struct ProbeRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the probe to its end (killed after the patience) and reaps it.
ProbeRun runProbe(const std::vector<std::string>& args) {
    // ZAN_BUILD_DIR is a build-time macro, so the test runs the probe binary from its own build
    // tree.
    const std::string path = std::string(ZAN_BUILD_DIR) + "/tools/zandrel-probe";
    // The path is argv[0]; the const_cast only satisfies posix_spawn's signature, and the strings
    // stay alive in path and args until the spawn returns.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    // Without a pipe nothing is spawned, and the default ProbeRun with status -1 comes back.
    if (pipe2(out, O_CLOEXEC) != 0) return ProbeRun{};
    // Standard error goes to a temporary file rather than a second pipe, so the child cannot block
    // on a full stderr pipe while the loop below drains only stdout.
    char errPath[] = "/tmp/zanprobeerr.XXXXXX";
    const int err = mkostemp(errPath, O_CLOEXEC);
    // Unlinked at once: the open descriptor stays usable, and the file disappears when it is
    // closed.
    unlink(errPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 does not carry O_CLOEXEC to descriptors 1 and 2, so the child keeps them even though
    // the originals close on exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // If mkostemp failed, the child inherits the test's own stderr and run.err stays empty.
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed, so that the read sees end-of-file once the child
    // exits; otherwise the loop would end only at the deadline.
    close(out[1]);
    ProbeRun run;
    if (spawned != 0) {
        close(out[0]);
        if (err >= 0) close(err);
        return run;
    }
    // Overall patience for the probe, measured against ZTimeNow.
    const std::int64_t deadline = ZTimeNow() + 30000000;
    char buffer[4096];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        // poll waits at most 1000 ms per round, so the deadline is checked regularly; at the
        // deadline or on a poll error the probe is killed, and waitpid below still reaps it.
        if (ZTimeNow() > deadline || poll(&p, 1, 1000) < 0) {
            kill(pid, SIGKILL);
            break;
        }
        // A poll round that timed out goes back to the deadline check.
        if (!p.revents) continue;
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        // Zero means the probe closed its stdout, normally by exiting.
        if (n <= 0) break;
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // Reaps the child after end-of-file or SIGKILL, so no zombie outlives the test.
    waitpid(pid, &status, 0);
    // A probe killed by a signal, including the SIGKILL above, reports -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (err >= 0) {
        char chunk[4096];
        ssize_t n = 0;
        // pread starts at offset 0 because the child's writes moved the shared file offset to the
        // end, where a plain read would find nothing.
        for (off_t at = 0; (n = pread(err, chunk, sizeof(chunk), at)) > 0; at += n)
            run.err.append(chunk, static_cast<std::size_t>(n));
        close(err);
    }
    return run;
}

// Port 0 from the zeroed address lets the kernel pick a free loopback port; errors are not
// checked.
int boundSocket(int type) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    return fd;
}

std::string hostOf(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// True only if the descriptor becomes readable within 10000 ms.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
}

}  // namespace

// The peer reads from the first socket only but answers from both, so the probe must print an
// answer from an address it never sent to.
TEST(ZandrelProbe, SendsADatagramWithItsFieldsAndPrintsEveryAnswerWithItsSender) {
    const int first = boundSocket(SOCK_DGRAM);
    const int second = boundSocket(SOCK_DGRAM);
    ZHTTPHeaders request;
    std::thread server([&] {
        // Giving up lets join return even if the probe never sends.
        if (!readable(first)) return;
        std::string bytes(65536, '\0');
        sockaddr_in from{};
        socklen_t size = sizeof(from);
        const ssize_t n = recvfrom(first, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
        // A failed recvfrom leaves an empty request rather than a negative size.
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        request.deserialize(bytes);
        // Two answers from two sockets, as the STUN hosts give them.
        ZHTTPHeaders answer;
        answer.set(std::wstring(), L"HTTP/1.1 200 OK");
        // The request's CSeq is echoed back, and the expected output below contains it.
        answer.set(L"CSeq", request.get(L"CSeq"));
        answer.set(L"Observed-Host", L"9.8.7.6:5");
        const std::string text = answer.serialize();
        // from and size hold the probe's address, so both answers reach the probe's single socket.
        for (const int fd : {first, second})
            sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&from), size);
    });
    // Fields come as "Name: value" and as "Name=value"; the expectations show that both forms
    // become header fields.
    const ProbeRun run = runProbe({"--answers", "2", hostOf(first), "PING", "Global-Host: 1.2.3.4:5", "Timestamp=42"});
    server.join();
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(request.getMethod(), L"PING");
    EXPECT_EQ(request.get(L"Global-Host"), L"1.2.3.4:5");
    EXPECT_EQ(request.get(L"Timestamp"), L"42");
    // The probe adds this CSeq itself.
    EXPECT_EQ(request.get(L"CSeq"), L"1 (zandrel-probe)");
    for (const int fd : {first, second}) {
        EXPECT_NE(run.out.find("=== answer from " + hostOf(fd) + " ("), std::string::npos) << run.out;
        close(fd);
    }
    // The probe prints the answer with plain newlines, not the CRLF of the wire.
    EXPECT_NE(run.out.find("HTTP/1.1 200 OK\nCSeq: 1 (zandrel-probe)\nObserved-Host: 9.8.7.6:5\n"), std::string::npos)
        << run.out;
}

TEST(ZandrelProbe, SignsInOverTCPAndPrintsTheAnswerWithItsContent) {
    // Through TLS, trusting the CA it is given, and in clear when told so.
    for (const bool secure : {true, false}) {
        const int listener = boundSocket(SOCK_STREAM);
        listen(listener, 1);
        std::string received;
        std::thread server([&] {
            if (!readable(listener)) return;
            const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nSTUN-Host-List: a, b\r\n\r\nhello";
            if (secure) {
                auto tls = zantest::TLSEnd::server(peer, zantest::testCertificate());
                // Reads until the blank line that ends the headers, since the request has no body;
                // a failed TLS setup skips reading and writing.
                while (tls && received.find("\r\n\r\n") == std::string::npos)
                    if (tls->read(received, 10000) <= 0) break;
                if (tls) tls->write(answer, 10000);
            } else {
                char buffer[4096];
                while (received.find("\r\n\r\n") == std::string::npos && readable(peer)) {
                    const ssize_t n = recv(peer, buffer, sizeof(buffer), 0);
                    if (n <= 0) break;
                    received.append(buffer, static_cast<std::size_t>(n));
                }
                // MSG_NOSIGNAL keeps a probe that already left from raising SIGPIPE in the test
                // process.
                send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            close(peer);
        });
        // --ca-file makes the probe trust the test certificate's CA; --plain makes it connect
        // without TLS.
        const std::vector<std::string> mode = secure ? std::vector<std::string>{"--ca-file", zantest::testCertificate().ca}
                                                     : std::vector<std::string>{"--plain"};
        std::vector<std::string> args = mode;
        args.insert(args.end(), {hostOf(listener), "AUTHENTICATE", "From: ann", "Password: secret"});
        const ProbeRun run = runProbe(args);
        server.join();
        close(listener);
        EXPECT_EQ(run.status, 0) << secure << run.out << run.err;
        // rfind at position 0 checks only that the request starts with this line.
        EXPECT_EQ(received.rfind("AUTHENTICATE / HTTP/1.1\r\n", 0), 0u) << received;
        EXPECT_NE(received.find("\r\nFrom: ann\r\nPassword: secret\r\n\r\n"), std::string::npos) << received;
        // After the headers the probe prints each content block with its index and size, then its
        // bytes.
        EXPECT_NE(
            run.out.find("HTTP/1.1 200 OK\nContent-Length: 5\nSTUN-Host-List: a, b\n--- content 0: 5 bytes\nhello\n"),
            std::string::npos)
            << run.out;
    }
}

// Without --ca-file the probe does not trust the test certificate, and it must fail with exit
// status 2 and exactly one stderr line.
TEST(ZandrelProbe, SaysWhyTheSecureConnectionFailed) {
    // A host whose certificate comes from a CA the probe was not given.
    const int listener = boundSocket(SOCK_STREAM);
    listen(listener, 1);
    std::thread server([&] {
        if (!readable(listener)) return;
        const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        auto tls = zantest::TLSEnd::server(peer, zantest::testCertificate());
        // The handshake only presents the certificate for the probe to reject.
        if (tls) tls->handshake(10000);
        close(peer);
    });
    const std::string host = hostOf(listener);
    const ProbeRun run = runProbe({host, "AUTHENTICATE", "From: ann", "Password: secret"});
    server.join();
    close(listener);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "zandrel-probe: no secure connection to " + host +
                           ": certificate not accepted (unable to get local issuer certificate)\n");
}

TEST(ZandrelProbe, SendsThroughARelayAndPrintsTheRelayedAnswer) {
    ZTestRelay relay;
    ZTestUDPEcho echo;
    // The echo returns the bytes it gets, so the printed answer is the probe's own REGISTER
    // request carried back through the relay.
    const ProbeRun run = runProbe({"--relay", ZToUTF8(relay.host()), "--answers", "1", ZToUTF8(echo.host()), "REGISTER",
                              "From: ann@zandrel"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("=== answer from " + ZToUTF8(echo.host()) + " ("), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("REGISTER / HTTP/1.1\nCSeq: 1 (zandrel-probe)\nFrom: ann@zandrel\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(relay.framingErrors(), 0);
}

TEST(ZandrelProbe, ReportsMissingAnswersAndBadArgumentsInItsExitStatus) {
    const int silent = boundSocket(SOCK_DGRAM);
    // --raw sends only the method, so the silent socket gets exactly the nine bytes of HOLEPUNCH;
    // no answer comes, so the status is 2.
    EXPECT_EQ(runProbe({"--wait", "100", hostOf(silent), "HOLEPUNCH", "--raw"}).status, 2);
    std::string datagram(16, '\0');
    // MSG_DONTWAIT: the probe has already exited, so the datagram must already be waiting.
    EXPECT_EQ(recv(silent, datagram.data(), datagram.size(), MSG_DONTWAIT), 9);
    EXPECT_EQ(datagram.substr(0, 9), "HOLEPUNCH");
    close(silent);
    // Exit status 1 covers bad arguments: a field with neither colon nor equals sign, an unknown
    // option, and a missing method.
    EXPECT_EQ(runProbe({"127.0.0.1:9", "PING", "no-colon"}).status, 1);
    EXPECT_EQ(runProbe({"--bogus", "127.0.0.1:9", "PING"}).status, 1);
    EXPECT_EQ(runProbe({"127.0.0.1:9"}).status, 1);
}

TEST(ZandrelProbe, SaysInOnePlainLineWhyNothingCameBack) {
    const int silent = boundSocket(SOCK_DGRAM);
    const int closed = boundSocket(SOCK_STREAM);
    // Bound but never listening, then closed, so nothing accepts connections on this port.
    const std::string refusing = hostOf(closed);
    close(closed);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Each case pairs arguments with the expected exit status and the exact single stderr line.
    const Case cases[] = {
        {{"--wait", "200", hostOf(silent), "PING"}, 2, "zandrel-probe: no answer from " + hostOf(silent) + " in 200 ms\n"},
        {{refusing, "AUTHENTICATE", "From: ann"}, 2,
         "zandrel-probe: " + refusing + " refused the connection or closed it without an answer\n"},
        {{"--wait", "soon", hostOf(silent), "PING"}, 1,
         "zandrel-probe: --wait needs a whole number from 0 to 86400000, not 'soon'\n"},
        {{"--answers", "-1", hostOf(silent), "PING"}, 1,
         "zandrel-probe: --answers needs a whole number from 0 to 86400000, not '-1'\n"},
    };
    for (const Case& c : cases) {
        const ProbeRun run = runProbe(c.args);
        EXPECT_EQ(run.status, c.status) << c.err;
        EXPECT_EQ(run.err, c.err);
    }
    close(silent);
    // The help text must name each listed method and option.
    const std::string help = runProbe({"--help"}).out;
    for (const char* method : {"AUTHENTICATE", "DEVICEGUID", "REGISTER", "SETBUDDYLIST", "OPENTURN", "LOGFILE",
                               "--session-key", "Route-List"})
        EXPECT_NE(help.find(method), std::string::npos) << method;
}

TEST(ZandrelProbe, CreatesAnAccountAtTheServiceAndSignsInWithIt) {
    // Tests that need the real service are skipped when the build lacks it.
    if (!ZTestServer::available()) GTEST_SKIP() << "this build has no zandrel-server";
    ZTempDir folder;
    ZTestServer server(folder.path());
    ASSERT_TRUE(server.start()) << server.log();
    const std::string auth = ZToUTF8(server.host(0));
    const std::string ca = zantest::testCertificate().ca;
    // A new name with an Email field creates the account, and the answer carries its User-GUID.
    const ProbeRun created = runProbe({"--ca-file", ca, auth, "AUTHENTICATE", "From: ann", "Password: pw1", "Email: ann@example.org",
                                       "Version: 764"});
    EXPECT_EQ(created.status, 0) << created.out;
    const std::size_t at = created.out.find("\nUser-GUID: ann@");
    ASSERT_NE(at, std::string::npos) << created.out;
    // "\nUser-GUID: " is 12 characters; with output "\nUser-GUID: ann@x\n" and at on the first
    // newline, the value runs from at+12 up to the next newline, giving "ann@x".
    const std::string guid = created.out.substr(at + 12, created.out.find('\n', at + 1) - at - 12);
    // An existing account signs in with its identifier.
    const ProbeRun signedIn = runProbe({"--ca-file", ca, auth, "AUTHENTICATE", "From: " + guid, "Password: pw1", "Version: 764"});
    EXPECT_NE(signedIn.out.find("HTTP/1.1 200 "), std::string::npos) << signedIn.out;
    // A successful sign-in names the service's host(7) as its TURN-Host.
    EXPECT_NE(signedIn.out.find("\nTURN-Host: " + ZToUTF8(server.host(7)) + "\n"), std::string::npos) << signedIn.out;
    // A wrong password must still get an HTTP answer, just not a 200.
    const ProbeRun refused = runProbe({"--ca-file", ca, auth, "AUTHENTICATE", "From: " + guid, "Password: wrong", "Version: 764"});
    EXPECT_EQ(refused.out.find("HTTP/1.1 200 "), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("HTTP/1.1 "), std::string::npos) << refused.out;
}

TEST(ZandrelProbe, ProvesItsRequestsWithASessionKeyThatItNeverSends) {
    if (!ZTestServer::available()) GTEST_SKIP() << "this build has no zandrel-server";
    ZTempDir folder;
    ZTestServer server(folder.path());
    ASSERT_TRUE(server.start()) << server.log();
    const ProbeRun created = runProbe({"--ca-file", zantest::testCertificate().ca, ZToUTF8(server.host(0)),
                                       "AUTHENTICATE", "From: kai", "Password: pw1", "Email: kai@example.org",
                                       "Version: 764"});
    const std::size_t at = created.out.find("\nSession-Key: ");
    ASSERT_NE(at, std::string::npos) << created.out;
    // "\nSession-Key: " is 14 characters; the 32 characters that follow it are taken as the key.
    const std::string key = created.out.substr(at + 14, 32);
    // The key signs the request through --session-key and --account, and is not sent as a field.
    const ProbeRun identity = runProbe({"--session-key", key, "--account", "kai@zandrel.net", "--answers", "1",
                                        ZToUTF8(server.host(5)), "DEVICEGUID"});
    EXPECT_EQ(identity.status, 0) << identity.out << identity.err;
    EXPECT_NE(identity.out.find("HTTP/1.1 200 "), std::string::npos) << identity.out;
    EXPECT_NE(identity.out.find("\nDevice-GUID: "), std::string::npos) << identity.out;
    const ProbeRun relayed = runProbe({"--session-key", key, "--account", "kai@zandrel.net", "--relay",
                                       ZToUTF8(server.host(7)), "--answers", "1", ZToUTF8(server.host(5)),
                                       "DEVICEGUID"});
    // Through a relay, the probe reports the relay address on stderr.
    EXPECT_NE(relayed.err.find("zandrel-probe: relay address "), std::string::npos) << relayed.err;
    EXPECT_NE(relayed.out.find("\nDevice-GUID: "), std::string::npos) << relayed.out;
    // Sending the key itself as a field is refused with 403.
    const ProbeRun clear = runProbe({"--answers", "1", ZToUTF8(server.host(5)), "DEVICEGUID", "Session-Key: " + key});
    EXPECT_NE(clear.out.find("HTTP/1.1 403 "), std::string::npos) << clear.out;
    // Signing needs an account name, so the probe stops with status 1 before sending.
    const ProbeRun withoutAccount = runProbe({"--session-key", key, ZToUTF8(server.host(5)), "DEVICEGUID"});
    EXPECT_EQ(withoutAccount.status, 1);
    EXPECT_EQ(withoutAccount.err, "zandrel-probe: --session-key needs --account or a From field\n");
}

TEST(ZandrelProbe, GetsTheThreeAnswersOfTheServiceSTUNHostsFromTheirOwnSockets) {
    if (!ZTestServer::available()) GTEST_SKIP() << "this build has no zandrel-server";
    ZTempDir folder;
    ZTestServer server(folder.path());
    ASSERT_TRUE(server.start()) << server.log();
    // The first STUN host gets the request, and the other two, named in Indirect-Host-List, each
    // answer from their own socket.
    const ProbeRun run = runProbe({"--answers", "3", ZToUTF8(server.host(1)), "STUN",
                                   "Indirect-Host-List: " + ZToUTF8(server.host(2)) + ", " + ZToUTF8(server.host(3))});
    EXPECT_EQ(run.status, 0) << run.out;
    for (int host = 1; host <= 3; ++host)
        EXPECT_NE(run.out.find("=== answer from " + ZToUTF8(server.host(host)) + " ("), std::string::npos) << run.out;
    // The answer reports the probe's own loopback address as it was seen.
    EXPECT_NE(run.out.find("Global-Host: 127.0.0.1:"), std::string::npos) << run.out;
}
