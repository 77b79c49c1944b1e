/*
 * Tests ZDeviceSession, the state machine for one device of a buddy: the INVITE and ACK handshake,
 * pings, broadcasts, BYE, and re-inviting after lost contact. DeviceFixture puts a session into
 * any named state with driveTo, feeds it the device's requests and answers, advances the fake
 * clock with tick, and reads back what was sent to the device or the server. Media, file and
 * screen work shows up as messages on the command queues named below, read back with drainQueue.
 * The last part sets two real sessions on two switchboards against each other to check that
 * simultaneous invitations settle.
 */
#include <string>
#include <vector>

#include "ZSessionTestSupport.h"

using namespace sessiontest;

namespace {

// Command queues of the services a session opens and closes; the client queue receives what a
// connected device broadcasts.
const wchar_t* const kCapture = L"ZVideoCaptureService_commandQueue";
const wchar_t* const kPlayback = L"ZVideoPlaybackService_commandQueue";
const wchar_t* const kFiles = L"ZFileService_commandQueue";
const wchar_t* const kScreen = L"ZScreenService_commandQueue";
const wchar_t* const kClient = L"ZClient_commandQueue";

}  // namespace

// Only DISCONNECTED and WT_REINVITE accept an INVITE and move to WF_ACK with 200 OK. Every other
// state keeps its state and answers 300 Busy. Either way exactly one reply goes out, carrying our
// own host as its route.
TEST(ZDeviceSession, AcceptsARemoteINVITEOnlyWhenFreeAndAnswersBusyOtherwise) {
    for (ZDeviceSession::State state : kAllStates) {
        DeviceFixture f;
        f.driveTo(state);
        // Drops what driveTo sent, so only the INVITE's reply is counted.
        f.forgetSent();
        f.request(f.invite());
        const bool free = state == ZDeviceSession::DISCONNECTED || state == ZDeviceSession::WT_REINVITE;
        EXPECT_EQ(f.session->getState(), free ? ZDeviceSession::WF_ACK : state) << ZToUTF8(ZDeviceSession::_getState(state));
        const std::vector<ZHTTPHeaders> sent = f.sentToDevice();
        ASSERT_EQ(sent.size(), 1u) << ZToUTF8(ZDeviceSession::_getState(state));
        EXPECT_EQ(sent[0].getResponse(), free ? 200 : 300);
        EXPECT_EQ(sent[0].getResponseReason(), free ? L"OK" : L"Busy");
        EXPECT_EQ(sent[0].get(L"Try-Route-List"), L"local://" + f.peer.host());
    }
}

// Each row pairs a start state and the removed flag with the state right after bye(). Only
// CONNECTED sends a BYE and waits in WF_BYERESPONSE. The earlier states drop straight to
// DISCONNECTED, and WF_BYERESPONSE stays put.
TEST(ZDeviceSession, EndsWithoutReinvitingWhenToldGoodbyeInAnyState) {
    struct Row {
        ZDeviceSession::State state;
        bool removed;
        ZDeviceSession::State after;
        bool byeSent;
    };
    const std::vector<Row> rows = {
        {ZDeviceSession::DISCONNECTED, false, ZDeviceSession::DISCONNECTED, false},
        {ZDeviceSession::WF_INVITERESPONSE, false, ZDeviceSession::DISCONNECTED, false},
        {ZDeviceSession::WT_REINVITE, true, ZDeviceSession::DISCONNECTED, false},
        {ZDeviceSession::WF_ACK, false, ZDeviceSession::DISCONNECTED, false},
        {ZDeviceSession::WF_ACKRESPONSE, true, ZDeviceSession::DISCONNECTED, false},
        {ZDeviceSession::CONNECTED, false, ZDeviceSession::WF_BYERESPONSE, true},
        {ZDeviceSession::CONNECTED, true, ZDeviceSession::WF_BYERESPONSE, true},
        {ZDeviceSession::WF_BYERESPONSE, false, ZDeviceSession::WF_BYERESPONSE, false},
    };
    for (const Row& row : rows) {
        DeviceFixture f;
        f.driveTo(row.state);
        f.forgetSent();
        f.session->bye(row.removed);
        EXPECT_EQ(f.session->getState(), row.after) << ZToUTF8(ZDeviceSession::_getState(row.state));
        // Well past any back-off: nobody is invited again.
        for (int i = 0; i < 25; ++i) f.tick(1000000);
        // Twenty-five ticks of one second each, and not one INVITE reaches the server.
        EXPECT_TRUE(f.sentToServer().empty()) << ZToUTF8(ZDeviceSession::_getState(row.state));
        bool bye = false;
        for (const ZHTTPHeaders& m : f.sentToDevice())
            if (m.getMethod() == L"BYE") {
                bye = true;
                // The BYE carries Removed as the literal text true or false.
                EXPECT_EQ(m.get(L"Removed"), row.removed ? L"true" : L"false");
            }
        EXPECT_EQ(bye, row.byeSent) << ZToUTF8(ZDeviceSession::_getState(row.state));
        EXPECT_EQ(f.session->getState(), ZDeviceSession::DISCONNECTED) << "the BYE time-out also ends it";
    }
}

