/*
 * Tests a buddy session, which reads the server's answer to our INVITE, opens one device session
 * per usable listed device, writes the buddy's status keys into the shared store and drains the
 * buddy's own command queue. BuddyFixture builds one session over a SessionWorld's store and SIP
 * client for kBuddy. Each test calls onRequest, onResponse, update or bye directly. It then checks
 * the store, the captured log, or the datagrams that reached the device sink.
 */
#include <memory>
#include <string>
#include <vector>

#include "ZBuddySession.h"
#include "ZSessionHelpers.h"
#include "ZSessionTestSupport.h"

using namespace sessiontest;

namespace {

// A buddy session over the world's transaction layer.
class BuddyFixture : public SessionWorld {
public:
    // The session is built over the world's store and SIP client for kBuddy, so it shares every
    // store key and transaction the tests inspect.
    BuddyFixture() { buddy.reset(ZSAFENEW(ZBuddySession, store.get(), &peer.sip(), kBuddy)); }
    // Resetting inside the destructor body makes the session's teardown run while the device sink
    // and the whole world still exist.
    ~BuddyFixture() { buddy.reset(); }

    UDPSink device;
    std::unique_ptr<ZBuddySession> buddy;

    // Rebuilds the INVITE we would have sent to this buddy, with CSeq 1, so an answer that carries
    // CSeq 1 pairs with it in onResponse.
    ZHTTPHeaders ourInvite() {
        ZHTTPHeaders m(L"INVITE");
        m.set(L"CSeq", L"1");
        m.set(L"To", kBuddy);
        return m;
    }
    // An incoming request from the buddy with CSeq 7; its Try-Route-List points at the device
    // sink, so any reply lands there. An empty deviceGUID leaves From-Device-GUID out, which the
    // session answers with 400.
    ZHTTPHeaders request(const std::wstring& method, const std::wstring& deviceGUID) {
        ZHTTPHeaders m(method);
        m.set(L"From", kBuddy);
        if (!deviceGUID.empty()) m.set(L"From-Device-GUID", deviceGUID);
        m.set(L"CSeq", L"7");
        m.set(L"Try-Route-List", L"local://" + device.host());
        return m;
    }
    // Sends an END marker from the peer's port behind whatever the session sent, then reads every
    // datagram up to the marker, so the read stops at a known point instead of waiting.
    std::vector<ZHTTPHeaders> sentToDevice() {
        peer.port().send(L"", device.host(), std::string("END"));
        std::vector<ZHTTPHeaders> out;
        for (const Datagram& d : device.receiveUntil("END")) out.push_back(d.message());
        return out;
    }
};

}  // namespace

TEST(ZBuddySession, StartsOfflineWithTheDefaultClockText) {
    BuddyFixture f;
    // The clock placeholder is in place from construction; the online, offline and chat-status
    // keys appear only after update().
    EXPECT_EQ(f.store->get(kBuddy + L"_Time"), L"-:--pm");
    f.buddy->update();
    EXPECT_EQ(f.store->get(kBuddy + L"_Online"), L"0");
    EXPECT_EQ(f.store->get(kBuddy + L"_Offline"), L"1");
    EXPECT_EQ(f.store->get(kBuddy + L"_Chat_Status"), kBuddy + L" is offline.");
    EXPECT_TRUE(f.buddy->isOffline());
}

