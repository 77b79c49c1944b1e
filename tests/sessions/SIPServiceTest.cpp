/*
 * Tests ZSIPService, which signs the user on and off with the signalling server, keeps one buddy
 * session per buddy, and routes peers' requests to them. ServiceFixture gives it a real UDP port
 * behind a ZMegaPort, a store whose Global_SIP_Host is a UDPSink the test answers by hand, and the
 * fake clock. Each pass files the datagrams that arrived into SIP buckets and then runs one
 * runOnce. Commands go in through ZSIPService_commandQueue, and what the service tells the client
 * is read back from ZClient_commandQueue.
 */
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ZBuddySession.h"
#include "ZSIPService.h"
#include "ZSessionHelpers.h"
#include "ZSessionProof.h"
#include "ZSessionTestSupport.h"

using namespace sessiontest;

namespace {

// The service over a loopback switchboard, a signalling server that the test
// answers by hand, and the passes of the loop run by the test.
class ServiceFixture {
public:
    ServiceFixture()
        : store(ZSAFENEW(ZInstance, ZFromUTF8(dir.file("settings.ini")))),
          udp(openExclusivePort()),
          port(ZSAFENEW(ZMegaPort, L"me")) {
        // Identity, server host and route are all set in the store before the service is
        // constructed from it.
        port->setUDPPort(udp);
        store->set(L"Local_User_GUID", kMe, false);
        store->set(L"Local_Device_GUID", kMyDevice, false);
        store->set(L"Global_SIP_Host", server.host(), false);
        store->set(L"Route_List", L"local://" + port->getLocalHost(), false);
        service.reset(ZSAFENEW(ZSIPService, store.get(), port.get()));
        // Transactions read the fake clock, so advance() drives their time-outs.
        service->getSIPClient()->setClock(&readFakeClock);
    }
    // Teardown reverses construction: the service first, then the port's buckets, then the socket.
    ~ServiceFixture() {
        service.reset();
        port->reset();
        ZNetUDPPortClose(udp);
    }

    // A command with no buddy leaves Buddy-GUID out entirely.
    void command(const std::wstring& method, const std::wstring& buddy = L"") {
        ZHTTPHeaders c(method);
        if (!buddy.empty()) c.set(L"Buddy-GUID", buddy);
        store->enqueue(L"ZSIPService_commandQueue", c.serialize());
    }
    // One pass of the loop after filing what has arrived, as the dispatch loop would.
    void pass(std::int64_t wait = 0) {
        if (ZNetWait({udp}, {}, {}, wait)) {
            std::string bytes;
            std::wstring from;
            while (ZNetUDPPortRecv(udp, bytes, from)) {
                ZMegaPortBucket* bucket = port->getEmtpyBucket();
                bucket->to = port->getLocalHost();
                bucket->from = from;
                bucket->buffer = bytes;
                port->fillSIPBucket(bucket);
            }
        }
        service->runOnce();
    }
    // The server's next request of that method.
    ZHTTPHeaders serverReceives(const std::wstring& method) {
        // Polls the server sink up to ten times and returns the first message of that method,
        // throwing away others read on the way; an empty header set means none came.
        for (int i = 0; i < 10; ++i)
            for (const Datagram& d : server.receive())
                if (d.message().getMethod() == method) return d.message();
        return ZHTTPHeaders();
    }
    // Copying the request's CSeq pairs the answer with its transaction; the pass that follows may
    // wait kPatienceUs for it to arrive.
    void serverAnswers(const ZHTTPHeaders& request, ZHTTPHeaders answer) {
        answer.set(L"CSeq", request.get(L"CSeq"));
        const std::string bytes = answer.serialize();
        ZNetUDPPortSend(server.port(), port->getLocalHost(), bytes.data(), static_cast<int>(bytes.size()));
        pass(kPatienceUs);
    }
    // A peer's request arriving at the service straight from the peer.
    void peerSends(const ZHTTPHeaders& request) { sendFrom(stranger, request); }
    // A request the signalling server passes on (an invitation).
    void serverSends(const ZHTTPHeaders& request) { sendFrom(server, request); }
    // The sending port decides whether the service treats the request as coming from the server or
    // from a peer.
    void sendFrom(UDPSink& sender, const ZHTTPHeaders& request) {
        const std::string bytes = request.serialize();
        ZNetUDPPortSend(sender.port(), port->getLocalHost(), bytes.data(), static_cast<int>(bytes.size()));
        pass(kPatienceUs);
    }
    // Each notification becomes the text "METHOD buddy"; a message without Buddy-GUID ends in a
    // space, as in "BUDDYLOGGEDOFF ".
    std::vector<std::wstring> clientNotifications() {
        std::vector<std::wstring> out;
        for (const ZHTTPHeaders& m : drainQueue(*store, L"ZClient_commandQueue"))
            out.push_back(m.getMethod() + L" " + m.get(L"Buddy-GUID"));
        return out;
    }
    // The command pass sends GETBUDDYLIST, and the server's 200 with the given list has to leave
    // the service ONLINE.
    void logOn(const std::wstring& buddyList) {
        command(L"BUDDYLOGON");
        pass();
        ZHTTPHeaders answer = response(200, L"OK");
        answer.set(L"Buddy-List", buddyList);
        serverAnswers(serverReceives(L"GETBUDDYLIST"), answer);
        ASSERT_EQ(service->getState(), ZSIPService::ONLINE);
    }