// The ACK sets Send_To and the route pair, clears the buddy's "connecting" status, and asks
// playback and capture to OPEN toward the device's host, with capture sending from our host.
TEST(ZDeviceSession, ConnectsOnTheDevicesACKOverThePathItReportsAndOpensItsMedia) {
    DeviceFixture f;
    f.driveTo(ZDeviceSession::WF_ACK);
    // Queues are emptied first, so only the OPENs caused by this ACK are read.
    f.drainAllQueues();
    f.forgetSent();
    f.store->set(kBuddy + L"_Chat_Status", kBuddy + L" is connecting...", false);
    const ZHTTPHeaders ack = f.ack();
    f.request(ack);
    ASSERT_EQ(f.session->getState(), ZDeviceSession::CONNECTED);
    EXPECT_EQ(f.store->get(kBuddyDevice + L"_Send_To"), f.device.host());
    EXPECT_EQ(f.store->get(kBuddyDevice + L"_Send_Route"), L"local->local");
    EXPECT_FALSE(f.store->isSet(kBuddy + L"_Chat_Status"));

    const std::vector<ZHTTPHeaders> playback = drainQueue(*f.store, kPlayback);
    ASSERT_EQ(playback.size(), 1u);
    EXPECT_EQ(playback[0].getMethod(), L"OPEN");
    EXPECT_EQ(playback[0].get(L"Buddy-Device-GUID"), kBuddyDevice);
    EXPECT_EQ(playback[0].get(L"Recv-From-Host"), f.device.host());
    const std::vector<ZHTTPHeaders> capture = drainQueue(*f.store, kCapture);
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(capture[0].get(L"Send-To"), f.device.host());
    EXPECT_EQ(capture[0].get(L"Send-From"), f.peer.host());

    const std::vector<ZHTTPHeaders> sent = f.sentToDevice();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].getResponse(), 200);
    // The 200 reply echoes the ACK's CSeq.
    EXPECT_EQ(sent[0].get(L"CSeq"), ack.get(L"CSeq"));
}

// The first ACK carries a CSeq-Group of its own CSeq plus 999, and the reply echoes the whole
// group. A second ACK in CONNECTED is not logged as ignored: it gets its own 200 with its CSeq and
// our host as Send-To.
TEST(ZDeviceSession, AnswersARepeatedACKOnceConnectedAndSettlesTheWholeGroup) {
    DeviceFixture f;
    f.driveTo(ZDeviceSession::WF_ACK);
    ZHTTPHeaders ack = f.ack();
    ack.set(L"CSeq-Group", ack.get(L"CSeq") + L", 999");
    f.forgetSent();
    f.request(ack);
    ASSERT_EQ(f.session->getState(), ZDeviceSession::CONNECTED);
    const std::vector<ZHTTPHeaders> first = f.sentToDevice();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].get(L"CSeq-Group"), ack.get(L"CSeq-Group"));
    ZLogCapture log;
    ZHTTPHeaders again = f.ack();
    f.request(again);
    EXPECT_EQ(f.session->getState(), ZDeviceSession::CONNECTED);
    EXPECT_EQ(log.count(L"ignored, no state change."), 0);
    const std::vector<ZHTTPHeaders> sent = f.sentToDevice();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].getResponse(), 200);
    EXPECT_EQ(sent[0].get(L"CSeq"), again.get(L"CSeq"));
    EXPECT_EQ(sent[0].get(L"Send-To"), f.peer.host());
}

