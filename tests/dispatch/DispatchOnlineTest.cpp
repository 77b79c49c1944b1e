// Server choice, device identity, registration, and life while registered:
// keep-alive, NAT refresh, re-registration and sign-off.
#include <gtest/gtest.h>

#include <list>

#include "ZDispatchTestRig.h"
#include "ZPortable.h"
#include "ZServiceProof.h"
#include "ZSessionProof.h"

using namespace dispatchtest;

namespace {

// Brings the rig to CHOOSESERVER over a PUBLIC class.
void toServerChoice(Rig& rig) {
    const ZHTTPHeaders probe = rig.connect();
    rig.answerProbe(probe, rig.localHost, true, true, true);
    // ASSERT_TRUE inside a void helper returns only from the helper, so a caller that must stop
    // when CHOOSESERVER is never reached has to check the state again itself.
    ASSERT_TRUE(rig.passUntilState(ZDispatchService::CHOOSESERVER));
}

// Takes the next request of the method at the server without answering it.
ZHTTPHeaders takeAtServer(Rig& rig, const wchar_t* method, std::wstring* from = nullptr) {
    ZHTTPHeaders request;
    std::wstring sender;
    // EXPECT_TRUE records the failure but goes on, so when nothing arrives the caller still gets
    // back an empty header set and a sender left empty.
    EXPECT_TRUE(rig.sip[0].receive(method, request, sender)) << "no request reached the server";
    if (from) *from = sender;
    return request;
}

// A plain function pointer is handed to setSleep, and it cannot capture, so the last sleep it was
// asked for lands in this global; -1 means no sleep was asked for.
std::int64_t g_slept = -1;
void recordSleep(std::int64_t microseconds) { g_slept = microseconds; }

// Setting values are in milliseconds and the sleep is in microseconds. 9300000000000000 is first
// held to 60000 and then multiplied to 60000000, so it never overflows. -20 is held to 0 and no
// sleep is asked for, so g_slept stays -1. 250 is in range and becomes 250000.
TEST(ZDispatchServiceConnect, AStartupSleepOutOfRangeIsHeldBeforeItIsMultiplied) {
    const struct {
        const wchar_t* setting;
        std::int64_t slept;
        const wchar_t* warning;
    } rows[] = {
        {L"9300000000000000", 60000000, L"WARNING Setting 'Startup_Sleep' of 9300000000000000 is out of range, using 60000."},
        {L"-20", -1, L"WARNING Setting 'Startup_Sleep' of -20 is out of range, using 0."},
        {L"250", 250000, nullptr},
    };
    for (const auto& row : rows) {
        // A fresh log capture and rig for each row, so each row's warning count starts at zero.
        ZLogCapture log;
        Rig rig;
        g_slept = -1;
        rig.service->setSleep(recordSleep);
        rig.instance->set(L"Startup_Sleep", std::wstring(row.setting), false);
        rig.connect();
        EXPECT_EQ(g_slept, row.slept) << ZToUTF8(row.setting);
        // A value out of range gives exactly one warning line, and a value in range gives none.
        EXPECT_EQ(log.count(L"WARNING Setting '"), row.warning ? 1 : 0) << ZToUTF8(row.setting);
        if (row.warning) {
            EXPECT_TRUE(log.contains(row.warning)) << ZToUTF8(row.setting);
        }
        // Whatever the sleep, connect leaves the service in STUN, the step before server choice.
        EXPECT_EQ(rig.state(), ZDispatchService::STUN);
    }
}

// Only sip[1] is answered and sip[0] never is, so the service is shown to choose by answer and not
// by its place in the list.
TEST(ZDispatchServiceServerChoice, ChoosesTheFirstServerThatAnswersWithSuccess) {
    ZLogCapture log;
    LogCategory categories("p");
    Rig rig;
    toServerChoice(rig);
    ZHTTPHeaders ping;
    std::wstring from;
    ASSERT_TRUE(rig.sip[1].receive(L"PING", ping, from));
    rig.sip[1].answer(from, answerTo(ping, 200));
    rig.passUntilState(ZDispatchService::DEVICEGUID);
    EXPECT_TRUE(log.contains(L"SIP server '" + rig.sip[1].host() + L"' first to respond, choosing it."));
    // The chosen server's host is kept in the Global_SIP_Host setting.
    EXPECT_EQ(rig.get(L"Global_SIP_Host"), rig.sip[1].host());
    EXPECT_TRUE(log.contains(L"Requesting device GUID"));
    EXPECT_EQ(rig.state(), ZDispatchService::DEVICEGUID);
}

TEST(ZDispatchServiceServerChoice, NeverChoosesAServerThatRefuses) {
    ZLogCapture log;
    Rig rig;
    toServerChoice(rig);
    // A 503 is an answer but no success; passUntil runs the service until the refusal is logged.
    rig.answerAtServer(L"PING", 503);
    rig.passUntil([&] { return log.contains(L"is not a success, not choosing it."); });
    EXPECT_EQ(rig.state(), ZDispatchService::CHOOSESERVER);
    EXPECT_FALSE(rig.instance->isSet(L"Global_SIP_Host"));
    EXPECT_TRUE(log.contains(L"is not a success, not choosing it."));
}

// An answer is taken only from a listed server, even when its CSeq matches the PING.
TEST(ZDispatchServiceServerChoice, NeverChoosesAHostOutsideTheList) {
    Rig rig;
    toServerChoice(rig);
    // A stranger answers a PING it overheard, number and all.
    const ZHTTPHeaders ping = takeAtServer(rig, L"PING");
    // FakeHost sends from its own address, which is not in the SIP host list.
    FakeHost stranger;
    stranger.answer(rig.localHost, answerTo(ping, 200));
    // One pass is enough for the stray answer to be read; the state check then shows it was
    // dropped.
    rig.pass();
    EXPECT_EQ(rig.state(), ZDispatchService::CHOOSESERVER);
    EXPECT_FALSE(rig.instance->isSet(L"Global_SIP_Host"));
}

TEST(ZDispatchServiceServerChoice, GivesUpWhenNoServerAnswers) {
    ZLogCapture log;
    Rig rig;
    toServerChoice(rig);
    // Moving the test clock six seconds with no answer is past the wait for PING answers, so the
    // service goes Offline and sends one DISCONNECTED notification.
    advance(6000000);
    rig.pass();
    EXPECT_EQ(rig.state(), ZDispatchService::Offline);
    EXPECT_EQ(rig.notifications(), std::vector<std::wstring>{L"DISCONNECTED"});
    EXPECT_TRUE(log.contains(L"WARNING 'PING' requests timed out to '"));
}

// Each refusal is a 403 carrying a Service-Time one hour ahead. The first refusal makes the
// service store that offset and send a fresh, signed DEVICEGUID request stamped on the service's
// clock. The second refusal is not retried.
TEST(ZDispatchServiceRegistration, ARequestRefusedForItsTimeGoesAgainOnceOnTheServicesClock) {
    ZLogCapture log;
    const std::wstring key = L"0123456789abcdef0123456789abcdef";
    Rig rig;
    rig.instance->set(L"Local_Session_Key", key, false);
    toServerChoice(rig);
    rig.answerAtServer(L"PING", 200);
    rig.passUntilState(ZDispatchService::DEVICEGUID);
    // The service's clock is an hour ahead of ours.
    const std::int64_t hour = 3600LL * 1000000;
    const auto refuseForTime = [&](ZHTTPHeaders& request) {
        std::wstring from;
        // Each receive waits up to 20000 while passUntil keeps the service running, so the request
        // has time to go out.
        if (!rig.passUntil([&] { return rig.sip[0].receive(L"DEVICEGUID", request, from, 20000); })) return false;
        ZHTTPHeaders refusal = answerTo(request, 403, L"Stale time");
        refusal.set(L"Service-Time", ZSessionProofClock() + hour);
        rig.sip[0].answer(from, refusal);
        return true;
    };
    ZHTTPHeaders first;
    ASSERT_TRUE(refuseForTime(first));
    ZHTTPHeaders again;
    ASSERT_TRUE(refuseForTime(again));
    EXPECT_NE(again.get(L"CSeq"), first.get(L"CSeq")) << "a new request, not a resend of the datagram";
    EXPECT_TRUE(ZTestProvenWith(again, key));
    // The tolerance 10e6 is ten million microseconds, ten seconds, which leaves room for the time
    // the test takes to run.
    EXPECT_NEAR(static_cast<double>(again.calc64(L"Session-Time") - ZSessionProofClock()), static_cast<double>(hour),
                10e6);
    EXPECT_NEAR(static_cast<double>(rig.instance->calc(L"Local_Service_Clock_Offset")), static_cast<double>(hour), 10e6);
    // The second refusal is the state machine's: no third request.
    EXPECT_TRUE(rig.passUntil([&] { return rig.state() != ZDispatchService::DEVICEGUID; }));
    EXPECT_EQ(log.count(L"refused for its time stamp"), 1);
}

// The service's time comes in answers anyone on the way could forge: a text
// beyond 64 bits is no time, not one wrapped around into a wild offset.
TEST(ZDispatchServiceRegistration, TakesTheServicesClockOnlyFromATimeSixtyFourBitsHold) {
    // Each row first resets the offset to 0, so a time that is refused shows up as an offset still
    // at 0. 9223372036854775808 is one past the largest int64 and 9999999999999999999 is far
    // beyond it. 12a is not a number at all. Only the time one hour ahead is taken.
    Rig rig;
    const std::int64_t hour = 3600LL * 1000000;
    const std::wstring ahead = ZToString(ZSessionProofClock() + hour);
    const struct {
        std::wstring time;
        bool taken;
    } kTimes[] = {{L"9999999999999999999", false}, {L"9223372036854775808", false}, {L"12a", false}, {ahead, true}};
    for (const auto& t : kTimes) {
        rig.instance->set(L"Local_Service_Clock_Offset", std::int64_t{0}, false);
        ZHTTPHeaders answer = answerTo(ZHTTPHeaders(L"DEVICEGUID"), 403, L"Stale time");
        answer.set(L"Service-Time", t.time);
        EXPECT_EQ(ZServiceTakeTime(*rig.instance, answer), t.taken) << ZToUTF8(t.time);
        if (t.taken) {
            EXPECT_NEAR(static_cast<double>(rig.instance->calc(L"Local_Service_Clock_Offset")), static_cast<double>(hour),
                        10e6);
        } else {
            EXPECT_EQ(rig.instance->calc(L"Local_Service_Clock_Offset"), 0) << ZToUTF8(t.time);
        }
    }
}

// A preset session key makes DEVICEGUID, REGISTER and later requests carry a proof made with it,
// which ZTestProvenWith checks.
TEST(ZDispatchServiceRegistration, KeepsTheDeviceIdentityAndRegistersWithTheRouteList) {
    Rig rig;
    rig.instance->set(L"Local_Session_Key", L"0123456789abcdef0123456789abcdef", false);
    toServerChoice(rig);
    rig.answerAtServer(L"PING", 200);
    rig.passUntilState(ZDispatchService::DEVICEGUID);
    // The DEVICEGUID answer hands over the identity in its Device-GUID header.
    const ZHTTPHeaders identity = rig.answerAtServer(L"DEVICEGUID", 200, L"Device-GUID", L"device-7");
    EXPECT_TRUE(ZTestProvenWith(identity, L"0123456789abcdef0123456789abcdef"));
    rig.passUntilState(ZDispatchService::Registering);
    EXPECT_EQ(rig.get(L"Local_Device_GUID"), L"device-7");
    // The identity is written to settings.ini, but no part of the session key is. The search uses
    // the key's first sixteen characters, which also catches it written in full.
    const std::string settings = ZTestReadFile(rig.dir.file("settings.ini"));
    EXPECT_NE(settings.find("device-7"), std::string::npos);
    EXPECT_EQ(settings.find("0123456789abcdef"), std::string::npos);
    const ZHTTPHeaders registration = rig.answerAtServer(L"REGISTER", 200);
    EXPECT_EQ(registration.get(L"Device-GUID"), L"device-7");
    EXPECT_EQ(registration.get(L"From"), L"alice@zandrel.net");
    EXPECT_EQ(registration.get(L"Route-List"), L"local://" + rig.localHost);
    EXPECT_TRUE(ZTestProvenWith(registration, L"0123456789abcdef0123456789abcdef"));
    rig.passUntilState(ZDispatchService::Online);
    EXPECT_EQ(rig.state(), ZDispatchService::Online);
    EXPECT_EQ(rig.notifications(), std::vector<std::wstring>{L"CONNECTED"});
    // Once Online, the port shares the same local host that was registered.
    EXPECT_EQ(rig.megaPort->getLocalHost(), rig.localHost);
}

TEST(ZDispatchServiceRegistration, RefusesADeviceIdentityAnswerWithoutAnIdentity) {
    Rig rig;
    toServerChoice(rig);
    rig.answerAtServer(L"PING", 200);
    rig.passUntilState(ZDispatchService::DEVICEGUID);
    // A 200 answer with no Device-GUID header is refused. The service goes Offline and keeps no
    // identity.
    rig.answerAtServer(L"DEVICEGUID", 200);
    rig.passUntilState(ZDispatchService::Offline);
    EXPECT_EQ(rig.state(), ZDispatchService::Offline);
    EXPECT_FALSE(rig.instance->isSet(L"Local_Device_GUID"));
}

TEST(ZDispatchServiceRegistration, ARefusedRegistrationAsksForANewIdentity) {
    ZLogCapture log;
    Rig rig;
    // With an identity already stored, the service skips DEVICEGUID and goes from server choice
    // straight to Registering.
    rig.instance->set(L"Local_Device_GUID", std::wstring(L"stale"), true);
    toServerChoice(rig);
    rig.answerAtServer(L"PING", 200);
    rig.passUntilState(ZDispatchService::Registering);
    EXPECT_EQ(rig.state(), ZDispatchService::Registering);
    // A 404 to REGISTER is taken to mean the stored identity is stale, so a new DEVICEGUID request
    // follows, which takeAtServer confirms was sent.
    rig.answerAtServer(L"REGISTER", 404);
    rig.passUntilState(ZDispatchService::DEVICEGUID);
    EXPECT_TRUE(log.contains(L"WARNING 'REGISTER' failed, suspect device GUID is stale -- requesting new DEVICEGUID"));
    EXPECT_EQ(rig.state(), ZDispatchService::DEVICEGUID);
    takeAtServer(rig, L"DEVICEGUID");
}

// ---- online ----------------------------------------------------------------------------

TEST(ZDispatchServiceOnline, TheRefreshTestDoublesItsDelayUpToTheCap) {
    ZLogCapture log;
    LogCategory categories("p");
    Rig rig;
    rig.goOnline();
    // The Delay header is in microseconds and starts at one second. Each success doubles it up to
    // ZDISPATCH_MAX_REFRESH_PERIOD. Over ten rounds the delays run 1, 2, 4, 8, 16, 32, 64, 120,
    // 120 and 120 seconds, as the log lines below show.
    std::int64_t expected = 1000000;
    for (int round = 0; round < 10; ++round) {
        ZHTTPHeaders test;
        std::wstring from;
        // Refresh tests go to stun[3].
        ASSERT_TRUE(rig.stun[3].receive(L"STUN", test, from));
        EXPECT_EQ(test.calc64(L"Delay"), expected);
        rig.stun[3].answer(from, answerTo(test, 200));
        // passUntil waits until this round's success is logged before the next test is awaited, so
        // rounds cannot overlap.
        ASSERT_TRUE(rig.passUntil([&] { return log.count(L"NAT refresh succeeded with ") == round + 1; }));
        expected = std::min<std::int64_t>(expected * 2, ZDISPATCH_MAX_REFRESH_PERIOD);
        EXPECT_LE(rig.instance->calc(L"NAT_Refresh_Period_S"), 120);
    }
    EXPECT_TRUE(log.contains(L"NAT refresh succeeded with 1s period, trying 2s"));
    EXPECT_TRUE(log.contains(L"NAT refresh succeeded with 2s period, trying 4s"));
    EXPECT_TRUE(log.contains(L"NAT refresh succeeded with 64s period, trying 120s"));
    EXPECT_TRUE(log.contains(L"NAT refresh succeeded with 120s period, trying 120s"));
    EXPECT_EQ(rig.get(L"NAT_Refresh_Period_S"), L"120");
}

TEST(ZDispatchServiceOnline, ALostRefreshTestHalvesTheDelay) {
    ZLogCapture log;
    LogCategory categories("p");
    Rig rig;
    rig.goOnline();
    ZHTTPHeaders test;
    std::wstring from;
    // The first test, at one second, is answered and raises the delay to two seconds.
    ASSERT_TRUE(rig.stun[3].receive(L"STUN", test, from));
    rig.stun[3].answer(from, answerTo(test, 200));
    ASSERT_TRUE(rig.passUntil([&] { return log.contains(L"NAT refresh succeeded with 1s period, trying 2s"); }));
    // The second test, at two seconds, is taken and never answered. Moving the clock 4.1 s runs
    // past its wait, which halves the period back to one second.
    ASSERT_TRUE(rig.stun[3].receive(L"STUN", test, from));
    advance(4100000);
    rig.pass();
    EXPECT_TRUE(log.contains(L"NAT refresh FAILED with 2s period, trying 1s"));
    EXPECT_EQ(rig.get(L"NAT_Refresh_Period_S"), L"1");
}

TEST(ZDispatchServiceOnline, TheKeepAlivePeriodNeverPassesTheCap) {
    Rig rig;
    rig.goOnline();
    // A period of 100000 seconds is set far above the cap to show that the keep-alive timer still
    // uses the cap.
    rig.instance->set(L"NAT_Refresh_Period_S", std::int64_t{100000}, false);
    rig.pass();
    rig.answerAtServer(L"PING", 200);
    // Waiting for NAT_Mapping_Age makes sure the first keep-alive has been answered before the
    // clock is moved.
    ASSERT_TRUE(rig.passUntil([&] { return rig.instance->isSet(L"NAT_Mapping_Age"); }));
    // drain clears earlier requests, so the PING received below can only be one sent after the
    // capped wait.
    rig.sip[0].drain();
    advance(ZDISPATCH_MAX_REFRESH_PERIOD + 1000000);
    rig.pass();
    ZHTTPHeaders ping;
    std::wstring from;
    EXPECT_TRUE(rig.sip[0].receive(L"PING", ping, from, 200000));
}

TEST(ZDispatchServiceOnline, SixLostKeepAlivesEndTheConnection) {
    ZLogCapture log;
    Rig rig;
    rig.goOnline();
    // Each tick moves 1.1 s with no answers. The loop stops early once the service leaves Online,
    // and six lost keep-alives are enough to reconnect.
    for (int i = 0; i < 6 && rig.state() == ZDispatchService::Online; ++i) {
        advance(1100000);
        rig.pass();
    }
    EXPECT_TRUE(log.contains(L"WARING PING failed 6 consecutive times, reconnecting."));
    EXPECT_EQ(rig.state(), ZDispatchService::Offline);
}

TEST(ZDispatchServiceOnline, AChangedMappingEndsTheConnection) {
    ZLogCapture log;
    Rig rig;
    rig.goOnline();
    rig.pass();
    // The Observed-Host differs from the mapping the service holds, so it takes the mapping as
    // changed and goes Offline.
    rig.answerAtServer(L"PING", 200, L"Observed-Host", L"198.51.100.1:1234");
    rig.passUntilState(ZDispatchService::Offline);
    EXPECT_TRUE(log.contains(L"WARNING Global mapping has changed after "));
    EXPECT_EQ(rig.state(), ZDispatchService::Offline);
}

TEST(ZDispatchServiceOnline, AForgedKeepAliveAnswerCountsAsLostAndNeverDisconnects) {
    // What anyone can send from the server's address with a guessed number.
    struct Forgery {
        int code;
        const wchar_t* observed;
        const wchar_t* warning;
    };
    // The first three rows are successes whose Observed-Host is missing, a broadcast address, or
    // has no port. The last two rows are refusals. Each must count only as a lost keep-alive.
    const Forgery forgeries[] = {
        {200, nullptr, L"WARNING Keep-alive answer without a valid 'Observed-Host', ignoring."},
        {200, L"255.255.255.255:9", L"WARNING Keep-alive answer without a valid 'Observed-Host', ignoring."},
        {200, L"198.51.100.1", L"WARNING Keep-alive answer without a valid 'Observed-Host', ignoring."},
        {503, nullptr, L"WARNING: Assertion failed. (recvResponse.succeeded( ))"},
        {503, L"198.51.100.1:1234", L"WARNING: Assertion failed. (recvResponse.succeeded( ))"},
    };
    for (const Forgery& forgery : forgeries) {
        ZLogCapture log;
        Rig rig;
        rig.goOnline();
        rig.pass();
        ZHTTPHeaders ping;
        std::wstring from;
        ASSERT_TRUE(rig.sip[0].receive(L"PING", ping, from));
        ZHTTPHeaders answer = answerTo(ping, forgery.code, forgery.code == 200 ? L"OK" : L"Unavailable");
        if (forgery.observed) answer.set(L"Observed-Host", forgery.observed);
        rig.sip[0].answer(from, answer);
        // passUntil waits for this row's warning, and the checks that follow show nothing else
        // changed: the service stays Online, no mapping change is logged, and no mapping age is
        // set.
        EXPECT_TRUE(rig.passUntil([&] { return log.contains(forgery.warning); })) << forgery.code;
        EXPECT_EQ(rig.state(), ZDispatchService::Online) << forgery.code;
        EXPECT_FALSE(log.contains(L"Global mapping has changed")) << forgery.code;
        EXPECT_FALSE(rig.instance->isSet(L"NAT_Mapping_Age")) << forgery.code;
        // The next keep-alive goes out and a true answer is taken again.
        advance(1100000);
        rig.pass();
        rig.answerAtServer(L"PING", 200);
        EXPECT_TRUE(rig.passUntil([&] { return rig.instance->isSet(L"NAT_Mapping_Age"); })) << forgery.code;
        EXPECT_EQ(rig.state(), ZDispatchService::Online) << forgery.code;
    }
}

TEST(ZDispatchServiceOnline, AnswersForgedFromTheServersAddressWithCountedNumbersChangeNothing) {
    ZLogCapture log;
    Rig rig;
    rig.goOnline();
    rig.pass();
    ZHTTPHeaders ping;
    std::wstring from;
    ASSERT_TRUE(rig.sip[0].receive(L"PING", ping, from));
    // Every number a run that starts at 1 could have used, answered from the
    // server's own address: once as a moved mapping, once as a refusal.
    for (int cseq = 1; cseq < 300; ++cseq) {
        const std::string number = "CSeq: " + std::to_string(cseq) + " (ZDispatchService)\r\n";
        rig.sip[0].send(rig.localHost, "HTTP/1.1 200 OK\r\n" + number + "Observed-Host: 198.51.100.1:1234\r\n\r\n");
        rig.sip[0].send(rig.localHost, "HTTP/1.1 403 Refused\r\n" + number + "\r\n");
        // Passing every 25 numbers lets the service read the forgeries in batches as they are
        // sent.
        if (cseq % 25 == 0) rig.pass();
    }
    // The true answer comes last and is still taken.
    ZHTTPHeaders answer = answerTo(ping, 200);
    // The true answer reports the same host the PING gave as Global-Host, so the mapping is
    // unchanged.
    answer.set(L"Observed-Host", ping.get(L"Global-Host"));
    rig.sip[0].answer(from, answer);
    EXPECT_TRUE(rig.passUntil([&] { return rig.instance->isSet(L"NAT_Mapping_Age"); }));
    EXPECT_EQ(rig.state(), ZDispatchService::Online);
    EXPECT_FALSE(log.contains(L"Global mapping has changed"));
    EXPECT_FALSE(log.contains(L"requesting new DEVICEGUID"));
    // device-1 is the identity goOnline registers with, and it is kept through all the forged
    // refusals.
    EXPECT_EQ(rig.get(L"Local_Device_GUID"), L"device-1");
}

TEST(ZDispatchServiceOnline, EachServiceNumbersFromItsOwnUnguessableStart) {
    // Two runs, and the transaction layer beside them: a stranger who saw one
    // number learns nothing of another run's.
    Rig first;
    Rig second;
    const std::int64_t a = ZToInt64(first.connect().get(L"CSeq"));
    const std::int64_t b = ZToInt64(second.connect().get(L"CSeq"));
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    // The first CSeq lies between 1 and 0x7FFFFFFF.
    EXPECT_LE(a, 0x7FFFFFFF);
    EXPECT_NE(a, b);
    // a + b must be above 600. For example, if both runs started at 300 or below, the sum would be
    // at most 600 and the check fails, so at least one run starts outside the range forged above.
    EXPECT_GT(a + b, 600) << "both runs started among the first numbers";
}

TEST(ZDispatchServiceOnline, ABroadcastEntryInTheHostListsCostsNothingButAWarning) {
    ZLogCapture log;
    Rig rig;
    rig.instance->set(L"Global_SIP_Host_List",
                      std::list<std::wstring>{L"255.255.255.255:9", L"224.0.0.1:5060", rig.sip[0].host()}, false);
    std::list<std::wstring> stunHosts;
    rig.instance->get(L"Global_STUN_Host_List", stunHosts);
    stunHosts.push_front(L"0.0.0.0:3478");
    rig.instance->set(L"Global_STUN_Host_List", stunHosts, false);
    rig.goOnline();
    EXPECT_EQ(rig.state(), ZDispatchService::Online);
    EXPECT_EQ(log.count(L"WARNING Refusing SIP host '255.255.255.255:9' that names no single host, ignoring."), 1);
    EXPECT_EQ(log.count(L"WARNING Refusing SIP host '224.0.0.1:5060' that names no single host, ignoring."), 1);
    EXPECT_EQ(log.count(L"WARNING Refusing STUN host '0.0.0.0:3478' that names no single host, ignoring."), 1);
    // Refused entries are only logged, and no socket is closed because of them.
    EXPECT_FALSE(log.contains(L", closing.("));
}

TEST(ZDispatchServiceOnline, AKeepAliveAnswerMeasuresTheRoundTrip) {
    Rig rig;
    rig.goOnline();
    rig.pass();
    rig.answerAtServer(L"PING", 200);
    ASSERT_TRUE(rig.passUntil([&] { return rig.instance->isSet(L"NAT_Mapping_Age"); }));
    // The round trip is reported in milliseconds and the mapping age in seconds.
    EXPECT_TRUE(ZEndsWith(rig.get(L"SIP_Ping"), L"ms"));
    EXPECT_TRUE(ZEndsWith(rig.get(L"NAT_Mapping_Age"), L"s"));
}

// Re-registration.
void toReregistering(Rig& rig) {
    rig.goOnline();
    // drain clears requests from going online, so the only REGISTER left at the server is the
    // re-registration.
    rig.sip[0].drain();
    // Moving the clock 901 s past going online brings the service into Reregistering.
    advance(901000000);
    rig.pass();
    ASSERT_EQ(rig.state(), ZDispatchService::Reregistering);
}

TEST(ZDispatchServiceReregistration, ASuccessReturnsOnline) {
    ZLogCapture log;
    LogCategory categories("p");
    Rig rig;
    toReregistering(rig);
    // A 200 answer to the re-registration brings the service back to Online.
    rig.answerAtServer(L"REGISTER", 200);
    rig.passUntilState(ZDispatchService::Online);
    EXPECT_TRUE(log.contains(L"Re-registration successful"));
    EXPECT_EQ(rig.state(), ZDispatchService::Online);
}

TEST(ZDispatchServiceReregistration, ARefusalIsNoSuccessAndAsksForANewIdentity) {
    ZLogCapture log;
    LogCategory categories("p");
    Rig rig;
    toReregistering(rig);
    // A 403 to re-registration is handled like a failed first registration. A new identity,
    // device-2, is fetched and registered, and it replaces the old one.
    rig.answerAtServer(L"REGISTER", 403);
    rig.passUntilState(ZDispatchService::DEVICEGUID);
    EXPECT_FALSE(log.contains(L"Re-registration successful"));
    EXPECT_TRUE(log.contains(L"WARNING 'REGISTER' failed, suspect device GUID is stale -- requesting new DEVICEGUID"));
    EXPECT_EQ(rig.state(), ZDispatchService::DEVICEGUID);
    rig.answerAtServer(L"DEVICEGUID", 200, L"Device-GUID", L"device-2");
    rig.passUntilState(ZDispatchService::Registering);
    rig.answerAtServer(L"REGISTER", 200);
    rig.passUntilState(ZDispatchService::Online);
    EXPECT_EQ(rig.state(), ZDispatchService::Online);
    EXPECT_EQ(rig.get(L"Local_Device_GUID"), L"device-2");
}

TEST(ZDispatchServiceReregistration, NoAnswerEndsTheConnectionAfterTheTimeOut) {
    ZLogCapture log;
    LogCategory categories("p");
    Rig rig;
    toReregistering(rig);
    // Reading the notifications here takes out the earlier CONNECTED, so the final check sees only
    // what the timeout sends.
    rig.notifications();
    // Ticks a second apart: every one resends, and still the wait ends. The
    // keep-alives are answered, so only the registration is missing.
    int resends = 0;
    int answered = 0;
    // The loop runs at most eight one-second ticks and stops once the service leaves
    // Reregistering.
    for (int i = 0; i < 8 && rig.state() == ZDispatchService::Reregistering; ++i) {
        advance(1000000);
        rig.pass();
        std::string bytes;
        std::wstring from;
        while (rig.sip[0].receiveRaw(bytes, from, 20000)) {
            ZHTTPHeaders request;
            request.deserialize(bytes);
            if (ZCaseEquals(request.getMethod(), L"REGISTER")) ++resends;
            if (!ZCaseEquals(request.getMethod(), L"PING")) continue;
            ZHTTPHeaders answer = answerTo(request, 200);
            // Reporting the request's own Global-Host as both Observed-Host and Reported-Host
            // keeps the mapping unchanged, so only the missing registration can end the
            // connection.
            answer.set(L"Observed-Host", request.get(L"Global-Host"));
            answer.set(L"Reported-Host", request.get(L"Global-Host"));
            rig.sip[0].answer(from, answer);
            ++answered;
        }
        // Waiting until each answered PING is logged as unchanged keeps the keep-alive answers in
        // step with the ticks.
        rig.passUntil([&] {
            return log.count(L"Mapping hasn't changed after ") >= answered || rig.state() != ZDispatchService::Reregistering;
        });
    }
    // At least five REGISTER resends go out within the eight seconds before the wait ends in
    // Offline.
    EXPECT_GE(resends, 5);
    EXPECT_EQ(rig.state(), ZDispatchService::Offline);
    EXPECT_TRUE(log.contains(L"WARNING Re-registration timed out.  Wtf?"));
    EXPECT_EQ(rig.notifications(), std::vector<std::wstring>{L"DISCONNECTED"});
}

TEST(ZDispatchServiceReregistration, WithoutConnectionTimeOutsResendsWithoutEnd) {
    ZLogCapture log;
    Rig rig;
    // Disable_Connection_Timeout set to 1 removes the re-registration timeout. Twelve one-second
    // ticks leave the service in Reregistering, and it is still sending REGISTER.
    rig.instance->set(L"Disable_Connection_Timeout", std::wstring(L"1"), false);
    toReregistering(rig);
    for (int i = 0; i < 12; ++i) {
        advance(1000000);
        rig.pass();
    }
    EXPECT_EQ(rig.state(), ZDispatchService::Reregistering);
    EXPECT_FALSE(log.contains(L"WARNING Re-registration timed out.  Wtf?"));
    ZHTTPHeaders registration;
    std::wstring from;
    EXPECT_TRUE(rig.sip[0].receive(L"REGISTER", registration, from));
}

TEST(ZDispatchServiceReregistration, PeerTrafficIsStillFiled) {
    Rig rig;
    toReregistering(rig);
    FakeHost peer;
    // The 20-byte datagram has 0x80 in its first byte, the RTP version-2 header bit, and 4 in its
    // second byte. It is filed in RTP bucket 4, while the text request goes to the SIP bucket.
    std::string rtp(20, '\0');
    rtp[0] = static_cast<char>(0x80);
    rtp[1] = 4;
    peer.send(rig.localHost, rtp);
    peer.send(rig.localHost, "BYE / HTTP/1.1\r\nCSeq: 4\r\n\r\n");
    ZMegaPortBucket* screen = nullptr;
    ZMegaPortBucket* sip = nullptr;
    rig.passUntil([&] {
        if (!screen) screen = rig.megaPort->getRTPBucket(4);
        if (!sip) sip = rig.megaPort->getSIPBucket();
        return screen && sip;
    });
    EXPECT_TRUE(screen);
    EXPECT_TRUE(sip);
    // Buckets taken from the port are handed back after the checks.
    if (screen) rig.megaPort->returnEmptyBucket(screen);
    if (sip) rig.megaPort->returnEmptyBucket(sip);
}

// Sign-off.
TEST(ZDispatchServiceSignOff, UnregistersAndEndsOffline) {
    Rig rig;
    rig.instance->set(L"Local_Session_Key", L"0123456789abcdef0123456789abcdef", false);
    rig.goOnline();
    rig.notifications();
    // DISCONNECT moves the service to UNREGISTERING within one pass, and the UNREGISTER names the
    // registered device.
    rig.post(L"DISCONNECT");
    rig.pass();
    EXPECT_EQ(rig.state(), ZDispatchService::UNREGISTERING);
    const ZHTTPHeaders bye = rig.answerAtServer(L"UNREGISTER", 200);
    EXPECT_EQ(bye.get(L"Device-GUID"), L"device-1");
    // Only the key's holder may sign a device out.
    EXPECT_TRUE(ZTestProvenWith(bye, L"0123456789abcdef0123456789abcdef"));
    rig.passUntilState(ZDispatchService::Offline);
    EXPECT_EQ(rig.state(), ZDispatchService::Offline);
    EXPECT_EQ(rig.notifications(), std::vector<std::wstring>{L"DISCONNECTED"});
    EXPECT_FALSE(rig.instance->isSet(L"Route_List"));
    EXPECT_EQ(rig.megaPort->getLocalHost(), L"0.0.0.0:0");
}

TEST(ZDispatchServiceSignOff, ASecondConnectionContinuesTheNumbering) {
    Rig rig;
    rig.goOnline();
    rig.post(L"DISCONNECT");
    rig.pass();
    const ZHTTPHeaders bye = rig.answerAtServer(L"UNREGISTER", 200);
    rig.passUntilState(ZDispatchService::Offline);
    const ZHTTPHeaders probe = rig.connect();
    // The probe of a new connection uses a higher CSeq than the last UNREGISTER, so numbering
    // carries on across connections.
    EXPECT_GT(ZToInt64(probe.get(L"CSeq")), ZToInt64(bye.get(L"CSeq")));
    rig.answerProbe(probe, rig.localHost, true, true, true);
    rig.passUntilState(ZDispatchService::CHOOSESERVER);
    rig.answerAtServer(L"PING", 200);
    // The identity is still stored, so the second connection goes from PING straight to
    // Registering without a new DEVICEGUID.
    rig.passUntilState(ZDispatchService::Registering);
    rig.answerAtServer(L"REGISTER", 200);
    rig.passUntilState(ZDispatchService::Online);
    EXPECT_EQ(rig.state(), ZDispatchService::Online);
}

TEST(ZDispatchServiceSignOff, CommandsOutOfPlaceAreIgnored) {
    ZLogCapture log;
    Rig rig;
    // DISCONNECT is sent while the service is Offline, and CONNECT after connect has already run.
    // Each is logged as ignored.
    rig.post(L"DISCONNECT");
    rig.pass();
    rig.connect();
    rig.post(L"CONNECT");
    rig.pass();
    EXPECT_TRUE(log.contains(L"WARNING Command 'DISCONNECT' ignored, no state change."));
    EXPECT_TRUE(log.contains(L"WARNING Command 'CONNECT' ignored, no state change."));
}

}  // namespace
