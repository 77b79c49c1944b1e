// The relay host: OPENTURN, SENDUDP out of the allocation, datagrams back as
// 200 frames, and the allocation's end with its connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ZPortable_Text.h"
#include "ZServerTestSupport.h"

using namespace servertest;

namespace {

// Each test gets its own temporary folder and server process, and SetUp signs up "rho" so that
// every OPENTURN in the fixture has a session key. The fields build in declaration order, so dir
// must stay above server, whose initializer calls dir.file.
class Relay : public ::testing::Test {
protected:
    // A failed ASSERT here stops SetUp, and gtest then skips the test body, so no test runs
    // against a server that did not start or an account without a key.
    void SetUp() override {
        ASSERT_TRUE(server.start());
        // Naming an email address makes this authenticate create the account; the returned
        // Session-Key is the one open() and the other tests present.
        key = authenticate(server.port(0), L"rho", L"pw", L"r@example.org").get(L"Session-Key");
        ASSERT_FALSE(key.empty());
    }
    // Opens an allocation on the connection and returns its port (0 on failure).
    int open(TCPClient& c) {
        // The CSeq carries a "(ZDispatchService)" suffix, and the service must echo it unchanged,
        // as the check two lines down expects.
        c.send(request(L"OPENTURN", {{L"CSeq", L"1 (ZDispatchService)"}, {L"Session-Key", key}}));
        ZHTTPHeaders answer;
        if (!c.receive(answer) || answer.getResponse() != 200) return 0;
        EXPECT_EQ(answer.get(L"CSeq"), L"1 (ZDispatchService)");
        const std::string host = ZToUTF8(answer.get(L"Global-Host"));
        if (host.compare(0, 10, "127.0.0.1:") != 0) return 0;
        return std::stoi(host.substr(10));
    }
    // Builds a SENDUDP frame without sending it: Remote-Host names the destination and the
    // datagram is its only content part. It uses no fixture state, so it is static; callers send
    // it or serialize it into raw bytes.
    static ZHTTPHeaders sendUDP(const std::string& to, const std::string& datagram) {
        ZHTTPHeaders h(L"SENDUDP");
        h.set(L"Remote-Host", ZFromUTF8(to));
        h.addContent(datagram);
        return h;
    }
    ZTempDir dir;
    // These tests open and close allocations faster than the service sees
    // the closes: the caps per user and address are not what they test.
    ServerProcess server{dir.file("data"),
                         {"--relay-allocations-per-user", "1000", "--relay-allocations-per-address", "1000"}};
    std::wstring key;
};

}  // namespace

// Both directions go through one allocation: a SENDUDP goes out as a plain datagram, and a
// datagram to the allocation port comes back as a 200 frame.
TEST_F(Relay, OpensAnAllocationAndCarriesDatagramsBothWays) {
    TCPClient c(server.port(7));
    const int allocation = open(c);
    // The test expects the allocation port to fall in the half-open range from server.port(10) to
    // server.port(20).
    ASSERT_GE(allocation, server.port(10));
    ASSERT_LT(allocation, server.port(20));

    UDPClient peer;
    ASSERT_TRUE(c.send(sendUDP(peer.host(), "hello peer")));
    std::string got;
    int from = 0;
    ASSERT_TRUE(peer.receiveRaw(got, from));
    EXPECT_EQ(got, "hello peer");
    // The datagram leaves from the allocation's own port, so the peer sees that port as its source
    // and can answer to it.
    EXPECT_EQ(from, allocation);

    // The explicit length 11 keeps the bytes after the embedded NUL, which checks that binary
    // content survives the frame unchanged in both directions.
    peer.sendRaw(allocation, std::string("back\0to you", 11));
    ZHTTPHeaders frame;
    ASSERT_TRUE(c.receive(frame));
    EXPECT_EQ(frame.get(std::wstring()), L"HTTP/1.1 200 OK");
    EXPECT_EQ(ZToUTF8(frame.get(L"Remote-Host")), peer.host());
    ASSERT_EQ(frame.getContentCount(), 1);
    EXPECT_EQ(frame.getContent(0), std::string("back\0to you", 11));
}