// Each row spoils one part of the ACK's path: a Send-From that is not ours, a Send-To that is
// neither the sender nor one of its routes, a Send-To that is no address, or an unknown
// Send-To-Type. Each is logged as a refused path once, leaves WF_ACK and opens no capture.
TEST(ZDeviceSession, RefusesAPathThatIsNotOursToSendFromOrNotTheDevicesToSendTo) {
    struct Row {
        const char* what;
        std::wstring sendFrom, sendTo, sendToType;
    };
    const std::vector<Row> rows = {
        {"a source that is not ours", L"10.1.2.3:4000", L"", L"local"},
        {"a destination that is neither the sender nor one of its routes", L"", L"10.9.9.9:53", L"local"},
        {"a destination that is no address", L"", L"bob.example:53", L"local"},
        {"an unknown route type", L"", L"", L"evil"},
    };
    for (const Row& row : rows) {
        DeviceFixture f;
        f.driveTo(ZDeviceSession::WF_ACK);
        ZLogCapture log;
        ZHTTPHeaders ack = f.ack();
        if (!row.sendFrom.empty()) ack.set(L"Send-From", row.sendFrom);
        if (!row.sendTo.empty()) ack.set(L"Send-To", row.sendTo);
        ack.set(L"Send-To-Type", row.sendToType);
        // Draining before the request means the capture check counts only what this ACK caused.
        f.drainAllQueues();
        f.request(ack);
        EXPECT_EQ(f.session->getState(), ZDeviceSession::WF_ACK) << row.what;
        EXPECT_EQ(log.count(L"WARNING Refusing path"), 1) << row.what;
        EXPECT_EQ(drainQueue(*f.store, kCapture).size(), 0u) << row.what;
    }
}

TEST(ZDeviceSession, AnswerToOurINVITEReachingAFreshSessionGetsTheFullTimeForTheACK) {
    DeviceFixture f;
    // No WAITFORINVITEOK first: the request timer was never started.
    advance(60000000);
    const ZHTTPHeaders ours = f.ourRequest(L"INVITE");
    f.respond(ours, f.inviteOK(ours));
    ASSERT_EQ(f.session->getState(), ZDeviceSession::WF_ACKRESPONSE);
    f.tick(500000);
    EXPECT_EQ(f.session->getState(), ZDeviceSession::WF_ACKRESPONSE);
    std::int64_t waited = 500000;
    // The first tick already counted 0.5 s. The loop adds 0.5 s per tick up to a 30 s cap and ends
    // at the first tick that leaves WF_ACKRESPONSE, which must fall between 18 and 19 s after the
    // answer, not right away after the 60 s advance.
    while (f.session->getState() == ZDeviceSession::WF_ACKRESPONSE && waited < 30000000) {
        f.tick(500000);
        waited += 500000;
    }
    EXPECT_GE(waited, 18000000);
    EXPECT_LE(waited, 19000000);
    EXPECT_EQ(f.session->getState(), ZDeviceSession::WT_REINVITE) << "18 s after the answer it gives up";
}

// Exactly 10 s without contact keeps CONNECTED; one more microsecond sends the session to
// WT_REINVITE with a loss warning, unless Disable_Connection_Timeout is true.
TEST(ZDeviceSession, ReinvitesAfterMoreThanTenSecondsWithoutContactUnlessDisabled) {
    for (bool disabled : {false, true}) {
        DeviceFixture f;
        f.store->set(L"Disable_Connection_Timeout", std::wstring(disabled ? L"true" : L"false"), false);
        f.driveTo(ZDeviceSession::CONNECTED);
        ZLogCapture log;
        f.tick(10000000);
        EXPECT_EQ(f.session->getState(), ZDeviceSession::CONNECTED) << "exactly 10 s is not yet lost";
        f.tick(1);
        EXPECT_EQ(f.session->getState(), disabled ? ZDeviceSession::CONNECTED : ZDeviceSession::WT_REINVITE);
        EXPECT_EQ(log.count(L"WARNING Lost contact with '" + kBuddyDevice + L"', reinviting. (Loss="), disabled ? 0 : 1);
    }
}