    ZTempDir dir;
    std::unique_ptr<ZInstance> store;
    UDPSink server;
    UDPSink stranger;
    ZNetUDPPort* udp;
    std::unique_ptr<ZMegaPort> port;
    std::unique_ptr<ZSIPService> service;
};

ZHTTPHeaders peerRequest(const std::wstring& method, const std::wstring& from) {
    ZHTTPHeaders m(method);
    m.set(L"From", from);
    m.set(L"From-Device-GUID", L"dev1");
    m.set(L"CSeq", L"1");
    m.set(L"Try-Route-List", L"local://127.0.0.1:9");
    return m;
}

}  // namespace

// Splitting on commas gives six entries; bob and carol are kept. ZClient and zclient are each
// refused, the entry with a semicolon counts as two refused identifiers, and the empty entry
// passes silently: four refusals in all.
TEST(ZSIPService, CreatesASessionForEachValidBuddyOfTheServersListAndRefusesTheRest) {
    ZLogCapture log;
    ServiceFixture f;
    f.logOn(L"bob@zandrel.test, ZClient, zclient, evil)@x;(/system?exit)@y, , carol@zandrel.test");
    EXPECT_EQ(f.service->getNumBuddies(), 2);
    EXPECT_NE(f.service->getBuddy(L"bob@zandrel.test"), nullptr);
    EXPECT_NE(f.service->getBuddy(L"carol@zandrel.test"), nullptr);
    EXPECT_EQ(f.clientNotifications(),
              (std::vector<std::wstring>{L"NEWBUDDY bob@zandrel.test", L"NEWBUDDY carol@zandrel.test"}));
    EXPECT_EQ(log.count(L"WARNING Refusing user identifier"), 4) << "'evil)@x' and '(/system?exit)@y' are two";
    EXPECT_EQ(f.store->get(L"Local_Buddy_List"), L"bob@zandrel.test, carol@zandrel.test");
}

