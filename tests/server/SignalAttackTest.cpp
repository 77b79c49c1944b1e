// The datagram roles against hostile peers on loopback: device identities,
// forged sources and the service used as a reflector. Each test runs the
// attack against the real program with its caps set small, and shows what a
// correct client still gets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>

#include "ZPortable_Text.h"
#include "ZServerStore.h"
#include "ZServerTestSupport.h"
#include "ZSessionProof.h"

using namespace servertest;

namespace {

// Every datagram that reaches the client until none has come for a while.
int drain(const UDPClient& client, int quietMs = 400) {
    // Each datagram's bytes and source are overwritten and dropped; only the count matters to the
    // callers.
    std::string bytes;
    int from = 0;
    int count = 0;
    while (client.receiveRaw(bytes, from, quietMs)) ++count;
    return count;
}

ZHTTPHeaders signIn(const ServerProcess& server, const wchar_t* name) {
    return authenticate(server.port(0), name, L"secret", std::wstring(name) + L"@example.org");
}

// Returns the response code, or 0 when no answer could be read, so a connection closed without an
// answer shows as 0 rather than as a refusal code.
int openTurn(TCPClient& c, const std::wstring& key, const wchar_t* cseq = L"1 (ZDispatchService)") {
    std::map<std::wstring, std::wstring> fields = {{L"CSeq", cseq}};
    // An empty key leaves the header out entirely, which is how the keyless cases send no
    // Session-Key at all.
    if (!key.empty()) fields[L"Session-Key"] = key;
    c.send(request(L"OPENTURN", fields));
    ZHTTPHeaders answer;
    return c.receive(answer) ? answer.getResponse() : 0;
}

}  // namespace

TEST(SignalUnderAttack, ARegisteredDeviceIsMarkedSoTheSweepOfUnusedIdentitiesKeepsIt) {
    ZTempDir dir;
    ServerProcess server(dir.file("data"));
    ASSERT_TRUE(server.start());
    UDPClient client;
    const Device d = signUpAndRegister(server, client, L"ria", L"local://127.0.0.1:1");
    ASSERT_FALSE(d.guid.empty());
    // The service must exit with status 0 before the test opens its database, so the store below
    // reads what the process left rather than sharing the file with it.
    ASSERT_EQ(server.stop(), 0);
    // The sweep as it runs two hours later, on the database the service left.
    ZServerStore store;
    std::string error;
    ASSERT_TRUE(store.open(server.dataFolder() + "/zandrel.db", error)) << error;
    // later stands two hours past the store's clock, and the cutoff passed is one hour before
    // that; the registered device must still not be counted among unregistered ones, so 0 is
    // expected.
    const std::int64_t later = ZServerStore::clock() + 7200;
    EXPECT_EQ(store.expireUnregisteredDevices(later - 3600), 0);
    std::string owner;
    // The identity still maps to the user it was issued for.
    EXPECT_TRUE(store.findDevice(ZToUTF8(d.guid), owner));
    EXPECT_EQ(owner, ZToUTF8(d.user));
    // Unused for longer than its lifetime, it goes.
    EXPECT_EQ(store.expireUnusedDevices(later + 180 * 86400), 1);
    EXPECT_FALSE(store.findDevice(ZToUTF8(d.guid), owner));
}

TEST(SignalUnderAttack, CountsNewDeviceIdentitiesByTheKeysUserAndByAddressWhateverThePort) {
    ZTempDir dir;
    // With the per-address cap at 20, the two users below share 20 identities from 127.0.0.1.
    ServerProcess server(dir.file("data"), {"--device-ids-per-address", "20"});
    ASSERT_TRUE(server.start());
    const std::wstring mallory = signIn(server, L"mal").get(L"Session-Key");
    const std::wstring other = signIn(server, L"oda").get(L"Session-Key");
    ASSERT_FALSE(mallory.empty());
    ASSERT_FALSE(other.empty());
    // One key from 40 ports, each port once.
    const auto ask = [&](const std::wstring& key, int count) {
        int issued = 0;
        for (int i = 0; i < count; ++i) {
            // A fresh socket per request gives each DEVICEGUID its own source port, so a cap
            // counted per port would let every one through.
            UDPClient port;
            const ZHTTPHeaders answer = port.ask(
                server.port(5), request(L"DEVICEGUID", {{L"CSeq", ZToString(i) + L" (ZDispatchService)"},
                                                        {L"Session-Key", key}}));
            if (answer.getResponse() == 200) {
                ++issued;
            } else {
                // Any refusal must be 503; another code would mean a failure other than the cap.
                EXPECT_EQ(answer.getResponse(), 503) << answer.getDebugText();
            }
        }
        return issued;
    };
    const int taken = ask(mallory, 40);
    RecordProperty("identities_for_one_key_from_40_ports", taken);
    // One user's key gets 16 of the 40, so 24 requests are refused with 503.
    EXPECT_EQ(taken, 16);
    // Another user still gets what the address has left (20 in all).
    EXPECT_EQ(ask(other, 10), 4);
    // A client behind the relay counts for its own address, not the relay's.
    const std::wstring relayed = signIn(server, L"tia").get(L"Session-Key");
    TCPClient relay(server.port(7), "127.0.0.2");
    ASSERT_EQ(openTurn(relay, relayed), 200);
    ZHTTPHeaders send(L"SENDUDP");
    send.set(L"Remote-Host", L"127.0.0.1:" + ZToString(server.port(5)));
    // The DEVICEGUID travels as the content of the SENDUDP frame; the answer comes back framed the
    // same way, as the single content of a frame read from the relay.
    send.addContent(request(L"DEVICEGUID", {{L"CSeq", L"1"}, {L"Session-Key", relayed}}).serialize());
    ASSERT_TRUE(relay.send(send));
    ZHTTPHeaders frame;
    ZHTTPHeaders inner;
    ASSERT_TRUE(relay.receive(frame));
    ASSERT_EQ(frame.getContentCount(), 1);
    ASSERT_GT(inner.deserialize(frame.getContent(0)), 0);
    EXPECT_EQ(inner.getResponse(), 200);
    EXPECT_TRUE(server.running());
}