// The outbound direction is sent as one burst and the return direction in small windows; every
// datagram is checked in order against its index.
TEST_F(Relay, CarriesAThousandFullDatagramsEachWayInOrder) {
    TCPClient c(server.port(7));
    const int allocation = open(c);
    ASSERT_NE(allocation, 0);
    UDPClient peer;
    constexpr int kCount = 1000;
    // Each payload is 1400 bytes of a letter that cycles with i, with the first 8 bytes replaced
    // by i zero-padded: 100000000 + 42 is "100000042", and substr(1) gives "00000042". Every
    // payload is therefore distinct and shows its position.
    const auto payload = [](int i) {
        std::string p(1400, static_cast<char>('a' + i % 26));
        p.replace(0, 8, std::to_string(100000000 + i).substr(1));
        return p;
    };
    std::string burst;
    // All 1000 frames go out in a single write, so the relay has to split frames that span its
    // reads.
    for (int i = 0; i < kCount; ++i) burst += sendUDP(peer.host(), payload(i)).serialize();
    ASSERT_TRUE(c.sendRaw(burst));
    for (int i = 0; i < kCount; ++i) {
        std::string got;
        int from = 0;
        ASSERT_TRUE(peer.receiveRaw(got, from)) << i;
        ASSERT_EQ(got, payload(i)) << i;
    }
    // Datagrams back may be dropped by the system like any UDP when sent
    // faster than read, so they go in windows the relay's socket can hold.
    constexpr int kWindow = 25;
    for (int i = 0; i < kCount; ++i) {
        // At i = 0, 25, 50 and so on, the next 25 datagrams are sent, then read back one frame per
        // iteration. For i = 25 that is payloads 25 to 49. Because 1000 is a multiple of 25, the j
        // < kCount bound only matters if the counts change.
        if (i % kWindow == 0)
            for (int j = i; j < i + kWindow && j < kCount; ++j) peer.sendRaw(allocation, payload(j));
        ZHTTPHeaders frame;
        ASSERT_TRUE(c.receive(frame)) << i;
        ASSERT_EQ(frame.getResponse(), 200);
        ASSERT_EQ(ZToUTF8(frame.get(L"Remote-Host")), peer.host());
        ASSERT_EQ(frame.getContent(0), payload(i)) << i;
    }
    // The server log must contain no line with WARNING after the whole exchange; on failure the
    // full log is printed.
    EXPECT_EQ(server.log().find("WARNING"), std::string::npos) << server.log();
}

TEST_F(Relay, RefusesByClosingWhatItDoesNotCarry) {
    // In order: a SENDUDP before any OPENTURN, a request the relay does not take, a response line,
    // a header end followed by trailing bytes, an oversized Content-Length, and 20000 bytes with
    // no header end. Each case is sent on a fresh connection and must end with the peer closing
    // it.
    const std::vector<std::string> cases = {
        sendUDP("127.0.0.1:9", "too early").serialize(),
        request(L"PING", {{L"CSeq", L"1"}}).serialize(),
        "HTTP/1.1 200 OK\r\n\r\n",
        "garbage without an end\r\n\r\nmore",
        "SENDUDP / HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n",
        std::string(20000, 'x'),
    };
    for (const std::string& bytes : cases) {
        TCPClient c(server.port(7));
        // The oversized-length case opens an allocation first, so its close comes from the length
        // and not from a SENDUDP sent too early.
        if (bytes.compare(0, 7, "SENDUDP") == 0 && bytes.find("999999999") != std::string::npos) open(c);
        c.sendRaw(bytes);
        EXPECT_TRUE(c.closedByPeer()) << bytes.substr(0, 40);
    }
    TCPClient opened(server.port(7));
    ASSERT_NE(open(opened), 0);
    // The destinations are the unspecified address, port zero, broadcast, multicast and text that
    // is no address. Each gets its own connection with a working allocation, and sending to it
    // must close that connection.
    for (const char* to : {"0.0.0.0:0", "127.0.0.1:0", "255.255.255.255:9", "239.1.1.1:9", "not-a-host"}) {
        TCPClient c(server.port(7));
        ASSERT_NE(open(c), 0);
        c.send(sendUDP(to, "x"));
        EXPECT_TRUE(c.closedByPeer()) << to;
    }
    // After all these refusals the server process is still alive.
    EXPECT_TRUE(server.running());
}