// Twelve ticks of just over a second each yield twelve PINGs, and all but every fourth (i = 3, 7,
// 11) are answered 40 ms later. That leaves 3 of 12 unanswered, so loss is 25.00%. Every round
// trip is 40 ms, so the ping text shows 40 with a spread of 0ms.
TEST(ZDeviceSession, CountsLossAndRoundTripsFromItsPings) {
    DeviceFixture f;
    f.driveTo(ZDeviceSession::CONNECTED);
    f.forgetSent();
    std::vector<ZHTTPHeaders> pings;
    for (int i = 0; i < 12; ++i) {
        f.tick(1000001);
        for (const ZHTTPHeaders& m : f.sentToDevice())
            if (m.getMethod() == L"PING") pings.push_back(m);
        // Answered with a round trip of 40 ms, all but every fourth.
        if (i % 4 != 3) {
            advance(40000);
            // The answer comes 40 ms after the PING by the fake clock, which sets the round trip.
            f.respond(pings.back(), responseTo(pings.back(), 200, L"OK"));
        }
    }
    ASSERT_EQ(pings.size(), 12u);
    EXPECT_EQ(f.store->get(kBuddyDevice + L"_Loss"), L"25.00% (3/12)");
    EXPECT_EQ(f.store->get(kBuddyDevice + L"_Ping"), std::wstring(L"40") + wchar_t(0x00B1) + L"0ms");
}

// An idle session refuses to broadcast and sends nothing. A connected one strips Path from a
// SENDFILE before sending and hands that path to the file service under the same File-ID, with the
// device and its Recv_From. A SHARESCREEN makes the screen service OPENSEND with the SSRC that
// went to the device.
TEST(ZDeviceSession, BroadcastsOnlyWhileConnectedAndKeepsTheLocalPathToItself) {
    DeviceFixture idle;
    ZLogCapture log;
    ZHTTPHeaders payload(L"SENDFILE");
    payload.set(L"Path", L"/home/me/secret/plan.txt");
    payload.set(L"Filename", L"plan.txt");
    ZHTTPHeaders outer(L"DEVICEBROADCAST");
    outer.addContent(payload.serialize());
    idle.session->broadcast(outer);
    EXPECT_EQ(log.count(L"WARNING Tried to broadcast to '" + kBuddyDevice + L"' while not connected, ignoring."), 1);
    EXPECT_TRUE(idle.sentToDevice().empty());

    DeviceFixture f;
    f.driveTo(ZDeviceSession::CONNECTED);
    f.forgetSent();
    f.drainAllQueues();
    f.session->broadcast(outer);
    const std::vector<ZHTTPHeaders> sent = f.sentToDevice();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].getMethod(), L"DEVICEBROADCAST");
    ZHTTPHeaders received;
    ASSERT_TRUE(received.deserialize(sent[0].getContent(0)));
    EXPECT_EQ(received.getMethod(), L"SENDFILE");
    // The local path stays on this side; only the file name travels.
    EXPECT_FALSE(received.isSet(L"Path"));
    EXPECT_EQ(received.get(L"Filename"), L"plan.txt");
    const std::vector<ZHTTPHeaders> files = drainQueue(*f.store, kFiles);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].get(L"File-ID"), received.get(L"File-ID"));
    EXPECT_EQ(files[0].get(L"Path"), L"/home/me/secret/plan.txt");
    EXPECT_EQ(files[0].get(L"Buddy-Device-GUID"), kBuddyDevice);
    EXPECT_EQ(files[0].get(L"Recv-From"), f.store->get(std::wstring(kBuddyDevice) + L"_Recv_From"));

    ZHTTPHeaders share(L"SHARESCREEN");
    ZHTTPHeaders outerShare(L"DEVICEBROADCAST");
    outerShare.addContent(share.serialize());
    f.session->broadcast(outerShare);
    const std::vector<ZHTTPHeaders> sentShare = f.sentToDevice();
    ASSERT_EQ(sentShare.size(), 1u);
    ZHTTPHeaders receivedShare;
    ASSERT_TRUE(receivedShare.deserialize(sentShare[0].getContent(0)));
    const std::vector<ZHTTPHeaders> screen = drainQueue(*f.store, kScreen);
    ASSERT_EQ(screen.size(), 1u);
    EXPECT_EQ(screen[0].getMethod(), L"OPENSEND");
    EXPECT_EQ(screen[0].get(L"SSRC"), receivedShare.get(L"SSRC"));
    EXPECT_EQ(screen[0].get(L"Buddy-GUID"), kBuddy);
    EXPECT_FALSE(screen[0].get(L"Recv-From").empty());
    EXPECT_EQ(screen[0].get(L"Recv-From"), f.store->get(std::wstring(kBuddyDevice) + L"_Recv_From"));
}