// The Device-List names 25 devices: five named ones plus d0 to d19. The log counts all 25, but
// sessions open only for names that pass the name check and have a usable route, and never more
// than ZSIP_MAX_DEVICES.
TEST(ZBuddySession, OpensOneSessionPerListedDeviceWithUsableRoutesOnly) {
    ZLogCapture log;
    LogCategory categories("b");
    BuddyFixture f;
    ZHTTPHeaders answer = response(100, L"Trying");
    answer.set(L"CSeq", L"1");
    std::wstring list = L"good, noroutes, ZClient, ../up, evil)dev";
    for (int i = 0; i < 20; ++i) list += L", d" + std::to_wstring(i);
    answer.set(L"Device-List", list);
    answer.set(L"good-Route-List", L"local://" + f.device.host() + L", evil://1.2.3.4:5");
    answer.set(L"ZClient-Route-List", L"local://10.0.0.1:5000");
    answer.set(L"../up-Route-List", L"local://10.0.0.1:5000");
    answer.set(L"evil)dev-Route-List", L"local://10.0.0.1:5000");
    for (int i = 0; i < 20; ++i) answer.set(L"d" + std::to_wstring(i) + L"-Route-List", L"local://10.0.0.2:5000");
    f.buddy->onResponse(f.peer.host(), f.store->get(L"Global_SIP_Host"), f.ourInvite(), answer);

    EXPECT_EQ(log.count(L"Buddy '" + kBuddy + L"' is online at 25 locations, sending HOLEPUNCH to each."), 1);
    ASSERT_NE(f.buddy->getDevice(L"good"), nullptr);
    EXPECT_EQ(f.buddy->getDevice(L"good")->getState(), ZDeviceSession::WF_INVITERESPONSE);
    EXPECT_EQ(f.store->get(L"good_Route_List"), L"local://" + f.device.host());
    EXPECT_EQ(f.buddy->getDevice(L"noroutes"), nullptr);
    EXPECT_EQ(f.buddy->getDevice(L"ZClient"), nullptr);
    EXPECT_EQ(f.buddy->getDevice(L"../up"), nullptr);
    EXPECT_EQ(f.buddy->getDevice(L"evil)dev"), nullptr);
    // Twenty-one names qualify (good and d0 to d19), yet the count stops at the cap.
    EXPECT_EQ(f.buddy->getNumDevices(), ZSIP_MAX_DEVICES);
    // The lower-cased key of the refused ZClient name is never written either.
    EXPECT_FALSE(f.store->isSet(L"zclient_Route_List"));
}

// A 400 answer to our INVITE means offline: no device session is opened and no device list is
// stored.
TEST(ZBuddySession, AnOfflineAnswerCreatesNothing) {
    BuddyFixture f;
    ZHTTPHeaders answer = response(400, L"Offline");
    answer.set(L"CSeq", L"1");
    f.buddy->onResponse(f.peer.host(), f.store->get(L"Global_SIP_Host"), f.ourInvite(), answer);
    EXPECT_EQ(f.buddy->getNumDevices(), 0);
    EXPECT_FALSE(f.store->isSet(kBuddy + L"_Device_List"));
}

// Each row is one request: listed says whether the buddy joins Local_Buddy_List, and answered400
// counts "Invalid request" replies. The INVITE with the refused device GUID still lists the buddy,
// but its device is refused with 400.
TEST(ZBuddySession, OnlyAnInvitationMakesSomebodyABuddy) {
    struct Row {
        const char* what;
        std::wstring method, device;
        bool listed;
        int answered400;
    };
    const std::vector<Row> rows = {
        {"an INVITE", L"INVITE", L"dev1", true, 0},
        {"a PING", L"PING", L"dev1", false, 0},
        {"a DEVICEBROADCAST", L"DEVICEBROADCAST", L"dev1", false, 0},
        {"a request without a device", L"PING", L"", false, 1},
        {"an INVITE with a hostile device", L"INVITE", L"ZClient_commandQueue", true, 1},
    };
    // A fresh fixture per row keeps one row's store keys and datagrams away from the next.
    for (const Row& row : rows) {
        BuddyFixture f;
        f.buddy->onRequest(f.peer.host(), f.device.host(), f.request(row.method, row.device));
        EXPECT_EQ(f.store->contains(L"Local_Buddy_List", kBuddy), row.listed) << row.what;
        int refused = 0;
        for (const ZHTTPHeaders& m : f.sentToDevice())
            if (m.getResponse() == 400 && m.getResponseReason() == L"Invalid request") ++refused;
        EXPECT_EQ(refused, row.answered400) << row.what;
    }
}