TEST_F(Relay, FreesTheAllocationAndItsRegistrationsWhenTheConnectionCloses) {
    const int sip = server.port(5);
    ZHTTPHeaders frame;
    int allocation = 0;
    std::wstring device;
    {
        TCPClient c(server.port(7));
        allocation = open(c);
        ASSERT_NE(allocation, 0);
        const ZHTTPHeaders account = authenticate(server.port(0), L"lou", L"pw", L"l@example.org");
        ASSERT_EQ(account.getResponse(), 200);
        const std::wstring key = account.get(L"Session-Key");
        const std::string to = "127.0.0.1:" + std::to_string(sip);
        // A request sent through the relay to the service's own UDP port comes back as a frame,
        // whose content is the service's answer to be parsed again.
        c.send(sendUDP(to, request(L"DEVICEGUID", {{L"CSeq", L"2 (ZDispatchService)"}, {L"Session-Key", key}}).serialize()));
        ASSERT_TRUE(c.receive(frame));
        ZHTTPHeaders inner;
        ASSERT_GT(inner.deserialize(frame.getContent(0)), 0);
        device = inner.get(L"Device-GUID");
        c.send(sendUDP(to, request(L"REGISTER", {{L"CSeq", L"3 (ZDispatchService)"}, {L"From", L"lou@zandrel.net"},
                                                 {L"Device-GUID", device}, {L"Route-List", L"turn://x:1"},
                                                 {L"Session-Key", key}})
                               .serialize()));
        ASSERT_TRUE(c.receive(frame));
        ASSERT_GT(inner.deserialize(frame.getContent(0)), 0);
        ASSERT_EQ(inner.getResponse(), 200);
    }
    UDPClient other;
    const Device inviter = signUpAndRegister(server, other, L"max", L"local://127.0.0.1:1");
    ASSERT_FALSE(inviter.guid.empty());
    const auto invite = [&](const wchar_t* cseq) {
        return other.ask(sip, request(L"INVITE", {{L"CSeq", cseq}, {L"From", inviter.user},
                                                  {L"From-Device-GUID", inviter.guid}, {L"To", L"lou@zandrel.net"}}))
            .getResponse();
    };
    // The close reaches the service at its own pace: wait (bounded) for it.
    int code = 100;
    // An INVITE answer of 100 means lou's registration is still found. The loop retries with fresh
    // CSeqs, up to 200 times, until the service has seen the close; after that 400 is expected.
    for (int i = 0; i < 200 && code == 100; ++i) code = invite(ZToString(100 + i).c_str());
    EXPECT_EQ(code, 400);
    // The port is free again: a new connection may be given it.
    bool reused = false;
    // Each attempt's connection closes at the end of its iteration and frees its port again. Up to
    // 40 tries are made, since the test only requires that some new OPENTURN is eventually given
    // the old port.
    for (int i = 0; i < 40 && !reused; ++i) {
        TCPClient again(server.port(7));
        reused = open(again) == allocation;
    }
    EXPECT_TRUE(reused);
}