TEST(SignalUnderAttack, SignsInNoMoreDevicesOfOneUserThanTheCapAtOnce) {
    ZTempDir dir;
    // With a cap of 3, the fourth device below is the first one refused.
    ServerProcess server(dir.file("data"), {"--max-devices-per-user", "3"});
    ASSERT_TRUE(server.start());
    // Each device signs in with a key of its own, as clients do.
    std::vector<std::wstring> keys;
    std::vector<std::unique_ptr<UDPClient>> sockets;
    std::vector<std::wstring> devices;
    const auto reg = [&](std::size_t i, const wchar_t* cseq) {
        // Each call passes its own CSeq, so a second REGISTER from the same socket is a new
        // request rather than identical bytes, which would be answered as a resend.
        return sockets[i]
            ->ask(server.port(5), request(L"REGISTER", {{L"CSeq", cseq}, {L"From", L"pia@zandrel.net"},
                                                        {L"Device-GUID", devices[i]}, {L"Version", L"764"},
                                                        {L"Route-List", L"local://127.0.0.1:1"},
                                                        {L"Session-Key", keys[i]}}))
            .getResponse();
    };
    for (int i = 0; i < 4; ++i) {
        // The first sign-in uses the short name and later ones the full address of the same user;
        // each returns a key of its own.
        keys.push_back(signIn(server, i == 0 ? L"pia" : L"pia@zandrel.net").get(L"Session-Key"));
        ASSERT_FALSE(keys.back().empty());
        sockets.push_back(std::make_unique<UDPClient>());
        // Every device gets its identity through its own socket and key before any REGISTER, so
        // all four exist when the cap is tested.
        devices.push_back(sockets.back()
                              ->ask(server.port(5), request(L"DEVICEGUID", {{L"CSeq", L"1"}, {L"Session-Key", keys.back()}}))
                              .get(L"Device-GUID"));
        ASSERT_FALSE(devices.back().empty());
    }
    EXPECT_EQ(reg(0, L"2"), 200);
    EXPECT_EQ(reg(1, L"2"), 200);
    EXPECT_EQ(reg(2, L"2"), 200);
    // Three devices are signed in, so the fourth is refused with 403.
    EXPECT_EQ(reg(3, L"2"), 403);
    // A device already in stays in when it registers again.
    EXPECT_EQ(reg(0, L"3"), 200);
    // One signed out makes room.
    EXPECT_EQ(sockets[1]
                  ->ask(server.port(5), request(L"UNREGISTER", {{L"CSeq", L"4"}, {L"From", L"pia@zandrel.net"},
                                                                {L"Device-GUID", devices[1]}, {L"Session-Key", keys[1]}}))
                  .getResponse(),
              200);
    // With two devices in, the fourth now fits under the cap of 3.
    EXPECT_EQ(reg(3, L"5"), 200);
    // The refusal of the fourth device is logged with the count.
    EXPECT_NE(server.log().find("already has 3 devices signed in"), std::string::npos);
}

