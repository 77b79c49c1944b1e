// The relay path: opening the relay, requests wrapped in SENDUDP frames,
// relayed datagrams filed, and the ways a relay can fail the client.
#include <gtest/gtest.h>

#include "ZDispatchTestRig.h"
#include "ZPortable.h"

using namespace dispatchtest;

namespace {

const wchar_t kAllocation[] = L"198.51.100.9:40000";

// Pretends a firewall: the first pass classifies and asks the relay.
ZHTTPHeaders toRelay(Rig& rig) {
    // With both settings in place, one pass after CONNECT must leave the service in TURN, as the
    // check below requires. Every helper and test that goes through the relay starts from here.
    rig.instance->set(L"Pretend_Firewall", std::wstring(L"1"), false);
    rig.instance->set(L"Disable_UDP_Recv", std::wstring(L"1"), false);
    rig.post(L"CONNECT");
    rig.pass();
    EXPECT_EQ(rig.state(), ZDispatchService::TURN);
    // Every fake STUN and SIP server is pointed at the client's local host. Tests that later call
    // receiveRaw on them can then see any datagram the client sent outside the relay.
    for (FakeHost& h : rig.stun) h.listenTo(rig.get(L"Local_Host"));
    for (FakeHost& h : rig.sip) h.listenTo(rig.get(L"Local_Host"));
    ZHTTPHeaders open;
    // The captured request is the relay open. Callers build their reply from it with answerTo.
    EXPECT_TRUE(rig.relayReceive(open)) << "the relay was not asked";
    return open;
}

// The next datagram the client sends through the relay whose method is the given one.
bool relayedRequest(Rig& rig, const wchar_t* method, ZHTTPHeaders& request, std::wstring& to) {
    // Frames are consumed as they are read. A SENDUDP frame carrying another method, or any other
    // frame, is gone for later calls, so a test must ask for requests in the order the client
    // sends them.
    ZHTTPHeaders frame;
    while (rig.relay.receive(frame)) {
        // Only a SENDUDP frame with exactly one content part holds a wrapped datagram; anything
        // else is skipped.
        if (!ZCaseEquals(frame.getMethod(), L"SENDUDP") || frame.getContentCount() != 1) continue;
        request.clear();
        request.deserialize(frame.getContent(0));
        // Remote-Host is where the client asked the relay to send the datagram. Answering from
        // that host makes the reply look as if that server sent it.
        to = frame.get(L"Remote-Host");
        if (ZCaseEquals(request.getMethod(), method)) return true;
    }
    // On false, `request` and `to` may still hold the last non-matching datagram read, so callers
    // must not use them.
    return false;
}

// Answers the next relayed request of the method as the server it went to.
void answerThroughRelay(Rig& rig, const wchar_t* method, const wchar_t* header = nullptr,
                        const std::wstring& value = std::wstring()) {
    ZHTTPHeaders request;
    std::wstring to;
    // ASSERT_TRUE in this void helper returns only from the helper. The test carries on unless it
    // checks HasFatalFailure.
    ASSERT_TRUE(relayedRequest(rig, method, request, to));
    ZHTTPHeaders answer = answerTo(request, 200);
    // The optional header goes onto the 200 answer; DEVICEGUID uses this to hand the client a
    // Device-GUID.
    if (header) answer.set(header, value);
    rig.relay.deliver(to, answer.serialize());
}

// Through the relay on the way online as far as `last`: DEVICEGUID,
// Registering or Online.
void throughRelayUntil(Rig& rig, ZDispatchService::State last) {
    // Each stage passes until the state that sends the next request, then answers that request
    // through the relay. The order is PING in CHOOSESERVER, DEVICEGUID, then REGISTER.
    const ZHTTPHeaders open = toRelay(rig);
    ZHTTPHeaders answer = answerTo(open, 200);
    // Without a valid Global-Host the client disconnects instead; ARelayAnswerWithoutAnAddress
    // covers that case.
    answer.set(L"Global-Host", kAllocation);
    rig.relay.send(answer);
    ASSERT_TRUE(rig.passUntilState(ZDispatchService::CHOOSESERVER));
    answerThroughRelay(rig, L"PING");
    ASSERT_TRUE(rig.passUntilState(ZDispatchService::DEVICEGUID));
    // Returning early leaves the request of that state sent but unanswered, which is what
    // ARelayedRequestWithoutAnAnswer needs.
    if (last == ZDispatchService::DEVICEGUID) return;
    answerThroughRelay(rig, L"DEVICEGUID", L"Device-GUID", L"device-r");
    ASSERT_TRUE(rig.passUntilState(ZDispatchService::Registering));
    if (last == ZDispatchService::Registering) return;
    answerThroughRelay(rig, L"REGISTER");
    ASSERT_TRUE(rig.passUntilState(ZDispatchService::Online));
}

void onlineThroughRelay(Rig& rig) { throughRelayUntil(rig, ZDispatchService::Online); }

// The parameter is the Global-Host value to send. The first value leaves the header out; the
// second sets an all-zero address.
class ARelayAnswerWithoutAnAddress : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(ARelayAnswerWithoutAnAddress, EndsTheAttemptNotTheProgram) {
    ZLogCapture log;
    Rig rig;
    const ZHTTPHeaders open = toRelay(rig);
    ZHTTPHeaders answer = answerTo(open, 200);
    if (*GetParam()) answer.set(L"Global-Host", GetParam());
    rig.relay.send(answer);
    // EXPECT_NO_THROW makes a thrown exception fail this test rather than end the whole test run.
    EXPECT_NO_THROW(rig.passUntilState(ZDispatchService::Offline));
    EXPECT_EQ(rig.state(), ZDispatchService::Offline);
    EXPECT_TRUE(log.contains(L"WARNING 'TURN' response carries no valid 'Global-Host', disconnecting."));
    // Exactly one notification, DISCONNECTED, is allowed, which proves the attempt ended without
    // the client ever coming online.
    EXPECT_EQ(rig.notifications(), std::vector<std::wstring>{L"DISCONNECTED"});
}

INSTANTIATE_TEST_SUITE_P(Values, ARelayAnswerWithoutAnAddress, ::testing::Values(L"", L"0.0.0.0:0"));

TEST(ZDispatchServiceRelay, ARefusedRelayDisconnects) {
    ZLogCapture log;
    Rig rig;
    const ZHTTPHeaders open = toRelay(rig);
    // The warning must quote both the status number and the reason phrase given here.
    rig.relay.send(answerTo(open, 503, L"Busy"));
    rig.passUntilState(ZDispatchService::Offline);
    EXPECT_TRUE(log.contains(L"WARNING 'TURN' request failed with response #503 'Busy', disconnecting."));
    EXPECT_EQ(rig.state(), ZDispatchService::Offline);
}

TEST(ZDispatchServiceRelay, ASilentRelayTimesOut) {
    ZLogCapture log;
    Rig rig;
    toRelay(rig);
    // The clock must move past the relay request's wait, because a single pass afterwards is
    // expected to log the timeout and reach Offline.
    advance(6000000);
    rig.pass();
    EXPECT_TRUE(log.contains(L"WARNING 'TURN' request failed (or timed out), logon process failed."));
    EXPECT_EQ(rig.state(), ZDispatchService::Offline);
}

TEST(ZDispatchServiceRelay, RegistersTheRelayRouteAndHandsTheSocketToTheSwitchboard) {
    ZLogCapture log;
    LogCategory categories("p");
    Rig rig;
    // With a session key set, the relay open must carry a proof made with that same key, which
    // ZTestProvenWith checks.
    rig.instance->set(L"Local_Session_Key", L"0123456789abcdef0123456789abcdef", false);
    const ZHTTPHeaders open = toRelay(rig);
    // The relay opens an allocation only for a signed-in user.
    EXPECT_TRUE(ZTestProvenWith(open, L"0123456789abcdef0123456789abcdef"));
    ZHTTPHeaders answer = answerTo(open, 200);
    answer.set(L"Global-Host", kAllocation);
    rig.relay.send(answer);
    rig.passUntilState(ZDispatchService::CHOOSESERVER);
    // The expected route list puts the local route first and the relay allocation second. The same
    // string must appear both in the log and in the REGISTER's Route-List.
    const std::wstring routes = L"local://" + rig.get(L"Local_Host") + L", turn://" + kAllocation;
    EXPECT_TRUE(log.contains(L"TURN complete, connection class is 'FIREWALL' and route list is '" + routes + L"'"));
    answerThroughRelay(rig, L"PING");
    rig.passUntilState(ZDispatchService::DEVICEGUID);
    answerThroughRelay(rig, L"DEVICEGUID", L"Device-GUID", L"device-r");
    rig.passUntilState(ZDispatchService::Registering);
    ZHTTPHeaders registration;
    std::wstring to;
    ASSERT_TRUE(relayedRequest(rig, L"REGISTER", registration, to));
    EXPECT_EQ(registration.get(L"Route-List"), routes);
    rig.relay.deliver(to, answerTo(registration, 200).serialize());
    rig.passUntilState(ZDispatchService::Online);
    EXPECT_EQ(rig.state(), ZDispatchService::Online);
    // Once online, the socket has passed to megaPort, whose global host must be the relay
    // allocation.
    EXPECT_EQ(rig.megaPort->getGlobalHost(), kAllocation);
    EXPECT_EQ(rig.get(L"SIP_Ping"), L"-");
}

// Senders a relay frame may name that are no sender at all.
const wchar_t* const kNoSenders[] = {L"0.0.0.0:0", L"", L"relay.example:5000", L"300.1.2.3:5000", L"1.2.3.4:70000",
                                     L"1.2.3.4", L"1.2.3.4:5:6", L"1.2.3:5000"};

// Each parameter is a sender that is not a usable numeric host:port; kNoSenders lists them.
class ARelayedDatagramWithoutASender : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(ARelayedDatagramWithoutASender, IsDroppedAndTheNextIsFiled) {
    ZLogCapture log;
    Rig rig;
    onlineThroughRelay(rig);
    // The same 20 bytes are delivered twice, first from the bad sender and then from a good one.
    // Only the good one may end up as bucket 1.
    std::string rtp(20, '\0');
    rtp[0] = static_cast<char>(0x80);
    rtp[1] = 1;
    // Clearing the log makes the count of 1 below cover only the warning about the bad sender.
    log.clear();
    rig.relay.deliver(GetParam(), rtp);
    rig.relay.deliver(L"192.0.2.44:5000", rtp);
    ZMegaPortBucket* bucket = nullptr;
    // The lambda stores the bucket as it polls, so the loop stops as soon as the first filed
    // bucket appears.
    EXPECT_TRUE(rig.passUntil([&] { return (bucket = rig.megaPort->getRTPBucket(1)) != nullptr; }));
    EXPECT_EQ(log.count(L"WARNING Received relay data from TURN server with invalid remote host ("), 1);
    ASSERT_TRUE(bucket);
    EXPECT_EQ(bucket->from, L"192.0.2.44:5000");
    EXPECT_EQ(bucket->to, kAllocation);
    // A second lookup returns nothing, so the bad sender's datagram was dropped rather than filed.
    EXPECT_EQ(rig.megaPort->getRTPBucket(1), nullptr);
    rig.megaPort->returnEmptyBucket(bucket);
}

INSTANTIATE_TEST_SUITE_P(Senders, ARelayedDatagramWithoutASender, ::testing::ValuesIn(kNoSenders));

TEST(ZDispatchServiceRelay, DiscardsDirectDatagramsButFilesRelayedOnes) {
    Rig rig;
    onlineThroughRelay(rig);
    FakeHost peer;
    // The INVITE reaches the local port directly and must be discarded. The BYE comes through the
    // relay and must be the only SIP bucket filed.
    peer.send(rig.get(L"Local_Host"), "INVITE / HTTP/1.1\r\nCSeq: 1\r\n\r\n");
    rig.relay.deliver(peer.host(), "BYE / HTTP/1.1\r\nCSeq: 2\r\n\r\n");
    ZMegaPortBucket* bucket = nullptr;
    rig.passUntil([&] { return (bucket = rig.megaPort->getSIPBucket()) != nullptr; });
    ASSERT_TRUE(bucket);
    EXPECT_EQ(bucket->buffer, "BYE / HTTP/1.1\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(rig.megaPort->getSIPBucket(), nullptr);
    rig.megaPort->returnEmptyBucket(bucket);
}

TEST(ZDispatchServiceRelay, OnlineWithoutKeepAliveOrRefreshTests) {
    Rig rig;
    onlineThroughRelay(rig);
    advance(3000000);
    rig.pass();
    std::string bytes;
    std::wstring from;
    // After the clock moves on, neither a SIP server nor a STUN server may receive anything within
    // the wait, because a relayed client sends no keep-alive or refresh tests of its own.
    EXPECT_FALSE(rig.sip[0].receiveRaw(bytes, from, 100000));
    EXPECT_FALSE(rig.stun[3].receiveRaw(bytes, from, 100000));
    EXPECT_EQ(rig.state(), ZDispatchService::Online);
}

TEST(ZDispatchServiceRelay, ALostRelayDisconnectsTheClient) {
    ZLogCapture log;
    Rig rig;
    onlineThroughRelay(rig);
    // The result is thrown away. The later check expects DISCONNECTED alone, so this call must
    // clear the notifications left over from going online.
    rig.notifications();
    rig.relay.close();
    rig.passUntilState(ZDispatchService::Offline);
    EXPECT_TRUE(log.contains(L"WARNING 'TURN' request failed (or timed out), disconnected."));
    EXPECT_EQ(rig.state(), ZDispatchService::Offline);
    EXPECT_EQ(rig.notifications(), std::vector<std::wstring>{L"DISCONNECTED"});
}

// A relayed client's request reaches the service from the relay's address:
// its resend must too. From the client's own port it would come from
// another source, where the service takes the proof it carries for a
// replay and refuses it.
class ARelayedRequestWithoutAnAnswer : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(ARelayedRequestWithoutAnAnswer, IsResentThroughTheRelay) {
    const std::wstring method = GetParam();
    Rig rig;
    rig.instance->set(L"Local_Session_Key", L"0123456789abcdef0123456789abcdef", false);
    // Up to the state that sends the method.
    throughRelayUntil(rig, method == L"DEVICEGUID" ? ZDispatchService::DEVICEGUID
                           : method == L"REGISTER" ? ZDispatchService::Registering
                                                   : ZDispatchService::Online);
    // throughRelayUntil's ASSERTs return only from that helper, so a failure there is caught here
    // and the test stops.
    if (HasFatalFailure()) return;
    // UNREGISTER is only sent after a DISCONNECT from Online, so that case needs this extra step
    // before the first send.
    if (method == L"UNREGISTER") {
        rig.post(L"DISCONNECT");
        rig.pass();
    }
    ZHTTPHeaders first;
    std::wstring to;
    ASSERT_TRUE(relayedRequest(rig, method.c_str(), first, to));
    EXPECT_TRUE(ZTestProvenWith(first, L"0123456789abcdef0123456789abcdef"));
    // No answer was given, so after this advance a single pass must send the request again.
    advance(1100000);
    rig.pass();
    ZHTTPHeaders again;
    std::wstring againTo;
    ASSERT_TRUE(relayedRequest(rig, method.c_str(), again, againTo)) << "the resend went elsewhere";
    // The resend must be byte-for-byte the same datagram, proof included, not a newly signed copy.
    EXPECT_EQ(again.serialize(), first.serialize()) << "the same datagram";
    EXPECT_EQ(againTo, to);
    // No SIP server may have received the request directly from the client's own port.
    for (FakeHost& server : rig.sip) {
        std::string bytes;
        std::wstring from;
        EXPECT_FALSE(server.receiveRaw(bytes, from, 100000)) << "sent from the client's own port: " << bytes;
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, ARelayedRequestWithoutAnAnswer,
                         ::testing::Values(L"DEVICEGUID", L"REGISTER", L"UNREGISTER"));

TEST(ZDispatchServiceRelay, SignsOffThroughTheRelay) {
    Rig rig;
    onlineThroughRelay(rig);
    rig.post(L"DISCONNECT");
    rig.pass();
    // UNREGISTER is answered through the relay like the other requests, after which the client
    // must reach Offline.
    answerThroughRelay(rig, L"UNREGISTER");
    rig.passUntilState(ZDispatchService::Offline);
    EXPECT_EQ(rig.state(), ZDispatchService::Offline);
}

}  // namespace