// While in WF_ACK, a device's DEVICEBROADCAST is logged as ignored and is neither passed on nor
// answered. Once CONNECTED, the same request reaches the client queue unchanged, exactly once, and
// is answered 200.
TEST(ZDeviceSession, HandsADevicesBroadcastToTheClientOnceAndOnlyWhenConnected) {
    DeviceFixture waiting;
    waiting.driveTo(ZDeviceSession::WF_ACK);
    waiting.forgetSent();
    ZLogCapture log;
    ZHTTPHeaders chat(L"CHAT");
    chat.set(L"Action", L"send");
    chat.addContent(std::string("hello"));
    ZHTTPHeaders broadcast = waiting.fromDevice(L"DEVICEBROADCAST");
    broadcast.addContent(chat.serialize());
    waiting.request(broadcast);
    EXPECT_EQ(log.count(L"WARNING Request 'DEVICEBROADCAST' from (" + waiting.device.host() +
                        L") ignored, no state change."),
              1);
    EXPECT_TRUE(drainQueue(*waiting.store, kClient).empty());
    EXPECT_TRUE(waiting.sentToDevice().empty());

    DeviceFixture f;
    f.driveTo(ZDeviceSession::CONNECTED);
    f.forgetSent();
    f.request(broadcast);
    const std::vector<ZHTTPHeaders> client = drainQueue(*f.store, kClient);
    ASSERT_EQ(client.size(), 1u);
    EXPECT_EQ(client[0].serialize(), broadcast.serialize());
    const std::vector<ZHTTPHeaders> sent = f.sentToDevice();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].getResponse(), 200);
}

// Each in-session method, sent from a source other than the path agreed at connection, is logged
// and dropped: the state, the queues and the replies stay as they were.
TEST(ZDeviceSession, TakesInSessionRequestsOnlyFromTheAgreedPath) {
    for (const wchar_t* method : {L"DEVICEBROADCAST", L"BYE", L"UPDATE", L"PING"}) {
        DeviceFixture f;
        f.driveTo(ZDeviceSession::CONNECTED);
        f.forgetSent();
        f.drainAllQueues();
        ZLogCapture log;
        ZHTTPHeaders forged = f.fromDevice(method);
        forged.addContent(ZHTTPHeaders(L"CHAT").serialize());
        f.session->onRequest(f.peer.host(), L"127.0.0.1:9", forged);
        EXPECT_EQ(f.session->getState(), ZDeviceSession::CONNECTED) << ZToUTF8(method);
        EXPECT_TRUE(drainQueue(*f.store, kClient).empty()) << ZToUTF8(method);
        EXPECT_TRUE(drainQueue(*f.store, kCapture).empty()) << ZToUTF8(method);
        EXPECT_EQ(log.count(L"off the agreed path (" + f.device.host() + L"), ignoring."), 1) << ZToUTF8(method);
        EXPECT_TRUE(f.sentToDevice().empty()) << ZToUTF8(method);
    }
}

