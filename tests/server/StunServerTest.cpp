// The STUN hosts, driven through the real process from 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <vector>

#include "ZPortable_Text.h"
#include "ZServerTestSupport.h"

using namespace servertest;

namespace {

// Each test gets a fresh temporary data folder and its own server; members are built in
// declaration order, so dir exists before server takes dir.file("data"), and a failed start ends
// the test in SetUp.
class StunServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    ZTempDir dir;
    ServerProcess server{dir.file("data")};
    UDPClient client;
};

// Milliseconds on the monotonic clock, so measured waits are not disturbed by wall-clock changes;
// 3 s and 250000000 ns give 3250.
std::int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

TEST_F(StunServer, AnswersTheProbeThreeTimesFromTheThreeListedSocketsWithItsCSeq) {
    // Host 1 is asked to have hosts 2 and 3 answer as well, each named by loopback address and
    // port.
    const std::wstring indirect = L"127.0.0.1:" + ZToString(server.port(2)) + L", 127.0.0.1:" + ZToString(server.port(3));
    client.send(server.port(1), request(L"STUN", {{L"CSeq", L"7 (ZDispatchService)"}, {L"Indirect-Host-List", indirect}}));
    std::set<int> senders;
    for (int i = 0; i < 3; ++i) {
        ZHTTPHeaders answer;
        int from = 0;
        ASSERT_TRUE(client.receive(answer, from)) << "answer " << i;
        EXPECT_EQ(answer.getResponse(), 200);
        EXPECT_EQ(answer.get(L"CSeq"), L"7 (ZDispatchService)");
        EXPECT_FALSE(answer.isSet(L"CSeq-Group"));
        if (from == server.port(1)) {
            EXPECT_EQ(ZToUTF8(answer.get(L"Global-Host")), client.host());
        }
        senders.insert(from);
    }
    // Three inserts giving a three-element set means each listed port answered exactly once.
    EXPECT_EQ(senders, (std::set<int>{server.port(1), server.port(2), server.port(3)}));
}

TEST_F(StunServer, AnswersEveryResendOfTheProbe) {
    // The same message with the same CSeq is sent each round, and every round must still draw
    // three datagrams; the failure text names the round and answer that was missing.
    for (int round = 0; round < 3; ++round) {
        client.send(server.port(1), request(L"STUN", {{L"CSeq", L"9 (ZDispatchService)"}}));
        for (int i = 0; i < 3; ++i) {
            ZHTTPHeaders answer;
            int from = 0;
            ASSERT_TRUE(client.receive(answer, from)) << "round " << round << " answer " << i;
        }
    }
}

TEST_F(StunServer, IgnoresTheBareHolePunchDatagram) {
    client.sendRaw(server.port(2), "HOLEPUNCH");
    client.send(server.port(4), request(L"STUN", {{L"CSeq", L"1"}}));
    ZHTTPHeaders answer;
    int from = 0;
    ASSERT_TRUE(client.receive(answer, from));
    // The first thing back is host 4's answer: the hole punch drew none.
    EXPECT_EQ(from, server.port(4));
    // A quiet 300 ms after host 4's answer shows that no late reply to the hole punch follows.
    EXPECT_FALSE(client.receive(answer, from, 300));
}

TEST_F(StunServer, AnswersARefreshTestAfterItsDelay) {
    const std::int64_t sent = nowMs();
    // The bounds read Delay as microseconds: 2000000 gives about 2000 ms, with 100 ms of early
    // slack and generous late slack; the 8000 ms wait lets a late answer fail the bounds instead
    // of timing out.
    client.send(server.port(4), request(L"STUN", {{L"CSeq", L"12 (ZDispatchService)"}, {L"Delay", L"2000000"}}));
    ZHTTPHeaders answer;
    int from = 0;
    ASSERT_TRUE(client.receive(answer, from, 8000));
    const std::int64_t waited = nowMs() - sent;
    EXPECT_GE(waited, 1900);
    EXPECT_LE(waited, 6000);
    EXPECT_EQ(from, server.port(4));
    EXPECT_EQ(answer.getResponse(), 200);
    EXPECT_EQ(answer.get(L"CSeq"), L"12 (ZDispatchService)");
}

// One answer within 5 s and none in the next second means the second copy did not start a second
// timer.
TEST_F(StunServer, KeepsOneTimerForARefreshTestThatIsSentTwice) {
    const auto test = request(L"STUN", {{L"CSeq", L"13 (ZDispatchService)"}, {L"Delay", L"300000"}});
    client.send(server.port(4), test);
    client.send(server.port(4), test);
    ZHTTPHeaders answer;
    int from = 0;
    ASSERT_TRUE(client.receive(answer, from, 5000));
    EXPECT_FALSE(client.receive(answer, from, 1000));
}

