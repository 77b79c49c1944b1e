// The authentication, log and upgrade hosts behind TLS: the certificate the
// program needs to start them, what a client that does not speak TLS gets,
// how long a client stalling in the handshake may hold its place, and how
// many handshake steps the loop takes before it reads its other sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "ZServerConnection.h"
#include "ZServerLoop.h"
#include "ZServerTLS.h"
#include "ZServerTestSupport.h"
#include "ZTestTLS.h"

using namespace servertest;

namespace {

// A connection that bypasses the test support's TLS: the bytes go as given.
int rawConnection(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes or the time runs out; closed
// tells which.
std::string drain(int fd, int timeoutMs, bool& closed) {
    std::string all;
    closed = false;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, timeoutMs) == 1) {
        char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
}

const char kSignUp[] = "AUTHENTICATE / HTTP/1.1\r\nFrom: tess\r\nPassword: pw\r\nEmail: t@example.org\r\n\r\n";

}  // namespace

TEST(ServerTLS, StartsTheThreeHostsOnlyWithAUsableCertificateOrWhenToldToSpeakInClear) {
    ZTempDir dir;
    zantest::TLSFiles other;
    ASSERT_TRUE(zantest::makeCertificate(dir.file("other"), zantest::CertificateSpec(), other));
    const zantest::TLSFiles& files = zantest::testCertificate();
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {{"--tls-key", ""}, "need --tls-cert and --tls-key (--insecure-plain-http serves them in clear)"},
        {{"--tls-cert", files.cert}, "--tls-cert and --tls-key go together"},
        {{"--tls-cert", dir.file("missing.pem"), "--tls-key", files.key}, "cannot use the certificate"},
        {{"--tls-cert", files.cert, "--tls-key", other.key}, "cannot use the key '" + other.key + "': key values mismatch"},
        {{"--tls-cert", files.cert, "--tls-key", files.cert}, "cannot use the key"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--data", dir.file("d" + std::to_string(n++)), "--port-base", "31400"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string output;
        EXPECT_EQ(runServerProgram(args, output), 1) << c.said;
        EXPECT_EQ(output.rfind("zandrel-server: ", 0), 0u) << output;
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
    }

    // In clear only when asked, with a warning in the log, and the plain
    // exchange works as it did.
    ServerProcess plain(dir.file("plain"), {"--insecure-plain-http"});
    ASSERT_TRUE(plain.start());
    EXPECT_NE(plain.log().find("WARNING The authentication, log and upgrade hosts speak in clear"), std::string::npos);
    const int fd = rawConnection(plain.port(0));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, kSignUp, sizeof(kSignUp) - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(kSignUp) - 1));
    bool closed = false;
    const std::string answer = drain(fd, kPatienceMs, closed);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
}

TEST(ServerTLS, APlainClientIsRefusedAndEachHostSpeaksTLSWithTheCertificate) {
    ZTempDir dir;
    ServerProcess server(dir.file("data"));
    ASSERT_TRUE(server.start());
    EXPECT_NE(server.log().find("ACTIVITY: authentication, log and upgrade hosts speak TLS"), std::string::npos);
    for (int offset : {0, 8, 9}) {
        // The request in clear is no handshake: the connection closes with no answer.
        const int fd = rawConnection(server.port(offset));
        ASSERT_GE(fd, 0);
        send(fd, kSignUp, sizeof(kSignUp) - 1, MSG_NOSIGNAL);
        bool closed = false;
        const std::string answer = drain(fd, kPatienceMs, closed);
        ::close(fd);
        EXPECT_TRUE(closed) << offset;
        EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos) << offset << ": " << answer;
        // Through TLS the host answers.
        TCPClient secure(server.port(offset));
        ASSERT_TRUE(secure.sendRaw(offset == 9 ? std::string("GET /none HTTP/1.1\r\n\r\n") : std::string(kSignUp)));
        ZHTTPHeaders reply;
        EXPECT_TRUE(secure.receive(reply, 15000)) << offset;
        EXPECT_GT(reply.getResponse(), 0) << offset;
    }
    EXPECT_NE(server.log().find("refused: TLS handshake failed"), std::string::npos) << server.log();
    // The relay is no TLS host: its framing is untouched.
    TCPClient relay(server.port(7));
    ASSERT_TRUE(relay.send(request(L"OPENTURN")));
    ZHTTPHeaders opened;
    EXPECT_TRUE(relay.receive(opened));
    EXPECT_EQ(opened.getResponse(), 403) << "answered in clear: without a session key the relay refuses";
}

TEST(ServerTLS, AClientStallingInTheHandshakeHoldsItsPlaceOnlyForTheRequestTimeOut) {
    ZTempDir dir;
    ServerProcess server(dir.file("data"), {"--max-connections-per-peer", "1"});
    ASSERT_TRUE(server.start());
    // The first bytes of a ClientHello record header, then nothing.
    const int fd = rawConnection(server.port(0));
    ASSERT_GE(fd, 0);
    const char partial[] = {0x16, 0x03, 0x01};
    send(fd, partial, sizeof(partial), MSG_NOSIGNAL);
    // Its one place is taken meanwhile: a second connection is turned away.
    {
        TCPClient second(server.port(0));
        EXPECT_TRUE(second.closedByPeer(kPatienceMs));
    }
    bool closed = false;
    drain(fd, 25000, closed);
    ::close(fd);
    EXPECT_TRUE(closed);
    // Refused by the request's own time-out (the idle one, or the one for a whole request).
    EXPECT_NE(server.log().find("refused: "), std::string::npos) << server.log();
    // And the place is free again.
    EXPECT_EQ(authenticate(server.port(0), L"tess", L"pw", L"t@example.org").getResponse(), 200);
}