// Both a local capture change and a device UPDATE close and then reopen capture and playback, in
// that order. The file and screen services get nothing, so transfers and shares keep running.
TEST(ZDeviceSession, ACaptureChangeRestartsOnlyTheMediaStreams) {
    struct Row {
        const char* what;
        bool remote;
    };
    for (const Row& row : {Row{"our capture changed", false}, Row{"the device's capture changed", true}}) {
        DeviceFixture f;
        f.driveTo(ZDeviceSession::CONNECTED);
        f.drainAllQueues();
        if (row.remote) {
            ZHTTPHeaders update = f.fromDevice(L"UPDATE");
            update.set(L"Audio-Enabled", L"false");
            update.set(L"Video-Enabled", L"true");
            f.request(update);
        } else {
            f.session->onCaptureChanged();
        }
        EXPECT_EQ(methodsOf(drainQueue(*f.store, kCapture)), (std::vector<std::wstring>{L"CLOSE", L"OPEN"})) << row.what;
        EXPECT_EQ(methodsOf(drainQueue(*f.store, kPlayback)), (std::vector<std::wstring>{L"CLOSE", L"OPEN"})) << row.what;
        EXPECT_TRUE(drainQueue(*f.store, kFiles).empty()) << row.what << ": transfers go on";
        EXPECT_TRUE(drainQueue(*f.store, kScreen).empty()) << row.what << ": screen shares go on";
        EXPECT_EQ(f.session->getState(), ZDeviceSession::CONNECTED);
    }
}

// A device BYE in CONNECTED ends the session and stops all four services: CLOSE for media, CANCEL
// for files, and both screen directions closed.
TEST(ZDeviceSession, LeavingConnectedStopsEveryServiceOfTheDevice) {
    DeviceFixture f;
    f.driveTo(ZDeviceSession::CONNECTED);
    f.drainAllQueues();
    f.request(f.fromDevice(L"BYE"));
    EXPECT_EQ(f.session->getState(), ZDeviceSession::DISCONNECTED);
    EXPECT_EQ(methodsOf(drainQueue(*f.store, kCapture)), std::vector<std::wstring>{L"CLOSE"});
    EXPECT_EQ(methodsOf(drainQueue(*f.store, kPlayback)), std::vector<std::wstring>{L"CLOSE"});
    EXPECT_EQ(methodsOf(drainQueue(*f.store, kFiles)), std::vector<std::wstring>{L"CANCEL"});
    EXPECT_EQ(methodsOf(drainQueue(*f.store, kScreen)), (std::vector<std::wstring>{L"CLOSESEND", L"CLOSERECV"}));
}

// The BYEs crossed: in WF_BYERESPONSE the device's BYE gets a 200 with its CSeq and ends the
// session at once. Removed true also takes the buddy off Local_Buddy_List.
TEST(ZDeviceSession, CrossingGoodbyesAnswerEachOtherAndEndAtOnce) {
    DeviceFixture f;
    f.store->insert(L"Local_Buddy_List", kBuddy);
    f.driveTo(ZDeviceSession::WF_BYERESPONSE);
    f.forgetSent();
    ZHTTPHeaders bye = f.fromDevice(L"BYE");
    bye.set(L"Removed", L"true");
    // Only the device's agreed path may end the session.
    f.session->onRequest(f.peer.host(), L"127.0.0.1:9", bye);
    EXPECT_EQ(f.session->getState(), ZDeviceSession::WF_BYERESPONSE);
    f.request(bye);
    EXPECT_EQ(f.session->getState(), ZDeviceSession::DISCONNECTED);
    const std::vector<ZHTTPHeaders> sent = f.sentToDevice();
    ASSERT_EQ(sent.size(), 1u);
    std::wstring reason;
    EXPECT_EQ(sent[0].getResponse(reason), 200);
    EXPECT_EQ(sent[0].get(L"CSeq"), bye.get(L"CSeq"));
    EXPECT_FALSE(f.store->contains(L"Local_Buddy_List", kBuddy));
}