TEST(SignalUnderAttack, RequestsThatSpeakForAUserNeedItsSessionKeyEvenFromItsOwnAddress) {
    ZTempDir dir;
    ServerProcess server(dir.file("data"));
    ASSERT_TRUE(server.start());
    UDPClient victimSide;
    const Device victim = signUpAndRegister(server, victimSide, L"vic", L"local://127.0.0.1:1");
    ASSERT_FALSE(victim.guid.empty());
    const std::wstring strangerKey = signIn(server, L"mal").get(L"Session-Key");
    ASSERT_FALSE(strangerKey.empty());
    // The base carries every field any of the methods below reads, so each forged request lacks
    // only a valid key.
    const std::map<std::wstring, std::wstring> base = {{L"From", victim.user},
                                                       {L"Buddy-List", L"mal@zandrel.net"},
                                                       {L"Buddy-GUID", L"mal@zandrel.net"},
                                                       {L"Email", L"v@example.org"},
                                                       {L"Text", L"forged"},
                                                       {L"Device-GUID", victim.guid}};
    int cseq = 100;
    // cseq grows on every call so no forged request is taken for a resend of an earlier one.
    const auto ask = [&](const wchar_t* method, const std::wstring& key) {
        std::map<std::wstring, std::wstring> fields = base;
        fields[L"CSeq"] = ZToString(cseq++);
        if (!key.empty()) fields[L"Session-Key"] = key;
        // Sent from the victim's own address, as a forger of its source would.
        return victimSide.ask(server.port(5), request(method, fields)).getResponse();
    };
    int accepted = 0;
    // Five methods times three keys make 15 forged requests, each expected to be refused with 403.
    for (const wchar_t* method : {L"GETBUDDYLIST", L"SETBUDDYLIST", L"ADDBUDDY", L"BUGREPORT", L"UNREGISTER"}) {
        // The keys tried are none, a real key of another signed-in user, and a made-up one.
        for (const std::wstring& key : {std::wstring(), strangerKey, std::wstring(32, L'0')}) {
            const int code = ask(method, key);
            EXPECT_EQ(code, 403) << ZToUTF8(method) << " with key '" << ZToUTF8(key) << "'";
            if (code == 200) ++accepted;
        }
    }
    // accepted counts any 200 among the 15 and is recorded with the test result.
    RecordProperty("forged_requests_accepted", accepted);
    // The owner with its key: every request works, and nothing forged stuck.
    const auto owned = [&](const wchar_t* method) {
        std::map<std::wstring, std::wstring> fields = {{L"From", victim.user}, {L"CSeq", ZToString(cseq++)},
                                                       {L"Session-Key", victim.key}};
        return victimSide.ask(server.port(5), request(method, fields));
    };
    const ZHTTPHeaders list = owned(L"GETBUDDYLIST");
    EXPECT_EQ(list.getResponse(), 200);
    // An empty list shows neither the forged SETBUDDYLIST nor the forged ADDBUDDY stored anything.
    EXPECT_EQ(list.get(L"Buddy-List"), L"");
    // The counter used 100 to 114 for the forgeries and 115 for the read above, so the fixed CSeq
    // 200 matches no earlier datagram.
    std::map<std::wstring, std::wstring> set = {{L"From", victim.user}, {L"CSeq", L"200"},
                                                {L"Session-Key", victim.key}, {L"Buddy-List", L"pal@zandrel.net"}};
    EXPECT_EQ(victimSide.ask(server.port(5), request(L"SETBUDDYLIST", set)).getResponse(), 200);
    EXPECT_EQ(owned(L"GETBUDDYLIST").get(L"Buddy-List"), L"pal@zandrel.net");
    std::map<std::wstring, std::wstring> bye = {{L"From", victim.user}, {L"CSeq", L"201"},
                                                {L"Session-Key", victim.key}, {L"Device-GUID", victim.guid}};
    // The owner's own UNREGISTER of its own device succeeds.
    EXPECT_EQ(victimSide.ask(server.port(5), request(L"UNREGISTER", bye)).getResponse(), 200);
    // Signing off ends the key, so the same key is now refused even for a read.
    EXPECT_EQ(owned(L"GETBUDDYLIST").getResponse(), 403);
}

TEST(SignalUnderAttack, StunAnswersToOneAddressHaveABudgetOverTheFourHosts) {
    ZTempDir dir;
    // The budget is 10 answers per address.
    ServerProcess server(dir.file("data"), {"--stun-answers-per-address", "10"});
    ASSERT_TRUE(server.start());
    // The probe of a client finding its NAT: all three answers.
    UDPClient client;
    // A single probe is answered three times, all counted by drain.
    client.send(server.port(1), request(L"STUN", {{L"CSeq", L"1 (ZDispatchService)"}}));
    EXPECT_EQ(drain(client), 3);
    // 100 probes of 28 bytes from four ports of one address, for a forged
    // source: at most the burst of 20 answers (less the 3 above) and what a
    // second adds to it.
    std::vector<std::unique_ptr<UDPClient>> ports;
    // Four sockets on one address; the budget counts the address, so spreading probes over ports
    // gains nothing.
    for (int i = 0; i < 4; ++i) ports.push_back(std::make_unique<UDPClient>());
    const auto start = std::chrono::steady_clock::now();
    // i % 4 spreads the probes over the four sockets, and every seventh (i = 0, 7, …, 98, 15 in
    // all) goes to port(4) instead of port(1), so the budget is shared across hosts; the raw probe
    // carries no CSeq.
    for (int i = 0; i < 100; ++i) ports[i % 4]->sendRaw(server.port(1 + (i % 7 == 0 ? 3 : 0)), "STUN / HTTP/1.1\r\n\r\n");
    int answers = 0;
    for (const auto& p : ports) answers += drain(*p);
    // The elapsed time covers sending and draining, which bounds how far the budget could refill
    // during the run.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("stun_answers_to_100_probes", answers);
    // The bound grows by 10 per second of run time; a run of 1.5 s allows 17 + 15 + 3 = 35 answers
    // to the 100 probes.
    EXPECT_LE(answers, 17 + static_cast<int>(10 * seconds) + 3) << "in " << seconds << " s";
    // At least 15 must be answered, so a budget that stopped answering too early also fails.
    EXPECT_GE(answers, 15);
    // The log names the address whose budget ran out.
    EXPECT_NE(server.log().find("STUN answer budget of (127.0.0.1) spent"), std::string::npos);
}