// Only a lower-case user with one @ and an acceptable length gets a session, and only when its
// INVITE comes from the server's address. A stranger's PING, or an INVITE sent straight from
// another port, creates nothing.
TEST(ZSIPService, ARequestFromANonCanonicalUserCreatesNoSession) {
    struct Row {
        const char* what;
        std::wstring method, from;
        bool viaServer;
        int buddies;
    };
    const std::vector<Row> rows = {
        {"no From", L"INVITE", L"", true, 0},
        {"the client's own queue name", L"INVITE", L"ZClient", true, 0},
        {"upper case", L"INVITE", L"Bob@Zandrel.test", true, 0},
        {"two @", L"INVITE", L"bob@zandrel@test", true, 0},
        {"a command string", L"INVITE", L"a);(/system?exit@x", true, 0},
        {"too long", L"INVITE", std::wstring(130, L'a') + L"@x", true, 0},
        {"a stranger's PING", L"PING", L"dave@zandrel.test", false, 0},
        {"a stranger's INVITE through the server", L"INVITE", L"dave@zandrel.test", true, 1},
        // Another service on the same machine, or anyone who can send a datagram.
        {"an INVITE from anywhere but the server", L"INVITE", L"victim@zandrel.test", false, 0},
    };
    for (const Row& row : rows) {
        ServiceFixture f;
        f.logOn(L"");
        // Discards the sign-on notifications, so only this row's are counted.
        f.clientNotifications();
        if (row.viaServer) f.serverSends(peerRequest(row.method, row.from));
        else f.peerSends(peerRequest(row.method, row.from));
        EXPECT_EQ(f.store->contains(L"Local_Buddy_List", row.from), row.buddies > 0) << row.what;
        EXPECT_EQ(f.service->getNumBuddies(), row.buddies) << row.what;
        EXPECT_EQ(f.clientNotifications().size(), static_cast<std::size_t>(row.buddies)) << row.what;
    }
}