TEST(ZBuddySession, ARemovedBuddyDoesNotComeBackWithItsNextRequest) {
    BuddyFixture f;
    f.buddy->invite();
    ASSERT_TRUE(f.store->contains(L"Local_Buddy_List", kBuddy));
    // bye(true) removes the buddy from Local_Buddy_List; the PING and INVITE that follow neither
    // list it again nor open a device.
    f.buddy->bye(true);
    EXPECT_FALSE(f.store->contains(L"Local_Buddy_List", kBuddy));
    f.buddy->onRequest(f.peer.host(), f.device.host(), f.request(L"PING", L"dev1"));
    f.buddy->onRequest(f.peer.host(), f.device.host(), f.request(L"INVITE", L"dev1"));
    EXPECT_FALSE(f.store->contains(L"Local_Buddy_List", kBuddy));
    EXPECT_EQ(f.buddy->getNumDevices(), 0);
}

// A response to a request addressed to our own device GUID is logged and dropped before any device
// is looked up.
TEST(ZBuddySession, DropsAResponseFromItsOwnDevice) {
    ZLogCapture log;
    BuddyFixture f;
    ZHTTPHeaders original(L"PING");
    original.set(L"CSeq", L"3");
    original.set(L"To-Device-GUID", kMyDevice);
    f.buddy->onResponse(f.peer.host(), f.device.host(), original, responseTo(original, 200, L"OK"));
    EXPECT_EQ(log.count(L"WARNING Somehow received a response from ourselves; ignoring."), 1);
    EXPECT_EQ(f.buddy->getNumDevices(), 0);
}

// The queue holds a DEVICEBROADCAST wrapping a CHAT, an unknown SHUTDOWN, and bytes that do not
// parse. With no devices the broadcast goes nowhere, yet one update() empties the queue and logs
// each bad entry once.
TEST(ZBuddySession, DrainsItsQueueWhetherOrNotItHasDevices) {
    ZLogCapture log;
    BuddyFixture f;
    ZHTTPHeaders broadcast(L"DEVICEBROADCAST");
    broadcast.addContent(ZHTTPHeaders(L"CHAT").serialize());
    f.store->enqueue(kBuddy + L"_commandQueue", broadcast.serialize());
    f.store->enqueue(kBuddy + L"_commandQueue", ZHTTPHeaders(L"SHUTDOWN").serialize());
    f.store->enqueue(kBuddy + L"_commandQueue", std::string("\x01junk"));
    f.buddy->update();
    EXPECT_EQ(f.store->length(kBuddy + L"_commandQueue"), 0u);
    EXPECT_EQ(log.count(L"WARNING Unrecognized command 'SHUTDOWN' to ZSIPService, ignoring."), 1);
    // The malformed-command warning names the queue as the buddy joined to
    // ZSIPService_commandQueue with an @.
    EXPECT_EQ(log.count(L"WARNING Malformed command to '" + kBuddy + L"@ZSIPService_commandQueue', ignoring."), 1);
}

TEST(ZBuddySession, OurOwnSignOffLeavesTheChatStatusSayingNothingOfTheBuddy) {
    BuddyFixture f;
    ZHTTPHeaders answer = response(100, L"Trying");
    answer.set(L"CSeq", L"1");
    answer.set(L"Device-List", L"good");
    answer.set(L"good-Route-List", L"local://" + f.device.host());
    f.buddy->onResponse(f.peer.host(), f.store->get(L"Global_SIP_Host"), f.ourInvite(), answer);
    f.buddy->update();
    // One device waiting in WF_INVITERESPONSE makes update() report the buddy as connecting.
    ASSERT_EQ(f.store->get(kBuddy + L"_Chat_Status"), kBuddy + L" is connecting...");

    // We leave: the buddy's devices go with us, and the buddy is not
    // reported offline for it.
    f.buddy->bye(false);
    // bye(false) takes the devices down with us; the three passes let the session see them gone
    // and rewrite its status.
    for (int i = 0; i < 3; ++i) f.buddy->update();
    EXPECT_TRUE(f.buddy->isOffline());
    EXPECT_FALSE(f.store->isSet(kBuddy + L"_Chat_Status")) << ZToUTF8(f.store->get(kBuddy + L"_Chat_Status"));

    // Whatever the status said is gone with the session.
    f.store->set(kBuddy + L"_Chat_Status", kBuddy + L" is typing...", false);
    // Destroying the session clears the chat status even when another writer set it after the
    // sign-off.
    f.buddy.reset();
    EXPECT_FALSE(f.store->isSet(kBuddy + L"_Chat_Status"));
}