TEST(ZDeviceSession, TheGoodbyeOfOurSignOffIsNotTheBuddysInTheChatStatus) {
    // Our sign-off says nothing in the buddy's chat window; removing the
    // buddy shows the goodbye as it happens.
    const struct {
        bool removed;
        const wchar_t* status;
    } rows[] = {{false, nullptr}, {true, L" is disconnecting..."}};
    // One second after bye(), a sign-off leaves the chat status unset, while a removal shows "is
    // disconnecting...".
    for (const auto& row : rows) {
        DeviceFixture f;
        f.driveTo(ZDeviceSession::CONNECTED);
        f.session->bye(row.removed);
        ASSERT_EQ(f.session->getState(), ZDeviceSession::WF_BYERESPONSE);
        f.tick(1000000);
        if (row.status)
            EXPECT_EQ(f.store->get(kBuddy + L"_Chat_Status"), kBuddy + row.status);
        else
            EXPECT_FALSE(f.store->isSet(kBuddy + L"_Chat_Status")) << ZToUTF8(f.store->get(kBuddy + L"_Chat_Status"));
    }
}

// Removed true moves the buddy from Local_Buddy_List to Removed_Buddy_List.
TEST(ZDeviceSession, ARemovingBYETakesTheBuddyOffTheListForThisRun) {
    DeviceFixture f;
    f.store->insert(L"Local_Buddy_List", kBuddy);
    f.driveTo(ZDeviceSession::CONNECTED);
    ZHTTPHeaders bye = f.fromDevice(L"BYE");
    bye.set(L"Removed", L"true");
    f.request(bye);
    EXPECT_FALSE(f.store->contains(L"Local_Buddy_List", kBuddy));
    EXPECT_TRUE(f.store->contains(L"Removed_Buddy_List", kBuddy));
}

// Time-Bias is held within plus or minus 1440, the minutes of a day: an overlarge value stores the
// bound of its sign, and unparsable text stores 0.
TEST(ZDeviceSession, HoldsAPeersTimeBiasToADay) {
    struct Row {
        const wchar_t* bias;
        const wchar_t* stored;
    };
    for (const Row& row : {Row{L"-60", L"-60"}, Row{L"99999999999", L"1440"}, Row{L"-99999999999", L"-1440"},
                           Row{L"junk", L"0"}}) {
        DeviceFixture f;
        ZHTTPHeaders invite = f.invite();
        invite.set(L"Time-Bias", row.bias);
        f.request(invite);
        EXPECT_EQ(f.store->get(kBuddy + L"_Time_Bias"), row.stored) << ZToUTF8(row.bias);
    }
}