TEST_F(Relay, DeliversAnInviteForADeviceSignedInThroughTheRelayOverItsConnection) {
    const std::string sip = "127.0.0.1:" + std::to_string(server.port(5));
    TCPClient c(server.port(7));
    ASSERT_NE(open(c), 0);
    // nell signs up separately; her device identity and registration are obtained through the
    // relay, so her Route-List leads back to this connection.
    const ZHTTPHeaders account = authenticate(server.port(0), L"nell", L"pw", L"n@example.org");
        ASSERT_EQ(account.getResponse(), 200);
        const std::wstring key = account.get(L"Session-Key");
    ZHTTPHeaders frame;
    ZHTTPHeaders inner;
    c.send(sendUDP(sip, request(L"DEVICEGUID", {{L"CSeq", L"1 (ZDispatchService)"}, {L"Session-Key", key}}).serialize()));
    ASSERT_TRUE(c.receive(frame));
    ASSERT_GT(inner.deserialize(frame.getContent(0)), 0);
    const std::wstring device = inner.get(L"Device-GUID");
    c.send(sendUDP(sip, request(L"REGISTER", {{L"CSeq", L"2 (ZDispatchService)"}, {L"From", L"nell@zandrel.net"},
                                              {L"Device-GUID", device}, {L"Route-List", L"turn://127.0.0.1:1"},
                                              {L"Session-Key", key}})
                            .serialize()));
    ASSERT_TRUE(c.receive(frame));
    ASSERT_GT(inner.deserialize(frame.getContent(0)), 0);
    ASSERT_EQ(inner.getResponse(), 200);

    UDPClient other;
    const Device inviter = signUpAndRegister(server, other, L"otto", L"local://127.0.0.1:1");
    ASSERT_FALSE(inviter.guid.empty());
    const ZHTTPHeaders invite = request(L"INVITE", {{L"CSeq", L"5"}, {L"From", inviter.user},
                                                    {L"From-Device-GUID", inviter.guid}, {L"To", L"nell@zandrel.net"}});
    // The inviter gets 100 over plain UDP, and the INVITE itself must then arrive on nell's relay
    // connection as a frame from the service's host, byte for byte.
    EXPECT_EQ(other.ask(server.port(5), invite).getResponse(), 100);
    ASSERT_TRUE(c.receive(frame));
    EXPECT_EQ(ZToUTF8(frame.get(L"Remote-Host")), sip);
    EXPECT_EQ(frame.getContent(0), invite.serialize());
}