TEST(SignalUnderAttack, ForwardsOnlyTheBudgetOfInviteDatagramsOfOneSendingUser) {
    ZTempDir dir;
    // Four devices per user leave room for the buddy's two; the forwarding budget per sending user
    // is set to 2.
    ServerProcess server(dir.file("data"), {"--invite-forwards-per-user", "2", "--max-devices-per-user", "4"});
    ASSERT_TRUE(server.start());
    UDPClient inviterSocket;
    UDPClient targets[2];
    const Device inviter = signUpAndRegister(server, inviterSocket, L"ivo", L"local://127.0.0.1:1");
    const Device first = signUpAndRegister(server, targets[0], L"tam", L"local://127.0.0.1:2");
    ASSERT_FALSE(inviter.guid.empty());
    ASSERT_FALSE(first.guid.empty());
    // The buddy's second device.
    const std::wstring second = targets[1]
                                    .ask(server.port(5), request(L"DEVICEGUID", {{L"CSeq", L"1"},
                                                                                 {L"Session-Key", first.key}}))
                                    .get(L"Device-GUID");
    ASSERT_EQ(targets[1]
                  .ask(server.port(5), request(L"REGISTER", {{L"CSeq", L"2"}, {L"From", first.user},
                                                             {L"Device-GUID", second}, {L"Version", L"764"},
                                                             {L"Route-List", L"local://127.0.0.1:3"},
                                                             {L"Session-Key", first.key}}))
                  .getResponse(),
              200);
    const auto start = std::chrono::steady_clock::now();
    int trying = 0, refused = 0;
    // 20 INVITEs in quick succession; each is answered 100 when forwarded or 429 when over budget.
    for (int i = 0; i < 20; ++i) {
        const int code = inviterSocket
                             .ask(server.port(5), request(L"INVITE", {{L"CSeq", ZToString(i + 10)},
                                                                      {L"From", inviter.user},
                                                                      {L"From-Device-GUID", inviter.guid},
                                                                      {L"To", first.user}}))
                             .getResponse();
        if (code == 100) ++trying;
        if (code == 429) ++refused;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Each forwarded INVITE reaches both of the buddy's devices, so the total is twice the number
    // answered 100.
    const int forwarded = drain(targets[0]) + drain(targets[1]);
    RecordProperty("datagrams_forwarded_for_20_invites", forwarded);
    // A burst of five seconds' worth (10 datagrams) and 2 a second after it.
    EXPECT_LE(forwarded, 10 + static_cast<int>(2 * seconds) + 2) << "in " << seconds << " s";
    // At least 10 datagrams means at least five invites were forwarded.
    EXPECT_GE(forwarded, 10);
    EXPECT_EQ(forwarded, 2 * trying);
    // Every INVITE got one of the two answers and nothing else.
    EXPECT_EQ(trying + refused, 20);
}

TEST(SignalUnderAttack, RelayAllocationsNeedASessionKeyAndHaveCapsPerUserAndPerAddress) {
    ZTempDir dir;
    ServerProcess server(dir.file("data"),
                         {"--relay-allocations-per-user", "2", "--relay-allocations-per-address", "3"});
    ASSERT_TRUE(server.start());
    const std::wstring ann = signIn(server, L"ann").get(L"Session-Key");
    const std::wstring bob = signIn(server, L"bob").get(L"Session-Key");
    const std::wstring cid = signIn(server, L"cid").get(L"Session-Key");
    ASSERT_FALSE(ann.empty());
    ASSERT_FALSE(bob.empty());
    ASSERT_FALSE(cid.empty());
    // Each connection stays in held, refused ones too, so open allocations keep counting against
    // the caps until their connection is dropped.
    std::vector<std::unique_ptr<TCPClient>> held;
    const auto open = [&](const std::wstring& key, const std::string& from) {
        held.push_back(std::make_unique<TCPClient>(server.port(7), from));
        return openTurn(*held.back(), key);
    };
    // Each case names the attempt, its key, its source address and the code expected.
    struct Case {
        const wchar_t* who;
        std::wstring key;
        std::string from;
        int code;
    };
    const Case cases[] = {
        {L"nobody", L"", "127.0.0.1", 403},
        {L"made-up key", std::wstring(32, L'a'), "127.0.0.1", 403},
        {L"ann 1", ann, "127.0.0.1", 200},
        {L"ann 2", ann, "127.0.0.2", 200},
        {L"ann 3 (user cap)", ann, "127.0.0.3", 429},
        {L"bob 1", bob, "127.0.0.1", 200},
        {L"cid 1", cid, "127.0.0.1", 200},
        {L"cid 2 (address cap)", cid, "127.0.0.1", 429},
        {L"cid 2 from elsewhere", cid, "127.0.0.4", 200},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(open(c.key, c.from), c.code) << ZToUTF8(c.who);
        // A refused OPENTURN is answered, then the connection closes.
        if (c.code != 200) {
            EXPECT_TRUE(held.back()->closedByPeer()) << ZToUTF8(c.who);
        }
    }
    // Closing one gives its place back (once the service has seen it close).
    held[2].reset();
    bool reopened = false;
    // The service sees the close on its own schedule, so the probe retries up to 100 times 20 ms
    // apart, about two seconds in all.
    for (int i = 0; i < 100 && !reopened; ++i) {
        TCPClient probe(server.port(7), "127.0.0.4");
        reopened = openTurn(probe, ann) == 200;
        if (!reopened) usleep(20000);
    }
    EXPECT_TRUE(reopened);
    // The earlier refusals are logged.
    EXPECT_NE(server.log().find("Relay refused OPENTURN"), std::string::npos);
}

TEST(SignalUnderAttack, RelaySendsNothingToPrivateAddressesButKeepsTheConnection) {
    ZTempDir dir;
    // The test support lets private targets through for the tests on
    // loopback; this server takes the default back.
    ServerProcess server(dir.file("data"), {"--relay-private-targets", "0"});
    ASSERT_TRUE(server.start());
    const std::wstring key = signIn(server, L"ann").get(L"Session-Key");
    TCPClient relay(server.port(7));
    ASSERT_EQ(openTurn(relay, key), 200);
    UDPClient listener;
    // Wraps a datagram in a SENDUDP frame addressed to the given host and port.
    const auto sendUDP = [&](const std::string& to, const std::string& datagram) {
        ZHTTPHeaders h(L"SENDUDP");
        h.set(L"Remote-Host", ZFromUTF8(to));
        h.addContent(datagram);
        return relay.send(h);
    };
    // The listener sits on loopback, a private address once private targets are refused.
    ASSERT_TRUE(sendUDP(listener.host(), request(L"PING", {{L"CSeq", L"1"}}).serialize()));
    ZHTTPHeaders frame;
    ASSERT_TRUE(relay.receive(frame));
    // The refusal comes back as a 403 frame naming the target and carrying no datagram, while the
    // relay connection stays open.
    EXPECT_EQ(frame.getResponse(), 403);
    EXPECT_EQ(ZToUTF8(frame.get(L"Remote-Host")), listener.host());
    EXPECT_FALSE(frame.hasContent());
    // The service's own signalling host stays reachable through the relay,
    // and the datagram refused before it never left.
    ASSERT_TRUE(sendUDP("127.0.0.1:" + std::to_string(server.port(5)),
                        request(L"PING", {{L"CSeq", L"2"}, {L"Global-Host", L"127.0.0.1:9"}}).serialize()));
    ASSERT_TRUE(relay.receive(frame));
    // The pong comes back as the frame's content.
    ASSERT_EQ(frame.getResponse(), 200);
    ASSERT_TRUE(frame.hasContent());
    ZHTTPHeaders pong;
    ASSERT_GT(pong.deserialize(frame.getContent(0)), 0);
    // CSeq 2 ties the answer to this PING, not to the refused datagram.
    EXPECT_EQ(pong.get(L"CSeq"), L"2");
    std::string bytes;
    int from = 0;
    // The listener hears nothing within the wait, so the refused datagram was dropped.
    EXPECT_FALSE(listener.receiveRaw(bytes, from, 200));
    EXPECT_NE(server.log().find("to the private address (" + listener.host() + ")"), std::string::npos);
}

TEST(SignalUnderAttack, ClosesARelayAllocationWhoseClientSendsNothingForTheIdleTime) {
    ZTempDir dir;
    // An idle timeout of 1 makes the close happen within the test.
    ServerProcess server(dir.file("data"), {"--relay-idle-timeout", "1"});
    ASSERT_TRUE(server.start());
    const std::wstring key = signIn(server, L"ann").get(L"Session-Key");
    TCPClient idle(server.port(7));
    ASSERT_EQ(openTurn(idle, key), 200);
    // Nothing is sent after OPENTURN; the wait allowed is far longer than the idle time, so timing
    // jitter does not fail the test.
    EXPECT_TRUE(idle.closedByPeer(10000));
    EXPECT_NE(server.log().find("relay allocation idle"), std::string::npos) << server.log();
}

// What was the key in clear is a proof now: overheard, it is good for
// nothing but the datagram it came in, from where it came.
TEST(SignalUnderAttack, TakesAProofOnceFromItsSourceWithinTheWindowAndNeverAKeyInClear) {
    ZTempDir dir;
    ServerProcess server(dir.file("data"));
    ASSERT_TRUE(server.start());
    const ZHTTPHeaders account = signIn(server, L"vera");
    const std::wstring user = account.get(L"User-GUID");
    const std::wstring key = account.get(L"Session-Key");
    ASSERT_FALSE(key.empty());
    const std::int64_t serviceTime = account.calc64(L"Service-Time");
    // Service-Time is read as 64-bit and must lie within 60e6 of the local proof clock, the same
    // span as minute below.
    EXPECT_NEAR(static_cast<double>(serviceTime - ZSessionProofClock()), 0.0, 60e6) << "the sign-in tells its clock";
    UDPClient victim;
    UDPClient eavesdropper;
    // Signs a DEVICEGUID with the account, key and a given clock value, so the request carries a
    // proof in place of the key.
    const auto identity = [&](const wchar_t* cseq, std::int64_t time) {
        ZHTTPHeaders r(L"DEVICEGUID");
        r.set(L"CSeq", cseq);
        ZSessionProofSign(r, user, key, time);
        return r;
    };

    // The same request carrying the raw key instead of a proof.
    ZHTTPHeaders clear(L"DEVICEGUID");
    clear.set(L"CSeq", L"1");
    clear.set(L"Session-Key", key);
    EXPECT_EQ(victim.ask(server.port(5), clear).getResponse(), 403) << "no fallback to the key in clear";

    // Signed with the current time; these exact headers are sent three times below.
    const ZHTTPHeaders taken = identity(L"2", ZSessionProofClock());
    const ZHTTPHeaders first = victim.ask(server.port(5), taken);
    ASSERT_EQ(first.getResponse(), 200);
    // The same request again from the same socket is taken as the client's own resend and gets the
    // same identity back.
    const ZHTTPHeaders resent = victim.ask(server.port(5), taken);
    EXPECT_EQ(resent.getResponse(), 200) << "the client's own resend";
    EXPECT_EQ(resent.get(L"Device-GUID"), first.get(L"Device-GUID"));
    // The identical request from another socket is a replay and gets neither 200 nor a
    // Device-GUID.
    const ZHTTPHeaders replayed = eavesdropper.ask(server.port(5), taken);
    EXPECT_EQ(replayed.getResponse(), 403);
    EXPECT_EQ(replayed.getResponseReason(), L"Replayed request");
    EXPECT_FALSE(replayed.isSet(L"Device-GUID"));

    // CSeq is changed after signing, so the proof no longer matches the request.
    ZHTTPHeaders altered = identity(L"3", ZSessionProofClock());
    altered.set(L"CSeq", L"4");
    EXPECT_EQ(eavesdropper.ask(server.port(5), altered).getResponse(), 403);

    // minute is 60 × 1,000,000 clock units, the span also used as the tolerance above.
    const std::int64_t minute = 60LL * 1000000;
    // One minute early and one minute late both fall outside the accepted window.
    for (const std::int64_t off : {-minute, minute}) {
        const ZHTTPHeaders stale = victim.ask(server.port(5), identity(off < 0 ? L"5" : L"6", ZSessionProofClock() + off));
        EXPECT_EQ(stale.getResponse(), 403);
        EXPECT_EQ(stale.getResponseReason(), L"Stale time");
        // Each refusal carries the service's clock, so a client can correct its own time.
        EXPECT_NEAR(static_cast<double>(stale.calc64(L"Service-Time") - ZSessionProofClock()), 0.0, 60e6);
    }
    // Keys are still revoked by later sign-ins: the seventeenth replaces the first.
    for (int i = 0; i < 16; ++i) ASSERT_FALSE(signIn(server, L"vera@zandrel.net").get(L"Session-Key").empty());
    // The first key has been replaced, so even a fresh proof made with it is refused.
    EXPECT_EQ(victim.ask(server.port(5), identity(L"7", ZSessionProofClock())).getResponse(), 403);
}

// A stranger writes the time stamp: one too large for 64 bits, beside a
// made-up proof for a real account, is a bad proof at every host that takes
// proofs, and the service goes on serving.
TEST(SignalUnderAttack, AProofTimeBeyondSixtyFourBitsIsRefusedAtEveryHostAndTheServiceGoesOn) {
    ZTempDir dir;
    ServerProcess server(dir.file("data"));
    ASSERT_TRUE(server.start());
    const std::wstring user = signIn(server, L"tim").get(L"User-GUID");
    ASSERT_FALSE(user.empty());
    // The forged request names a real account with a 19-digit time, above the largest signed
    // 64-bit value 9223372036854775807, and a made-up proof.
    const auto forged = [&](const wchar_t* method) {
        ZHTTPHeaders r(method);
        r.set(L"CSeq", L"1 (ZDispatchService)");
        r.set(L"From", user);
        r.set(kZSessionAccountHeader, user);
        r.set(kZSessionTimeHeader, L"9999999999999999999");
        r.set(kZSessionProofHeader, std::wstring(64, L'a'));
        return r;
    };
    UDPClient stranger;
    // Checks that the process is alive and still answers a PING on the signalling port.
    const auto stillServing = [&] {
        return server.running() &&
               stranger.ask(server.port(5), request(L"PING", {{L"CSeq", L"2"}, {L"Global-Host", L"127.0.0.1:9"}}))
                       .getResponse() == 200;
    };

    const ZHTTPHeaders identity = stranger.ask(server.port(5), forged(L"DEVICEGUID"));
    EXPECT_EQ(identity.getResponse(), 403);
    // The bad proof counts as no session key at all.
    EXPECT_EQ(identity.getResponseReason(), L"Session key required");
    ASSERT_TRUE(stillServing()) << "after DEVICEGUID";

    TCPClient relay(server.port(7));
    // The same forged headers as a relay OPENTURN: answered 403, then the connection closes.
    ASSERT_TRUE(relay.send(forged(L"OPENTURN")));
    ZHTTPHeaders open;
    ASSERT_TRUE(relay.receive(open));
    EXPECT_EQ(open.getResponse(), 403);
    EXPECT_TRUE(relay.closedByPeer());
    ASSERT_TRUE(stillServing()) << "after OPENTURN";

    // Unproven, the upload is the address's; it is stored all the same.
    TCPClient logHost(server.port(8));
    ZHTTPHeaders upload = forged(L"LOGFILE");
    // From names a device of the user.
    upload.set(L"From", user + L"@d1");
    upload.set(L"Filename", L"a.log");
    upload.addContent("log");
    ASSERT_TRUE(logHost.send(upload));
    ZHTTPHeaders stored;
    ASSERT_TRUE(logHost.receive(stored));
    // The upload is stored even though its proof fails.
    EXPECT_EQ(stored.getResponse(), 200);
    ASSERT_TRUE(stillServing()) << "after LOGFILE";
}

// A datagram sent again from the very source it first came from passes for
// the client's own resend, even when someone forged that source to repeat
// it later: it is answered as a resend and changes nothing again, so an
// older buddy list, registration or report does not come back.
TEST(SignalUnderAttack, ARequestRepeatedFromItsOwnSourceIsAnsweredAsAResendAndNotAppliedAgain) {
    ZTempDir dir;
    ServerProcess server(dir.file("data"));
    ASSERT_TRUE(server.start());
    UDPClient victimSide;
    const Device victim = signUpAndRegister(server, victimSide, L"rey", L"local://127.0.0.1:1");
    ASSERT_FALSE(victim.guid.empty());
    // Builds the serialized bytes once, so exactly the same datagram can be sent again.
    const auto proven = [&](const wchar_t* method, const wchar_t* cseq, std::map<std::wstring, std::wstring> fields) {
        fields[L"From"] = victim.user;
        fields[L"CSeq"] = cseq;
        fields[L"Session-Key"] = victim.key;
        return request(method, fields).serialize();
    };
    // Sends from the victim's socket and returns the answer's code, or 0 if none arrives.
    const auto send = [&](const std::string& bytes) {
        victimSide.sendRaw(server.port(5), bytes);
        ZHTTPHeaders answer;
        int from = 0;
        return victimSide.receive(answer, from) ? answer.getResponse() : 0;
    };

    // CSeq 10 sets the old list, CSeq 11 the new one, then CSeq 10's bytes go again.
    const std::string oldList = proven(L"SETBUDDYLIST", L"10", {{L"Buddy-List", L"old@zandrel.net"}});
    ASSERT_EQ(send(oldList), 200);
    ASSERT_EQ(send(proven(L"SETBUDDYLIST", L"11", {{L"Buddy-List", L"new@zandrel.net"}})), 200);
    // The repeat is answered 200 but not applied.
    EXPECT_EQ(send(oldList), 200) << "answered as the resend it passes for";
    ZHTTPHeaders list;
    int from = 0;
    victimSide.sendRaw(server.port(5), proven(L"GETBUDDYLIST", L"12", {}));
    ASSERT_TRUE(victimSide.receive(list, from));
    // The list is still the one from CSeq 11.
    EXPECT_EQ(list.get(L"Buddy-List"), L"new@zandrel.net");

    // The same pattern for routes: CSeq 20 registers port 2, CSeq 21 port 3, then CSeq 20's bytes
    // again.
    const std::string oldRoutes = proven(L"REGISTER", L"20", {{L"Device-GUID", victim.guid}, {L"Version", L"764"},
                                                              {L"Route-List", L"local://127.0.0.1:2"}});
    ASSERT_EQ(send(oldRoutes), 200);
    ASSERT_EQ(send(proven(L"REGISTER", L"21", {{L"Device-GUID", victim.guid}, {L"Version", L"764"},
                                               {L"Route-List", L"local://127.0.0.1:3"}})),
              200);
    EXPECT_EQ(send(oldRoutes), 200);
    UDPClient inviterSide;
    const Device inviter = signUpAndRegister(server, inviterSide, L"ike", L"local://127.0.0.1:4");
    ASSERT_FALSE(inviter.guid.empty());
    // An INVITE from another user shows the route the victim's device holds now.
    const ZHTTPHeaders trying =
        inviterSide.ask(server.port(5), request(L"INVITE", {{L"CSeq", L"1"}, {L"From", inviter.user},
                                                            {L"From-Device-GUID", inviter.guid}, {L"To", victim.user}}));
    ASSERT_EQ(trying.getResponse(), 100);
    // The route is the one from CSeq 21, so the repeated registration changed nothing.
    EXPECT_EQ(trying.get(victim.guid + L"-Route-List"), L"local://127.0.0.1:3");
    ZHTTPHeaders forwarded;
    // The INVITE also reaches the victim's socket.
    ASSERT_TRUE(victimSide.receive(forwarded, from));
    EXPECT_EQ(forwarded.getMethod(), L"INVITE");

    const std::string report = proven(L"BUGREPORT", L"30", {{L"Email", L"r@example.org"}, {L"Text", L"it broke"}});
    // The same report bytes three times; each is answered 200.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(report), 200) << "time " << i;
    // The service must exit before the test opens its database.
    ASSERT_EQ(server.stop(), 0);
    ZServerStore store;
    std::string error;
    ASSERT_TRUE(store.open(server.dataFolder() + "/zandrel.db", error)) << error;
    // Only one report is stored.
    EXPECT_EQ(store.countBugReports(), 1);
}

// Signing a device off ends the key it signed in with: a request proven
// with it afterwards is refused. The user's other devices keep theirs, and
// a sign-off refused revokes nothing.
TEST(SignalUnderAttack, SigningADeviceOffRevokesItsKeyAndOnlyItsKey) {
    ZTempDir dir;
    ServerProcess server(dir.file("data"));
    ASSERT_TRUE(server.start());
    UDPClient firstSide;
    UDPClient secondSide;
    const Device first = signUpAndRegister(server, firstSide, L"una", L"local://127.0.0.1:1");
    ASSERT_FALSE(first.guid.empty());
    // A second sign-in of the same user with the full address gets its own key.
    const std::wstring secondKey = signIn(server, L"una@zandrel.net").get(L"Session-Key");
    ASSERT_FALSE(secondKey.empty());
    int cseq = 10;
    // Every request speaks for the first device's user and takes a fresh CSeq, so none passes for
    // a resend.
    const auto ask = [&](const UDPClient& side, const wchar_t* method, const std::wstring& key,
                         std::map<std::wstring, std::wstring> fields = {}) {
        fields[L"From"] = first.user;
        fields[L"CSeq"] = ZToString(cseq++);
        fields[L"Session-Key"] = key;
        return side.ask(server.port(5), request(method, fields));
    };
    // The second device gets an identity and registers it with its own key and route.
    const std::wstring secondGuid = ask(secondSide, L"DEVICEGUID", secondKey).get(L"Device-GUID");
    ASSERT_FALSE(secondGuid.empty());
    ASSERT_EQ(ask(secondSide, L"REGISTER", secondKey,
                  {{L"Device-GUID", secondGuid}, {L"Version", L"764"}, {L"Route-List", L"local://127.0.0.1:2"}})
                  .getResponse(),
              200);

    // The second device cannot sign the first off, and keeps its key.
    EXPECT_EQ(ask(secondSide, L"UNREGISTER", secondKey, {{L"Device-GUID", first.guid}}).getResponse(), 403);
    EXPECT_EQ(ask(secondSide, L"GETBUDDYLIST", secondKey).getResponse(), 200);

    // The first device signs itself off with its own key.
    ASSERT_EQ(ask(firstSide, L"UNREGISTER", first.key, {{L"Device-GUID", first.guid}}).getResponse(), 200);
    const std::map<std::wstring, std::wstring> registration = {
        {L"Device-GUID", first.guid}, {L"Version", L"764"}, {L"Route-List", L"local://127.0.0.1:1"}};
    // Three requests made with the signed-off key, each refused as carrying no valid key.
    for (const auto& [method, fields] : std::vector<std::pair<const wchar_t*, std::map<std::wstring, std::wstring>>>{
             {L"DEVICEGUID", {}}, {L"REGISTER", registration}, {L"UNREGISTER", {{L"Device-GUID", first.guid}}}}) {
        const ZHTTPHeaders answer = ask(firstSide, method, first.key, fields);
        EXPECT_EQ(answer.getResponse(), 403) << ZToUTF8(method) << " with the key signed off";
        EXPECT_EQ(answer.getResponseReason(), L"Session key required") << ZToUTF8(method);
    }
    // The other device's key still works for reads and for a new identity.
    EXPECT_EQ(ask(secondSide, L"GETBUDDYLIST", secondKey).getResponse(), 200) << "the other device's key";
    EXPECT_FALSE(ask(secondSide, L"DEVICEGUID", secondKey).get(L"Device-GUID").empty());
}