namespace {

// Two sessions facing each other over two real switchboards invite each
// other at the same moment; both must be connected within 30 s.
void collideOnce(SessionWorld& aWorld, SessionWorld& bWorld) {
    // a is the session aWorld keeps for kBuddy's device, and b the one bWorld keeps for ours. Each
    // has its own store, switchboard and server sink.
    ZDeviceSession* a = ZSAFENEW(ZDeviceSession, aWorld.store.get(), &aWorld.peer.sip(), kBuddy, kDevice);
    ZDeviceSession* b = ZSAFENEW(ZDeviceSession, bWorld.store.get(), &bWorld.peer.sip(), kMe, kMyDevice);
    // Routes each world's dispatched traffic to its session and drops HOLEPUNCH requests before
    // they reach it.
    struct Router : IZSIPClientListener {
        ZDeviceSession* session;
        void onRequest(const std::wstring& to, const std::wstring& from, const ZHTTPHeaders& r) override {
            if (r.getMethod() != L"HOLEPUNCH") session->onRequest(to, from, r);
        }
        void onResponse(const std::wstring& to, const std::wstring& from, const ZHTTPHeaders& q,
                        const ZHTTPHeaders& r) override {
            session->onResponse(to, from, q, r);
        }
    } aRouter, bRouter;
    aRouter.session = a;
    bRouter.session = b;
    ZLogCapture log;
    LogCategory categories("d");
    // Each invites the other at once: the server hands each INVITE over.
    a->waitForINVITEOK({L"local://" + bWorld.peer.host()});
    b->waitForINVITEOK({L"local://" + aWorld.peer.host()});
    ZDeviceSession::sendINVITE(aWorld.store.get(), &aWorld.peer.sip(), kBuddy);
    ZDeviceSession::sendINVITE(bWorld.store.get(), &bWorld.peer.sip(), kMe);
    // Reads all that a world's server sink received up to an END marker and hands each INVITE to
    // the other side's session, as the server would.
    auto forwardInvites = [](SessionWorld& from, SessionWorld& to, ZDeviceSession* target) {
        from.peer.port().send(L"", from.server.host(), std::string("END"));
        for (const Datagram& d : from.server.receiveUntil("END")) {
            ZHTTPHeaders invite = d.message();
            if (invite.getMethod() == L"INVITE") target->onRequest(to.peer.host(), from.peer.host(), invite);
        }
    };
    // Both INVITEs are delivered only after both were sent, so each session receives the other's
    // while waiting for its own and answers Busy.
    forwardInvites(aWorld, bWorld, b);
    forwardInvites(bWorld, aWorld, a);
    // Passes of the service loop, half a second apart: 30 s in all.
    for (int round = 0; round < 60 && !(a->isOnline() && b->isOnline()); ++round) {
        advance(500000);
        a->update();
        b->update();
        forwardInvites(aWorld, bWorld, b);
        forwardInvites(bWorld, aWorld, a);
        // Several short pump-and-dispatch rounds per pass let replies to replies be delivered
        // within the same pass.
        for (int i = 0; i < 3; ++i) {
            aWorld.peer.pump(5000);
            aWorld.peer.sip().dispatch(&aRouter);
            bWorld.peer.pump(5000);
            bWorld.peer.sip().dispatch(&bRouter);
        }
    }
    EXPECT_TRUE(a->isOnline());
    EXPECT_TRUE(b->isOnline());
    // Both refused at first; back-offs that end in the same pass collide again.
    EXPECT_GE(log.count(L"Received INVITE while waiting for ours to complete, responding BUSY."), 2);
    // No picture is stored here; every other warning would be a fault.
    for (const std::wstring& line : log.lines())
        if (line.find(L"copy image") == std::wstring::npos) {
            EXPECT_EQ(line.find(L"WARNING"), std::wstring::npos) << ZToUTF8(line);
        }
    // Sessions go before the drain, so late datagrams reach no session.
    delete a;
    delete b;
    // Nothing of this run may reach the next one.
    for (SessionWorld* world : {&aWorld, &bWorld}) {
        // Pumps until nothing arrives, returns every filled SIP bucket, resets the transaction
        // layer and empties the server sink, so the next run starts with nothing queued.
        while (world->peer.pump(20000) > 0) {
        }
        while (ZMegaPortBucket* bucket = world->peer.port().getSIPBucket()) world->peer.port().returnEmptyBucket(bucket);
        world->peer.sip().reset();
        world->server.receive(0);
    }
}

}  // namespace

TEST(ZDeviceSession, CollidingInvitationsSettleWithOneSideInvitingAgainEveryTime) {
    // Two sessions facing each other over two real switchboards, twenty times.
    SessionWorld aWorld(kMe, kMyDevice);
    SessionWorld bWorld(kBuddy, kDevice);
    // Both worlds are reused across runs; only collideOnce's cleanup keeps the runs apart.
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        collideOnce(aWorld, bWorld);
    }
}

// Names are looked up by number, and a number outside the known states or events yields <invalid>.
TEST(ZDeviceSession, NamesItsStatesAndEventsAndCallsAnythingElseInvalid) {
    EXPECT_EQ(ZDeviceSession::_getState(5), L"CONNECTED");
    EXPECT_EQ(ZDeviceSession::_getState(7), L"<invalid>");
    EXPECT_EQ(ZDeviceSession::_getEvent(6), L"REMOVEREQUESTED");
    EXPECT_EQ(ZDeviceSession::_getEvent(7), L"<invalid>");
}