// An allocation belongs to the connection whose OPENTURN opened it: a second
// device of the same user, with a key of its own, has no request that uses,
// moves or closes it.
TEST_F(Relay, AnotherDeviceOfTheSameUserNeitherUsesNorClosesAnAllocation) {
    // Signing in to the account SetUp created, without an email address, yields a second session
    // key for the same user.
    const std::wstring otherKey = authenticate(server.port(0), L"rho@zandrel.net", L"pw").get(L"Session-Key");
    ASSERT_FALSE(otherKey.empty());
    ASSERT_NE(otherKey, key);
    TCPClient first(server.port(7));
    const ZHTTPHeaders firstOpen = request(L"OPENTURN", {{L"CSeq", L"1 (ZDispatchService)"}, {L"Session-Key", key}});
    ASSERT_TRUE(first.send(firstOpen));
    ZHTTPHeaders opened;
    ASSERT_TRUE(first.receive(opened));
    ASSERT_EQ(opened.getResponse(), 200);
    const std::string allocation = ZToUTF8(opened.get(L"Global-Host"));
    const int allocationPort = std::stoi(allocation.substr(allocation.rfind(':') + 1));
    UDPClient peer;
    int round = 0;
    // Datagrams still reach the first device through its allocation and
    // leave from it, and nothing else came to it.
    const auto firstStillWorks = [&](const std::string& after) {
        const std::string in = "to the first " + std::to_string(++round);
        peer.sendRaw(allocationPort, in);
        ZHTTPHeaders frame;
        ASSERT_TRUE(first.receive(frame)) << after;
        ASSERT_EQ(frame.getResponse(), 200) << after;
        EXPECT_EQ(ZToUTF8(frame.get(L"Remote-Host")), peer.host()) << after;
        EXPECT_EQ(frame.getContent(0), in) << after;
        const std::string out = "from the first " + std::to_string(round);
        ASSERT_TRUE(first.send(sendUDP(peer.host(), out))) << after;
        std::string got;
        int from = 0;
        ASSERT_TRUE(peer.receiveRaw(got, from)) << after;
        EXPECT_EQ(got, out) << after;
        EXPECT_EQ(from, allocationPort) << after;
    };
    firstStillWorks("opening");

    const std::string closing = request(L"CLOSETURN", {{L"CSeq", L"2 (ZDispatchService)"},
                                                        {L"Global-Host", ZFromUTF8(allocation)},
                                                        {L"Session-Key", otherKey}})
                                    .serialize();
    ZHTTPHeaders borrowing = sendUDP(peer.host(), "borrowed");
    borrowing.set(L"Global-Host", ZFromUTF8(allocation));
    const struct {
        const char* what;
        std::string bytes;
        int answer;
    } kStrangeConnections[] = {
        {"the first device's OPENTURN sent again on another connection", firstOpen.serialize(), 403},
        {"a proven CLOSETURN naming the allocation", closing, 0},
        {"SENDUDP naming the allocation before any OPENTURN", borrowing.serialize(), 0},
    };
    for (const auto& c : kStrangeConnections) {
        TCPClient second(server.port(7));
        ASSERT_TRUE(second.sendRaw(c.bytes)) << c.what;
        if (c.answer) {
            ZHTTPHeaders answer;
            ASSERT_TRUE(second.receive(answer)) << c.what;
            EXPECT_EQ(answer.getResponse(), c.answer) << c.what;
        }
        EXPECT_TRUE(second.closedByPeer()) << c.what;
        firstStillWorks(c.what);
    }

    // The second device's own allocation, and every request it could send on it.
    TCPClient second(server.port(7));
    ASSERT_TRUE(second.send(request(L"OPENTURN", {{L"CSeq", L"3 (ZDispatchService)"}, {L"Session-Key", otherKey}})));
    ZHTTPHeaders own;
    ASSERT_TRUE(second.receive(own));
    ASSERT_EQ(own.getResponse(), 200);
    const std::string secondAllocation = ZToUTF8(own.get(L"Global-Host"));
    EXPECT_NE(secondAllocation, allocation);
    // Naming the first allocation in a second OPENTURN does not move it; the connection keeps the
    // allocation it already has.
    ZHTTPHeaders again = request(L"OPENTURN", {{L"CSeq", L"4 (ZDispatchService)"}, {L"Session-Key", otherKey}});
    again.set(L"Global-Host", ZFromUTF8(allocation));
    ASSERT_TRUE(second.send(again));
    ASSERT_TRUE(second.receive(own));
    EXPECT_EQ(own.getResponse(), 200);
    EXPECT_EQ(ZToUTF8(own.get(L"Global-Host")), secondAllocation) << "its own, whatever it names";
    firstStillWorks("a second OPENTURN naming the allocation");
    ASSERT_TRUE(second.send(sendUDP(peer.host(), "from the second")));
    std::string got;
    int from = 0;
    ASSERT_TRUE(peer.receiveRaw(got, from));
    EXPECT_EQ(got, "from the second");
    EXPECT_EQ("127.0.0.1:" + std::to_string(from), secondAllocation) << "sent from its own allocation";
    firstStillWorks("SENDUDP to the first device's peer");
    // A CLOSETURN with no session key naming the first device's allocation must close only this
    // connection and leave the first allocation working.
    ASSERT_TRUE(second.sendRaw("CLOSETURN / HTTP/1.1\r\nGlobal-Host: " + allocation + "\r\n\r\n"));
    EXPECT_TRUE(second.closedByPeer());
    firstStillWorks("CLOSETURN on the second device's own connection");
}