TEST(ServerTLS, OneAddressGetsABurstOfNewTLSConnectionsThenAFewASecondAndOthersStillGetIn) {
    ZTempDir dir;
    ServerProcess server(dir.file("data"), {"--tls-accept-burst", "3", "--tls-accepts-per-address", "1"});
    ASSERT_TRUE(server.start());
    auto answered = [&server](const std::string& from) {
        TCPClient c(server.port(9), from);
        ZHTTPHeaders reply;
        return c.sendRaw("GET /none HTTP/1.1\r\nHost: x\r\n\r\n") && c.receive(reply) && reply.getResponse() == 404;
    };
    int served = 0;
    const auto since = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i) served += answered("127.0.0.1") ? 1 : 0;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    // The burst of three, and one more for each second that passed meanwhile.
    EXPECT_GE(served, 3);
    EXPECT_LE(served, 3 + static_cast<int>(std::ceil(elapsed))) << elapsed << " s";
    EXPECT_NE(server.log().find("Too many new TLS connections from one address"), std::string::npos);
    // The budget is the address's own.
    EXPECT_TRUE(answered("127.0.0.2"));
}

namespace {

// Handshakes the server side of the connections began (their ClientHello read).
int g_handshakesBegun = 0;

void countHandshakes(const SSL*, int where, int) {
    if (where & SSL_CB_HANDSHAKE_START) ++g_handshakesBegun;
}

class QuietOwner : public IZServerConnectionOwner {
public:
    void onMessage(ZServerConnection&, ZHTTPHeaders&) override {}
    void onClosed(ZServerConnection&) override {}
};

// A descriptor the loop watches, calling fn when it is readable.
class Readable : public IZServerHandler {
public:
    explicit Readable(std::function<void()> fn) : _fn(std::move(fn)) {}
    void onEvents(std::uint32_t) override { _fn(); }

private:
    std::function<void()> _fn;
};

}  // namespace

// Many clients whose ClientHellos are all waiting at once (from as many
// addresses, each under its own limit of new connections) and who then
// stall: the loop takes only its budget of handshake steps each turn and
// reads a datagram waiting beside them in the first, as the UDP hosts are
// read, rather than after every handshake.
TEST(ServerTLS, TheLoopTakesAtMostItsBudgetOfHandshakeStepsATurnAndReadsTheOtherSocketsBetween) {
    constexpr int kClients = 12, kBudget = 2;
    ZServerTLS tls;
    std::string error;
    ASSERT_TRUE(tls.load(zantest::testCertificate().cert, zantest::testCertificate().key, error)) << error;
    SSL_CTX_set_info_callback(tls.context(), countHandshakes);
    g_handshakesBegun = 0;
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(clientContext, nullptr);
    SSL_CTX_set_verify(clientContext, SSL_VERIFY_NONE, nullptr);

    ZServerLoop loop;
    loop.setHandshakesPerTurn(kBudget);
    QuietOwner owner;
    ZServerConnectionLimits limits;
    limits.idleTimeout = 0;
    std::vector<std::unique_ptr<ZServerConnection>> connections;
    std::vector<int> clientFds;
    std::vector<SSL*> clients;
    for (int i = 0; i < kClients; ++i) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        clientFds.push_back(pair[1]);
        const std::string peer = "127.0.0." + std::to_string(i + 1) + ":40000";
        connections.push_back(std::make_unique<ZServerConnection>(loop, pair[0], peer, owner, limits, L"test"));
        ASSERT_TRUE(connections.back()->useTLS(tls.context()));
        ASSERT_TRUE(connections.back()->start());
        // The ClientHello goes; the client then waits for an answer it never reads.
        SSL* client = SSL_new(clientContext);
        SSL_set_fd(client, pair[1]);
        ASSERT_EQ(SSL_get_error(client, SSL_connect(client)), SSL_ERROR_WANT_READ);
        clients.push_back(client);
    }
    // The datagram, sent after every ClientHello.
    int datagram[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, datagram), 0);
    int begunWhenRead = -1, turnRead = -1, turn = 0;
    Readable udp([&] {
        char byte;
        if (recv(datagram[0], &byte, 1, 0) == 1) {
            begunWhenRead = g_handshakesBegun;
            turnRead = turn;
        }
    });
    ASSERT_TRUE(loop.watch(datagram[0], &udp, EPOLLIN));
    ASSERT_EQ(send(datagram[1], "P", 1, 0), 1);

    // Posted calls run once the events of a turn are done: each notes the
    // handshakes the turn began and asks for the next turn, until every
    // handshake has begun (or far more turns than that should take).
    std::vector<int> begunPerTurn;
    int before = 0;
    std::function<void()> endOfTurn = [&] {
        begunPerTurn.push_back(g_handshakesBegun - before);
        before = g_handshakesBegun;
        ++turn;
        if (g_handshakesBegun >= kClients || turn > 10 * kClients)
            loop.requestStop();
        else
            loop.post(endOfTurn);
    };
    loop.post(endOfTurn);
    ASSERT_TRUE(loop.run());

    EXPECT_EQ(g_handshakesBegun, kClients);
    for (std::size_t i = 0; i < begunPerTurn.size(); ++i) EXPECT_LE(begunPerTurn[i], kBudget) << "turn " << i;
    EXPECT_GE(begunPerTurn.size(), static_cast<std::size_t>(kClients / kBudget));
    EXPECT_EQ(turnRead, 0);
    EXPECT_LE(begunWhenRead, kBudget);

    loop.unwatch(datagram[0], &udp);
    ::close(datagram[0]);
    ::close(datagram[1]);
    connections.clear();
    for (SSL* client : clients) SSL_free(client);
    for (int fd : clientFds) ::close(fd);
    SSL_CTX_free(clientContext);
}