// The requested Delay is far longer than the 8000 ms wait, so an answer between 450 and 5000 ms
// shows the --max-delay of 500000 (about 500 ms) was applied.
TEST(StunServerDelayCap, AnswersARefreshTestNoLaterThanTheServersLongestDelay) {
    ZTempDir dir;
    ServerProcess server(dir.file("data"), {"--max-delay", "500000"});
    ASSERT_TRUE(server.start());
    UDPClient client;
    const std::int64_t sent = nowMs();
    client.send(server.port(4), request(L"STUN", {{L"CSeq", L"1"}, {L"Delay", L"900000000000"}}));
    ZHTTPHeaders answer;
    int from = 0;
    ASSERT_TRUE(client.receive(answer, from, 8000));
    const std::int64_t waited = nowMs() - sent;
    EXPECT_GE(waited, 450);
    EXPECT_LE(waited, 5000);
    EXPECT_EQ(answer.getResponse(), 200);
}

namespace {

// A UDP socket on one loopback address of the test's choosing, standing for
// a source elsewhere on the internet.
class SourceAt {
public:
    // sin_port is left zero, so the kernel picks the port; several instances on one address are
    // distinct sources differing only by port.
    explicit SourceAt(const std::string& address) : _fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        bind(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    }
    ~SourceAt() { ::close(_fd); }
    SourceAt(const SourceAt&) = delete;
    SourceAt& operator=(const SourceAt&) = delete;
    void send(int port, const ZHTTPHeaders& message) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        const std::string bytes = message.serialize();
        sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    // Whether a datagram arrives within the time.
    bool answered(int timeoutMs) const {
        // poll returns 1 only when the single descriptor is readable; 0 on timeout and -1 on error
        // both count as no answer, and the datagram's content is discarded.
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        char buffer[2048];
        return recv(_fd, buffer, sizeof(buffer), 0) > 0;
    }

private:
    int _fd;
};

// For example, cseq 3 gives the CSeq "3 (ZDispatchService)".
ZHTTPHeaders refreshTest(int cseq, const wchar_t* delay) {
    return request(L"STUN", {{L"CSeq", ZToString(cseq) + L" (ZDispatchService)"}, {L"Delay", delay}});
}

}  // namespace

TEST_F(StunServer, HoldsAtMostFourRefreshTestsForOneAddressWhateverItsPorts) {
    std::vector<std::unique_ptr<SourceAt>> ports;
    for (int i = 0; i < 8; ++i) {
        ports.push_back(std::make_unique<SourceAt>("127.0.0.1"));
        ports.back()->send(server.port(4), refreshTest(i, L"300000"));
    }
    int answered = 0;
    // Until four answers are counted, each source may wait 5000 ms; after that the remaining
    // sources get only 600 ms, which keeps the test short and is still longer than the 300000
    // Delay.
    for (auto& p : ports) answered += p->answered(answered < 4 ? 5000 : 600) ? 1 : 0;
    EXPECT_EQ(answered, 4);
    EXPECT_NE(server.log().find("Too many NAT refresh tests pending"), std::string::npos);
}

TEST(StunServerShare, SourcesHoldingEveryPlaceForTheLongestDelayCannotKeepANewSourcesTestOut) {
    ZTempDir dir;
    ServerProcess server(dir.file("data"), {"--nat-tests", "16"});
    ASSERT_TRUE(server.start());
    // Four addresses take all sixteen places with tests due in ten minutes.
    std::vector<std::unique_ptr<SourceAt>> forged;
    for (int a = 2; a <= 5; ++a) {
        forged.push_back(std::make_unique<SourceAt>("127.0.0.2" + std::to_string(a)));
        for (int i = 0; i < 4; ++i) forged.back()->send(server.port(4), refreshTest(i, L"600000000"));
    }
    // The probes are read in order: a plain answer from host 4 after them
    // shows they were all taken.
    UDPClient probe;
    ZHTTPHeaders answer;
    int from = 0;
    probe.send(server.port(4), request(L"STUN", {{L"CSeq", L"1"}}));
    ASSERT_TRUE(probe.receive(answer, from));
    // A fifth address's one test still gets its answer on time.
    SourceAt real("127.0.0.30");
    // A 200000 Delay must be answered within 5 s and the log must show no refusal, so the new
    // address is neither turned away nor held behind the ten-minute tests.
    real.send(server.port(4), refreshTest(7, L"200000"));
    EXPECT_TRUE(real.answered(5000));
    EXPECT_EQ(server.log().find("Too many NAT refresh tests pending"), std::string::npos) << server.log();
}