// With the pass wait far beyond kPatienceUs, runOnce runs on another thread. A message on the
// service queue or on a buddy's queue must end that wait within kPatienceUs.
TEST(ZSIPService, AMessageOnItsQueueOrABuddysEndsThePassWaitForSignalling) {
    ServiceFixture f;
    f.logOn(L"bob@zandrel.test");
    f.command(L"RESET");
    f.pass();
    ASSERT_EQ(f.service->getState(), ZSIPService::OFFLINE);
    struct Case {
        const wchar_t* queue;
        const wchar_t* method;
    };
    const Case cases[] = {
        {L"ZSIPService_commandQueue", L"BUDDYLOGON"},
        {L"bob@zandrel.test_commandQueue", L"DEVICEBROADCAST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ZToUTF8(c.queue));
        // A wait far beyond the test's patience: only the message can end it.
        f.service->setPassWait(20 * kPatienceUs);
        std::future<int> pass = std::async(std::launch::async, [&] { return f.service->runOnce(); });
        f.store->enqueue(c.queue, ZHTTPHeaders(c.method).serialize());
        ASSERT_EQ(pass.wait_for(std::chrono::microseconds(kPatienceUs)), std::future_status::ready);
        // The wait goes back to 0 so the passes that follow do not block.
        f.service->setPassWait(0);
        // Only the BUDDYLOGON case leaves a GETBUDDYLIST to answer; the buddy-queue case is ONLINE
        // already.
        if (f.service->getState() == ZSIPService::GETTING_BUDDY_LIST) {
            ZHTTPHeaders answer = response(200, L"OK");
            answer.set(L"Buddy-List", L"bob@zandrel.test");
            f.serverAnswers(f.serverReceives(L"GETBUDDYLIST"), answer);
        }
        EXPECT_EQ(f.service->getState(), ZSIPService::ONLINE);
        f.pass();
        // The pass after the wake-up has taken the message off its queue.
        EXPECT_EQ(f.store->length(c.queue), 0u);
    }
}

// With no buddy to wait for, BUDDYLOGOFF sends SETBUDDYLIST in the same pass. If the server stays
// silent past ZSIPSERVICE_STATE_TIMEOUT, the service still goes OFFLINE and tells the client
// BUDDYLOGGEDOFF.
TEST(ZSIPService, SignsOffWithoutBuddiesAndMovesOnWhenTheServerIsSilent) {
    ServiceFixture f;
    f.logOn(L"");
    f.command(L"BUDDYLOGOFF");
    f.pass();
    EXPECT_EQ(f.service->getState(), ZSIPService::SETTING_BUDDY_LIST) << "no buddy to wait for";
    EXPECT_FALSE(f.serverReceives(L"SETBUDDYLIST").empty());
    f.clientNotifications();
    advance(ZSIPSERVICE_STATE_TIMEOUT + 1);
    f.pass();
    EXPECT_EQ(f.service->getState(), ZSIPService::OFFLINE);
    EXPECT_EQ(f.clientNotifications(), std::vector<std::wstring>{L"BUDDYLOGGEDOFF "});
}

// The list request goes out and the status key shows it in the same pass; after the state time-out
// the service goes ONLINE with no buddies.
TEST(ZSIPService, GoesOnlineWithoutBuddiesWhenTheListNeverComes) {
    ServiceFixture f;
    f.command(L"BUDDYLOGON");
    f.pass();
    EXPECT_EQ(f.service->getState(), ZSIPService::GETTING_BUDDY_LIST);
    EXPECT_EQ(f.store->get(L"SIP_Status"), L"Getting buddy list") << "the pass's tick shows the new state";
    advance(ZSIPSERVICE_STATE_TIMEOUT + 1);
    f.pass();
    EXPECT_EQ(f.service->getState(), ZSIPService::ONLINE);
}

// A 300 Busy answer leaves bob's dev1 in WT_REINVITE. Sign-off still reaches SETBUDDYLIST with bob
// listed, and the server's 200 leaves the service OFFLINE with no buddy sessions.
TEST(ZSIPService, SignsOffEvenWhenABuddyIsWaitingToReinvite) {
    ServiceFixture f;
    f.logOn(L"bob@zandrel.test");
    ZBuddySession* bob = f.service->getBuddy(L"bob@zandrel.test");
    ASSERT_NE(bob, nullptr);
    ZHTTPHeaders invite(L"INVITE");
    invite.set(L"To", L"bob@zandrel.test");
    invite.set(L"CSeq", L"1");
    ZHTTPHeaders answer = response(100, L"Trying");
    answer.set(L"CSeq", L"1");
    answer.set(L"Device-List", L"dev1");
    answer.set(L"dev1-Route-List", L"local://" + f.stranger.host());
    bob->onResponse(f.port->getLocalHost(), f.server.host(), invite, answer);
    ZHTTPHeaders busy = response(300, L"Busy");
    busy.set(L"CSeq", L"1");
    bob->getDevice(L"dev1")->onResponse(f.port->getLocalHost(), f.stranger.host(), invite, busy);
    ASSERT_EQ(bob->getDevice(L"dev1")->getState(), ZDeviceSession::WT_REINVITE);

    f.command(L"BUDDYLOGOFF");
    f.pass();
    f.pass();
    EXPECT_EQ(f.service->getState(), ZSIPService::SETTING_BUDDY_LIST);
    ZHTTPHeaders stored = f.serverReceives(L"SETBUDDYLIST");
    EXPECT_EQ(stored.get(L"Buddy-List"), L"bob@zandrel.test");
    f.serverAnswers(stored, response(200, L"OK"));
    EXPECT_EQ(f.service->getState(), ZSIPService::OFFLINE);
    EXPECT_EQ(f.service->getNumBuddies(), 0);
}

// After REMOVEBUDDY, the server passing on bob's INVITE neither lists him again nor opens a
// device, though his session object remains.
TEST(ZSIPService, ARemovedBuddyStaysRemovedWhenItInvitesAgain) {
    ServiceFixture f;
    f.logOn(L"bob@zandrel.test");
    f.command(L"REMOVEBUDDY", L"bob@zandrel.test");
    f.pass();
    EXPECT_FALSE(f.store->contains(L"Local_Buddy_List", L"bob@zandrel.test"));
    f.serverSends(peerRequest(L"INVITE", L"bob@zandrel.test"));
    EXPECT_FALSE(f.store->contains(L"Local_Buddy_List", L"bob@zandrel.test"));
    EXPECT_EQ(f.service->getBuddy(L"bob@zandrel.test")->getNumDevices(), 0);
}

// A HOLEPUNCH creates no session, changes no state and gets no reply: the stranger receives
// nothing before its own END marker.
TEST(ZSIPService, NeverAnswersOrActsOnAHolePunch) {
    ServiceFixture f;
    f.logOn(L"");
    ZHTTPHeaders punch = peerRequest(L"HOLEPUNCH", L"dave@zandrel.test");
    punch.set(L"Sent-From", L"10.0.0.1:1");
    f.peerSends(punch);
    EXPECT_EQ(f.service->getNumBuddies(), 0);
    EXPECT_EQ(f.service->getState(), ZSIPService::ONLINE);
    f.port->send(L"", f.stranger.host(), std::string("END"));
    EXPECT_TRUE(f.stranger.receiveUntil("END").empty());
}

TEST(ZSIPService, AddsABuddyTheServerKnowsAndRefusesANameThatIsNone) {
    struct Row {
        std::wstring typed;
        int serverAnswer;  // 0: the request must not go out
        const wchar_t* status;
    };
    // Typed names go to the server lower-cased. A 200 adds one buddy and a 404 reports an unknown
    // user. A name failing the check is never sent and reports an unknown user at once.
    const std::vector<Row> rows = {
        {L"Carol@Zandrel.test", 200, L"Added to buddy list."},
        {L"nobody@zandrel.test", 404, L"Unknown user."},
        {L"carol); (/system?exit", 0, L"Unknown user."},
    };
    for (const Row& row : rows) {
        ServiceFixture f;
        f.logOn(L"");
        f.command(L"ADDBUDDY", row.typed);
        f.pass();
        if (row.serverAnswer) {
            const ZHTTPHeaders request = f.serverReceives(L"ADDBUDDY");
            EXPECT_EQ(request.get(L"Buddy-GUID"), ZToLower(row.typed));
            f.serverAnswers(request, response(row.serverAnswer, L"Answer"));
        }
        EXPECT_EQ(f.store->get(L"Add_Buddy_Status"), row.status) << ZToUTF8(row.typed);
        EXPECT_EQ(f.service->getNumBuddies(), row.serverAnswer == 200 ? 1 : 0) << ZToUTF8(row.typed);
    }
}

// The list has ZSIP_MAX_BUDDIES + 44 names, each followed by a comma; the trailing empty entry is
// skipped. Only the cap is kept, and each of the 44 extra names logs a warning naming 256 as the
// limit.
TEST(ZSIPService, KeepsAtMostItsLimitOfBuddies) {
    ZLogCapture log;
    ServiceFixture f;
    std::wstring list;
    for (int i = 0; i < ZSIP_MAX_BUDDIES + 44; ++i) list += L"u" + std::to_wstring(i) + L"@z.t,";
    f.logOn(list);
    EXPECT_EQ(f.service->getNumBuddies(), ZSIP_MAX_BUDDIES);
    EXPECT_EQ(log.count(L"WARNING Buddy list already holds 256 buddies, ignoring '"), 44);
}

// The report carries the stored text, email and our user. A 200 clears Bug_Report; a failure keeps
// it and puts the code and reason in the status.
TEST(ZSIPService, ReportsTheOutcomeOfABugReport) {
    struct Row {
        int code;
        const wchar_t* reason;
        const wchar_t* status;
        bool reportKept;
    };
    for (const Row& row : {Row{200, L"OK", L"Report submitted.", false},
                           Row{500, L"Oops", L"Report submission failed: #500 'Oops'", true}}) {
        ServiceFixture f;
        f.logOn(L"");
        f.store->set(L"Bug_Report", std::wstring(L"It crashed."), false);
        f.store->set(L"Local_Email", std::wstring(L"me@example.org"), false);
        f.command(L"BUGREPORT");
        f.pass();
        EXPECT_EQ(f.store->get(L"Bug_Report_Status"), L"Report sent...");
        const ZHTTPHeaders report = f.serverReceives(L"BUGREPORT");
        EXPECT_EQ(report.get(L"Text"), L"It crashed.");
        EXPECT_EQ(report.get(L"Email"), L"me@example.org");
        EXPECT_EQ(report.get(L"From"), kMe);
        f.serverAnswers(report, response(row.code, row.reason));
        EXPECT_EQ(f.store->get(L"Bug_Report_Status"), row.status);
        EXPECT_EQ(f.store->isSet(L"Bug_Report"), row.reportKept);
    }
}

// RESET drops every buddy session and the Combined_Buddy_Device_List key.
TEST(ZSIPService, AResetInAnyStateEmptiesTheBuddyList) {
    ServiceFixture f;
    f.logOn(L"bob@zandrel.test");
    f.store->set(L"Combined_Buddy_Device_List", std::wstring(L"bob@zandrel.test@dev1"), false);
    f.command(L"RESET");
    f.pass();
    EXPECT_EQ(f.service->getState(), ZSIPService::OFFLINE);
    EXPECT_EQ(f.service->getNumBuddies(), 0);
    EXPECT_FALSE(f.store->isSet(L"Combined_Buddy_Device_List"));
}

// An answer with the right CSeq but from the stranger's port is logged and ignored; the list is
// taken only from the server's own answer.
TEST(ZSIPService, TakesServerAnswersOnlyFromTheSignallingServer) {
    ZLogCapture log;
    ServiceFixture f;
    f.command(L"BUDDYLOGON");
    f.pass();
    const ZHTTPHeaders request = f.serverReceives(L"GETBUDDYLIST");
    ZHTTPHeaders forged = response(200, L"OK");
    forged.set(L"CSeq", request.get(L"CSeq"));
    forged.set(L"Buddy-List", L"mallory@zandrel.test");
    const std::string bytes = forged.serialize();
    ZNetUDPPortSend(f.stranger.port(), f.port->getLocalHost(), bytes.data(), static_cast<int>(bytes.size()));
    f.pass(kPatienceUs);
    EXPECT_EQ(f.service->getState(), ZSIPService::GETTING_BUDDY_LIST);
    EXPECT_EQ(f.service->getNumBuddies(), 0);
    EXPECT_EQ(log.count(L"which is not the signalling server, ignoring."), 1);
    ZHTTPHeaders real = response(200, L"OK");
    real.set(L"Buddy-List", L"bob@zandrel.test");
    f.serverAnswers(request, real);
    EXPECT_EQ(f.service->getState(), ZSIPService::ONLINE);
    EXPECT_NE(f.service->getBuddy(L"bob@zandrel.test"), nullptr);
}

// A sign-off that comes before any sign-on stays OFFLINE and tells the client in the same pass.
TEST(ZSIPService, AnswersASignOffBeforeAnySignOnAtOnce) {
    ServiceFixture f;
    f.command(L"BUDDYLOGOFF");
    f.pass();
    EXPECT_EQ(f.service->getState(), ZSIPService::OFFLINE);
    EXPECT_EQ(f.clientNotifications(), std::vector<std::wstring>{L"BUDDYLOGGEDOFF "});
}

// With a session key set, the server-bound ADDBUDDY, BUGREPORT, GETBUDDYLIST and SETBUDDYLIST must
// pass ZTestProvenWith for that key. The INVITE sent at sign-on carries no Session-Key header.
TEST(ZSIPService, ProvesTheUserWithTheSessionKeyToTheServerButNeverInAnInvitation) {
    const std::wstring key = L"00112233445566778899aabbccddeeff";
    ServiceFixture f;
    f.store->set(L"Local_Session_Key", key, false);
    f.logOn(L"bob@zandrel.test");
    const ZHTTPHeaders invite = f.serverReceives(L"INVITE");
    ASSERT_FALSE(invite.empty());
    EXPECT_FALSE(invite.isSet(L"Session-Key")) << "the service passes an INVITE on to the buddy as it came";
    f.command(L"ADDBUDDY", L"carol@zandrel.test");
    f.pass();
    EXPECT_TRUE(ZTestProvenWith(f.serverReceives(L"ADDBUDDY"), key));
    f.store->set(L"Bug_Report", std::wstring(L"It crashed."), false);
    f.command(L"BUGREPORT");
    f.pass();
    EXPECT_TRUE(ZTestProvenWith(f.serverReceives(L"BUGREPORT"), key));

    // A second fixture signs on with an empty list, so its sign-off sends SETBUDDYLIST at once.
    ServiceFixture quiet;
    quiet.store->set(L"Local_Session_Key", key, false);
    quiet.command(L"BUDDYLOGON");
    quiet.pass();
    const ZHTTPHeaders list = quiet.serverReceives(L"GETBUDDYLIST");
    EXPECT_TRUE(ZTestProvenWith(list, key));
    quiet.serverAnswers(list, response(200, L"OK"));
    quiet.command(L"BUDDYLOGOFF");
    quiet.pass();
    EXPECT_TRUE(ZTestProvenWith(quiet.serverReceives(L"SETBUDDYLIST"), key));
}

// A clock that drifted after the sign-in: the service refuses a request for
// its time alone and says its own; the request goes again once, a new one on
// the service's clock, and a second refusal is taken as the answer.
TEST(ZSIPService, ARequestRefusedForItsTimeGoesAgainOnceOnTheServicesClock) {
    ZLogCapture log;
    const std::wstring key = L"00112233445566778899aabbccddeeff";
    // One hour in microseconds, the amount the server's clock is set ahead by.
    const std::int64_t hour = 3600LL * 1000000;
    ServiceFixture f;
    f.store->set(L"Local_Session_Key", key, false);
    f.command(L"BUDDYLOGON");
    f.pass();
    // A 403 whose Service-Time is an hour ahead of the proof clock.
    const auto refuseForTime = [&](const ZHTTPHeaders& request) {
        ZHTTPHeaders refusal = response(403, L"Stale time");
        refusal.set(L"Service-Time", ZSessionProofClock() + hour);
        f.serverAnswers(request, refusal);
    };
    const ZHTTPHeaders first = f.serverReceives(L"GETBUDDYLIST");
    ASSERT_FALSE(first.empty());
    refuseForTime(first);
    // The retry has a new CSeq, is proven with the key, and has a Session-Time an hour ahead
    // within 10 s. The same offset is stored as Local_Service_Clock_Offset.
    const ZHTTPHeaders again = f.serverReceives(L"GETBUDDYLIST");
    ASSERT_FALSE(again.empty()) << "not sent again";
    EXPECT_NE(again.get(L"CSeq"), first.get(L"CSeq")) << "a new request, not a resend of the datagram";
    EXPECT_TRUE(ZTestProvenWith(again, key));
    EXPECT_NEAR(static_cast<double>(again.calc64(L"Session-Time") - ZSessionProofClock()), static_cast<double>(hour),
                10e6);
    EXPECT_NEAR(static_cast<double>(f.store->calc(L"Local_Service_Clock_Offset")), static_cast<double>(hour), 10e6);
    refuseForTime(again);
    // A third request would go out in the pass that took the refusal.
    bool third = false;
    // Listens for up to half a second for one more GETBUDDYLIST.
    for (const Datagram& d : f.server.receive(500000)) third |= d.message().getMethod() == L"GETBUDDYLIST";
    EXPECT_FALSE(third) << "sent a third time";
    // The time-stamp refusal message appears only once over both refusals.
    EXPECT_EQ(log.count(L"refused for its time stamp"), 1);
}