namespace {

// Sends one UDP datagram with the source address and port given, through a
// raw socket: the way a host elsewhere would forge an allocation's port.
bool sendForged(const std::string& fromAddress, int fromPort, int toPort, const std::string& payload) {
    // With IPPROTO_RAW the caller supplies the IP header, which is what allows any source address.
    // Opening the socket fails without raw-socket privilege, and the function then returns false.
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return false;
    // The packet is a zeroed 20-byte IP header and an 8-byte UDP header, followed by the payload.
    // For a 100-byte payload, tot_len is 128 and the UDP length is 108. The UDP checksum is left
    // at zero, which in IPv4 means none.
    std::string packet(sizeof(iphdr) + sizeof(udphdr), '\0');
    packet += payload;
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
    inet_pton(AF_INET, fromAddress.c_str(), &ip->saddr);
    ip->daddr = htonl(INADDR_LOOPBACK);
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(static_cast<std::uint16_t>(fromPort));
    udp->dest = htons(static_cast<std::uint16_t>(toPort));
    udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The send counts only if every byte was written; a short or failed sendto returns false.
    const bool sent = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                             sizeof(to)) == static_cast<ssize_t>(packet.size());
    ::close(fd);
    return sent;
}

}  // namespace

// Bound to every address, the relay's allocation sockets send from any of
// the machine's own; a datagram from the allocation's port on some other
// address is that other host's, and its budgets are its own.
TEST(RelayOnEveryAddress, ChargesADatagramFromAnAllocationsPortElsewhereToItsRealSender) {
    ZTempDir dir;
    ServerProcess server(dir.file("data"), {"--bind", "0.0.0.0", "--advertise", "127.0.0.1",
                                            "--device-ids-per-address", "1"});
    ASSERT_TRUE(server.start());
    const std::wstring key = authenticate(server.port(0), L"rho", L"pw", L"r@example.org").get(L"Session-Key");
    const std::wstring other = authenticate(server.port(0), L"mal", L"pw", L"m@example.org").get(L"Session-Key");
    ASSERT_FALSE(key.empty());
    ASSERT_FALSE(other.empty());
    TCPClient c(server.port(7));
    c.send(request(L"OPENTURN", {{L"CSeq", L"1"}, {L"Session-Key", key}}));
    ZHTTPHeaders opened;
    ASSERT_TRUE(c.receive(opened));
    ASSERT_EQ(opened.getResponse(), 200);
    const std::string global = ZToUTF8(opened.get(L"Global-Host"));
    const int allocation = std::stoi(global.substr(global.rfind(':') + 1));

    // Another host asks for a device identity from the allocation's port.
    const std::string forged = request(L"DEVICEGUID", {{L"CSeq", L"1"}, {L"Session-Key", other}}).serialize();
    ASSERT_TRUE(sendForged("127.0.0.9", allocation, server.port(5), forged))
        << "sending with a forged source needs CAP_NET_RAW";
    // Read in order: once a PING after it is answered, it was handled.
    UDPClient probe;
    EXPECT_EQ(probe.ask(server.port(5), request(L"PING", {{L"CSeq", L"1"}})).getResponse(), 200);

    // The relayed client's own request still finds its address's budget.
    const std::string sip = "127.0.0.1:" + std::to_string(server.port(5));
    ZHTTPHeaders out(L"SENDUDP");
    out.set(L"Remote-Host", ZFromUTF8(sip));
    out.addContent(request(L"DEVICEGUID", {{L"CSeq", L"2"}, {L"Session-Key", key}}).serialize());
    ASSERT_TRUE(c.send(out));
    // The answer to the forged request reaches the allocation too (it is
    // for the allocation's port on an address of this machine): skip it.
    ZHTTPHeaders inner;
    // At most three frames are read. Each frame's content is parsed into a fresh header set, and
    // the loop stops at the answer with CSeq 2, skipping the answer to the forged request.
    for (int frames = 0; frames < 3 && inner.get(L"CSeq") != L"2"; ++frames) {
        ZHTTPHeaders frame;
        ASSERT_TRUE(c.receive(frame));
        inner = ZHTTPHeaders();
        ASSERT_GT(inner.deserialize(frame.getContent(0)), 0);
    }
    ASSERT_EQ(inner.get(L"CSeq"), L"2");
    EXPECT_EQ(inner.getResponse(), 200) << server.log();
    EXPECT_FALSE(inner.get(L"Device-GUID").empty());
}
