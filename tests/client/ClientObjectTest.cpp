// The client object's construction (settings, command line, defaults and
// what is saved), the once-a-second CPU figures, and the commands and
// notifications it handles while online.
#include "ZClientFixture.h"
// The tray icon's record, read back as the tray tests do.
#include "../../libzan/src/ZNonPortable_TrayRecord.h"
#include "ZNonPortable.h"
#include "ZPortable.h"

using namespace clienttest;

using ClientObject = ClientFixture;

// Each case starts a fresh client from its settings text, reads one value back from the store,
// stops the client, then searches settings.ini. Read-back values can differ from the text given:
// Video_Size 50 reads as 48 and 10 as 16, none of them saved, while 64 and 0 are kept and saved.
// Defaults read back without being saved, except User_Agent_String. Current_Version 700 comes back
// and is saved as 764.
TEST_F(ClientObject, ConstructionFillsTheStoreAndSavesOnlyWhatPersists) {
    struct Case {
        const char* settings;
        // Passed as start's fifth argument; only the cases with it on expect Pretend_Firewall and
        // Disable_UDP_Recv to read "1", and neither may be saved.
        bool forceTurn;
        const wchar_t* name;
        const wchar_t* value;
        const char* saved;  // the line in the saved file, or null when it must not be there
    };
    const Case cases[] = {
        {"Video_Size: 50\n", false, L"Video_Size", L"48", nullptr},
        {"Video_Size: 10\n", false, L"Video_Size", L"16", nullptr},
        {"Video_Size: 64\n", false, L"Video_Size", L"64", "video_size: 64\n"},
        {"Video_Size: 0\n", false, L"Video_Size", L"0", "video_size: 0\n"},
        {"", false, L"Video_Size", L"48", nullptr},
        {"CPU_Log_Threshold: 50\n", false, L"CPU_Log_Threshold", L"50", "cpu_log_threshold: 50\n"},
        {"", false, L"CPU_Log_Threshold", L"90", nullptr},
        {"Current_Version: 700\nUser_Agent_String: x\n", false, L"Current_Version", L"764", "current_version: 764\n"},
        {"", false, L"User_Agent_String", L"Zandrel/764", "user_agent_string: Zandrel/764\n"},
        {"Local_User_GUID: Al Ice@Zandrel.NET\n", false, L"Local_User_GUID", L"alice@zandrel.net",
         "local_user_guid: alice@zandrel.net\n"},
        {"", true, L"Pretend_Firewall", L"1", nullptr},
        {"", true, L"Disable_UDP_Recv", L"1", nullptr},
        {"", false, L"AUTHENTICATE_Host", ZCLIENT_DEFAULT_AUTH_HOST, nullptr},
        {"", false, L"Talk_Again_Hotkey", L"CONTROL+SPACE", nullptr},
        {"", false, L"FSM_List", L"Client,SIP,Dispatch", nullptr},
    };
    // The filter is emptied before each start so that every case begins from the same log filter,
    // whatever the previous run left.
    for (const Case& c : cases) {
        ZLogSetFilter("");
        start(c.settings, L"", false, false, c.forceTurn);
        EXPECT_EQ(store().get(c.name), c.value) << c.settings << ZToUTF8(c.name);
        stop();
        const std::string saved = ZTestReadFile(dir.file("settings.ini"));
        // The saved file keys lines by the lowercased name, e.g. "video_size: ". When a case
        // expects nothing saved, the test searches for this prefix alone, so a saved line with any
        // value fails.
        std::string line = ZToUTF8(ZToLower(c.name)) + ": ";
        if (c.saved) {
            EXPECT_NE(saved.find(c.saved), std::string::npos) << saved;
        } else {
            EXPECT_EQ(saved.find(line), std::string::npos) << saved;
        }
    }
}

// With empty settings the client takes the first-run path: every log category is on (the filter
// holds 'x'), and the only command asked for opens the login window.
TEST_F(ClientObject, TheFirstRunLogsEveryCategoryAndTheCountriesComeInTheirOrder) {
    start("");
    EXPECT_NE(ZLogGetFilter().find('x'), std::string::npos);
    std::list<std::wstring> countries;
    ZParseList(countries, store().get(L"Country_List"));
    EXPECT_EQ(countries.front(), L"United States");
    // The list puts United States first, then the rest from Afghanistan onward.
    EXPECT_EQ(*std::next(countries.begin()), L"Afghanistan");
    // Names holding ", " cannot be split back, so the joined text is checked.
    EXPECT_NE(store().get(L"Country_List").find(L"Zambia, Zimbabwe"), std::wstring::npos);
    EXPECT_EQ(recorded().commands, std::vector<std::wstring>{L"(/skin/window_login?open)"});
    stop();
    // The filter is emptied so that the "c" checked below can only come from the Log_Filter
    // setting of the second run.
    ZLogSetFilter("");
    start("First_Run_Complete: 1\nLog_Filter: c\n");
    EXPECT_EQ(ZLogGetFilter(), "c");
}

// The CPU figures come from g_processCPU and g_threadCPU. Each tick after the clock has moved on
// publishes them with two decimals, and a warning is logged only when the process figure is above
// CPU_Log_Threshold.
TEST_F(ClientObject, CPUFiguresArePublishedAndAWarningNamesTheBusiestThreads) {
    start("First_Run_Complete: 1\nEnable_Tread_CPU_Tracking: true\n");
    g_processCPU = 12.5;
    g_threadCPU = {{L"ZClient.ZDispatchService", 10.25}, {L"(main)", 2.25}, {L"idle", 0}};
    ZLogCapture log;
    // g_now counts microseconds, so adding 1100000 moves the clock 1.1 s past the last tick and
    // lets the tick that follows take new figures. Each later tick is preceded by the same step.
    g_now += 1100000;
    tick();
    EXPECT_EQ(store().get(L"Process_CPU"), L"12.50%");
    EXPECT_EQ(store().get(L"ZClient.ZDispatchService_CPU"), L"10.25%");
    // The list is sorted by name: '(' sorts before 'Z', and 'Z' sorts before 'i'.
    EXPECT_EQ(store().get(L"Thread_List"), L"(main), ZClient.ZDispatchService, idle");
    EXPECT_FALSE(log.contains(L"WARNING CPU at"));

    // The threshold is set straight in the store, so 90.0 is exactly on it and must not warn.
    store().set(L"CPU_Log_Threshold", std::wstring(L"90"), false);
    g_processCPU = 90.0;
    g_now += 1100000;
    tick();
    EXPECT_FALSE(log.contains(L"WARNING CPU at")) << "exactly at the threshold";
    g_processCPU = 90.01;
    g_threadCPU.clear();
    // This gives 60 threads, T100 to T159, with loads 1.00 to 60.00, plus an idle thread at 0. The
    // warning lists the fifty busiest in falling order, from T159 at 60.00 down to T110 at 11.00
    // (159 - 110 + 1 = 50), so T109 and idle are left out.
    for (int i = 0; i < 60; ++i) g_threadCPU[L"T" + std::to_wstring(100 + i)] = 1.0 + i;
    g_threadCPU[L"idle"] = 0;
    g_now += 1100000;
    tick();
    // There must be exactly one warning line, and it must begin with the process figure followed
    // by the two busiest threads.
    ASSERT_EQ(log.count(L"WARNING CPU at 90.01% ('T159'=60.00% 'T158'=59.00% "), 1);
    const std::vector<std::wstring> lines = log.lines();
    for (const std::wstring& line : lines) {
        if (line.find(L"WARNING CPU at") == std::wstring::npos) continue;
        // The space before ')' shows that T110 is the last entry in the list.
        EXPECT_NE(line.find(L"'T110'=11.00% )"), std::wstring::npos) << "the fifty highest, in falling order";
        EXPECT_EQ(line.find(L"'T109'"), std::wstring::npos);
        EXPECT_EQ(line.find(L"'idle'"), std::wstring::npos);
    }
}

TEST_F(ClientObject, BroadcastsAndNotificationsBecomeVariablesCommandsPostsAndBalloons) {
    start("First_Run_Complete: 1\n");
    // The client is forced to Online without signing in; the inputs below are handled in that
    // state.
    ZClientTestAccess::setState(*client, ZClient::Online);
    recorded().commands.clear();
    const std::wstring kim = L"kim@zandrel.net";
    const std::wstring device = kim + L"@dev-1";
    // The device's three addresses are stored under kim@dev-1. The screen and file commands
    // checked later copy Send_To and Recv_From from here.
    store().set(device + L"_Send_From", std::wstring(L"1.1.1.1:1"), false);
    store().set(device + L"_Send_To", std::wstring(L"2.2.2.2:2"), false);
    store().set(device + L"_Recv_From", std::wstring(L"3.3.3.3:3"), false);
    // A broadcast wraps the inner message, serialized, as the content of a DEVICEBROADCAST from
    // the given user's device dev-1, and feeds it to _onInput as event 0.
    auto broadcast = [&](const std::wstring& from, const ZHTTPHeaders& inner) {
        ZHTTPHeaders outer(L"DEVICEBROADCAST");
        outer.set(L"From", from);
        outer.set(L"From-Device-GUID", std::wstring(L"dev-1"));
        outer.addContent(inner.serialize());
        client->_onInput(0, outer);
    };
    auto with = [](const wchar_t* method, std::vector<std::pair<const wchar_t*, const wchar_t*>> fields,
                   const char* content = nullptr) {
        ZHTTPHeaders m(method);
        for (const auto& [name, value] : fields) m.set(name, std::wstring(value));
        if (content) m.addContent(std::string(content));
        return m;
    };
    struct Case {
        ZHTTPHeaders inner;
        std::vector<std::wstring> commands;
        std::vector<std::pair<std::wstring, std::wstring>> variables;
    };
    // The cases run in order and share state. After the decline for chat, _Call_Status still reads
    // "is calling." from the invite. The CHAT send names mallory in its own From, yet its status
    // is still expected under kim.
    const Case cases[] = {
        {with(L"CALLINVITE", {}), {L"(/skin/foreach_call/window_kim@zandrel.net?open)"},
         {{L"_Call_State", L"ringing"}, {L"_Call_Status", L"kim@zandrel.net is calling."}}},
        {with(L"CALLCANCEL", {{L"Reason", L"Chat"}}),
         {L"(/buddies/kim@zandrel.net?stoptalkhandsfree)", L"(/skin/foreach_call/window_kim@zandrel.net?close)",
          L"(/skin/foreach_chat/window_kim@zandrel.net?open)"},
         {{L"_Call_State", L"declined"}, {L"_Call_Status", L"kim@zandrel.net is calling."}}},
        {with(L"CALLCANCEL", {{L"Reason", L"done"}}), {L"(/buddies/kim@zandrel.net?stoptalkhandsfree)"},
         {{L"_Call_Status", L"kim@zandrel.net is done."}}},
        {with(L"CALLCANCEL", {}), {L"(/buddies/kim@zandrel.net?stoptalkhandsfree)"},
         {{L"_Call_Status", L"kim@zandrel.net has declined."}}},
        {with(L"CALLACCEPT", {}), {L"(/buddies/kim@zandrel.net?starttalkhandsfree)"},
         {{L"_Call_State", L"talking"}, {L"_Call_Status", L""}}},
        {with(L"CHAT", {{L"Action", L"start"}}), {}, {{L"_Chat_Status", L"kim@zandrel.net is typing..."}}},
        {with(L"CHAT", {{L"Action", L"send"}, {L"From", L"mallory@zandrel.net"}}, "hi"), {}, {{L"_Chat_Status", L""}}},
        {with(L"CHATDONE", {}), {L"(/skin/foreach_chat/window_kim@zandrel.net?close)"}, {}},
    };
    // Commands are cleared for each case, so each case compares only what its own message asked
    // for.
    for (const Case& c : cases) {
        recorded().commands.clear();
        broadcast(kim, c.inner);
        EXPECT_EQ(recorded().commands, c.commands) << ZToUTF8(c.inner.getMethod());
        for (const auto& [suffix, value] : c.variables)
            EXPECT_EQ(store().get(kim + suffix), value) << ZToUTF8(c.inner.getMethod() + suffix);
    }
    // The chat went to the chat view's queue and the log, under the sender
    // the device session vouches for.
    std::string item;
    // Only the send reached the queue and the chat record. The logged From is kim, from the outer
    // broadcast, and not the mallory named inside.
    ASSERT_TRUE(store().dequeue(kim + L"_Chat_Queue", item));
    ASSERT_EQ(recorded().chats.size(), 1u);
    ZHTTPHeaders logged;
    logged.deserialize(recorded().chats[0].second);
    EXPECT_EQ(logged.get(L"From"), kim);
    posts();

    // Screen share and file offers become service commands.
    broadcast(kim, with(L"SHARESCREEN", {{L"SSRC", L"4242"}}));
    // With a path in g_saveAnswer the file offer is accepted to that path. When it is emptied
    // further down, the offer is declined.
    g_saveAnswer = L"/tmp/in/report.pdf";
    broadcast(kim, with(L"SENDFILE", {{L"Filename", L"report.pdf"}, {L"File-ID", L"77"}, {L"Path", L"C:\\x.pdf"}}));
    broadcast(kim, with(L"CANCELSENDFILE", {{L"File-ID", L"77"}}));
    std::string screen;
    // The screen offer becomes OPENRECV on the screen service's queue. It carries the SSRC, kim as
    // buddy, and the device's stored addresses.
    ASSERT_TRUE(store().dequeue(L"ZScreenService_commandQueue", screen));
    ZHTTPHeaders open;
    open.deserialize(screen);
    EXPECT_EQ(open.getMethod(), L"OPENRECV");
    EXPECT_EQ(open.get(L"SSRC"), L"4242");
    EXPECT_EQ(open.get(L"Buddy-GUID"), kim);
    EXPECT_EQ(open.get(L"Send-To"), L"2.2.2.2:2");
    EXPECT_EQ(open.get(L"Recv-From"), L"3.3.3.3:3");
    std::string file;
    ASSERT_TRUE(store().dequeue(L"ZFileService_commandQueue", file));
    ZHTTPHeaders recv;
    recv.deserialize(file);
    EXPECT_EQ(recv.getMethod(), L"RECVFILE");
    EXPECT_EQ(recv.get(L"Path"), L"/tmp/in/report.pdf");
    // The device identity is the broadcast's From joined with its From-Device-GUID by '@'.
    EXPECT_EQ(recv.get(L"Buddy-Device-GUID"), device);
    EXPECT_EQ(recv.get(L"File-ID"), L"77");
    EXPECT_EQ(recv.get(L"Send-To"), L"2.2.2.2:2");
    EXPECT_EQ(recv.get(L"Recv-From"), L"3.3.3.3:3");
    // The cancel follows the receive on the same queue, in the order the broadcasts came.
    ASSERT_TRUE(store().dequeue(L"ZFileService_commandQueue", file));
    ZHTTPHeaders cancel;
    cancel.deserialize(file);
    EXPECT_EQ(cancel.getMethod(), L"CANCEL");
    EXPECT_EQ(cancel.get(L"File-ID"), L"File#77") << "the form the file service reads";
    // A declined offer goes back to the sender.
    g_saveAnswer.clear();
    broadcast(kim, with(L"SENDFILE", {{L"Filename", L"a.txt"}, {L"File-ID", L"78"}}));
    // The declined offer is the only broadcast recorded: a CANCELSENDFILE request sent back to
    // kim.
    ASSERT_EQ(recorded().broadcasts.size(), 1u);
    EXPECT_EQ(recorded().broadcasts[0].first, kim);
    EXPECT_NE(recorded().broadcasts[0].second.find("CANCELSENDFILE / HTTP/1.1\r\n"), std::string::npos);

    // Names that cannot be an identifier never reach a command or a variable.
    ZLogCapture log;
    recorded().commands.clear();
    // Used as-is, this From would put "(/system?exit" into a skin command. The whole input is
    // refused instead and logged as ignored input, with no command.
    broadcast(L"kim)(/system?exit", with(L"CALLINVITE", {}));
    EXPECT_TRUE(recorded().commands.empty());
    EXPECT_TRUE(log.contains(L"WARNING Ignored input eventID #0, eventHeaders='DEVICEBROADCAST'"));
    broadcast(kim, with(L"DANCE", {}));
    EXPECT_TRUE(log.contains(L"WARNING Received unknown request 'DANCE' via 'DEVICEBROADCAST' from 'kim@zandrel.net', ignoring."));
    // The DEVICEBROADCAST carries no content, so no inner message can be read from it.
    ZHTTPHeaders empty(L"DEVICEBROADCAST");
    empty.set(L"From", kim);
    empty.set(L"From-Device-GUID", std::wstring(L"dev-1"));
    client->_onInput(0, empty);
    EXPECT_TRUE(log.contains(L"WARNING Received malformed 'DEVICEBROADCAST' from 'kim@zandrel.net', ignoring."));
}

// Each buddy has its own chat allowance. At one instant it lets ZCHAT_BURST chats through, then
// ZCHATS_PER_SECOND more each second. One warning is logged for each flood, not for each dropped
// chat.
TEST_F(ClientObject, AChatFloodFromOneBuddyIsDroppedWithOneWarningPerEpisode) {
    start("First_Run_Complete: 1\n");
    ZClientTestAccess::setState(*client, ZClient::Online);
    const std::wstring kim = L"kim@zandrel.net", lee = L"lee@zandrel.net";
    for (const std::wstring& buddy : {kim, lee})
        for (const wchar_t* name : {L"_Send_From", L"_Send_To", L"_Recv_From"})
            store().set(buddy + L"@dev-1" + name, std::wstring(L"1.1.1.1:1"), false);
    auto chat = [&](const std::wstring& from, int count) {
        for (int i = 0; i < count; ++i) {
            ZHTTPHeaders inner(L"CHAT");
            inner.set(L"Action", std::wstring(L"send"));
            inner.addContent(std::string(5000, 'x'));
            ZHTTPHeaders outer(L"DEVICEBROADCAST");
            outer.set(L"From", from);
            outer.set(L"From-Device-GUID", std::wstring(L"dev-1"));
            outer.addContent(inner.serialize());
            client->_onInput(0, outer);
        }
    };
    const wchar_t* const warning = L"WARNING Too many chats from 'kim@zandrel.net', dropping them for a while.";
    ZLogCapture log;
    // There are 2000 chats of 5000 bytes at the same instant; only ZCHAT_BURST of them are queued
    // and recorded.
    chat(kim, 2000);
    EXPECT_EQ(store().length(kim + L"_Chat_Queue"), static_cast<unsigned>(ZCHAT_BURST));
    EXPECT_EQ(recorded().chats.size(), static_cast<std::size_t>(ZCHAT_BURST));
    EXPECT_EQ(log.count(warning), 1);
    // Another buddy is not held back by it.
    chat(lee, 1);
    EXPECT_EQ(store().length(lee + L"_Chat_Queue"), 1u);
    // The flood goes on at the steady rate, still one episode.
    letTimePass(1000000);
    chat(kim, 100);
    // Nothing dequeues, so the length adds up: the first burst plus one second's worth.
    EXPECT_EQ(store().length(kim + L"_Chat_Queue"), static_cast<unsigned>(ZCHAT_BURST + ZCHATS_PER_SECOND));
    EXPECT_EQ(log.count(warning), 1);
    // Quiet for long enough, the buddy has a whole burst again; a new flood
    // is a new episode.
    letTimePass(1000000 * ZCHAT_BURST / ZCHATS_PER_SECOND);
    chat(kim, 100);
    // This gives a second full burst on top of the earlier total, and the warning count rises to
    // two for the new flood.
    EXPECT_EQ(store().length(kim + L"_Chat_Queue"), static_cast<unsigned>(2 * ZCHAT_BURST + ZCHATS_PER_SECOND));
    EXPECT_EQ(log.count(warning), 2);
    // The wall clock set back an hour (by hand, by a time server) silences
    // nobody: a second later lee has a whole burst again.
    g_now -= 3600000000LL;
    letTimePass(1000000);
    chat(lee, ZCHAT_BURST);
    EXPECT_EQ(store().length(lee + L"_Chat_Queue"), static_cast<unsigned>(1 + ZCHAT_BURST));
    EXPECT_EQ(log.count(L"WARNING Too many chats from 'lee@zandrel.net'"), 0);
}

// A balloon shows as a change in icon->updates, with its text in lastText. A cancelled receive
// shows none.
TEST_F(ClientObject, FileTransfersAndTalkNoticesShowTheirBalloons) {
    start("First_Run_Complete: 1\n");
    ZClientTestAccess::setState(*client, ZClient::Online);
    struct Case {
        const wchar_t* method;
        std::vector<std::pair<const wchar_t*, const wchar_t*>> fields;
        const wchar_t* text;  // null: no balloon
    };
    const Case cases[] = {
        // The buddy is named, not the device's identity.
        {L"RECVFILECOMPLETE",
         {{L"Path", L"C:\\in\\a.txt"}, {L"Buddy-Device-GUID", L"kim@zandrel.net@1e6fa16c-3b2d-4f81-9a7e-0c5d2b8f4e61"}},
         L"You have received 'a.txt' from kim@zandrel.net.  Click here to open the file transfer dialog."},
        {L"SENDFILECOMPLETE", {{L"Path", L"/home/me/b.txt"}, {L"Buddy-Device-GUID", L"kim@zandrel.net@d"}},
         L"You have sent 'b.txt' to kim@zandrel.net.  Click here to open the file transfer dialog."},
        {L"RECVFILECOMPLETE",
         {{L"Path", L"/home/me/c.txt"}, {L"Buddy-Device-GUID", L"kim@zandrel.net@d"}, {L"Outcome", L"Cancelled"}},
         nullptr},
        {L"NOTIFYCANTTALK", {{L"User-GUID", L"kim@zandrel.net"}},
         L"You cannot talk to kim@zandrel.net because you have no microphone configured.  Click here to configure "
         L"your audio."},
        {L"NOTIFYREMOTECANTTALK", {{L"User-GUID", L"lee@zandrel.net"}},
         L"You cannot call lee@zandrel.net because your buddy has no microphone configured.  Click here to 'push to "
         L"talk'."},
    };
    ZLogCapture log;
    ZIconRecord* icon = client->getIcon();
    for (const Case& c : cases) {
        ZHTTPHeaders m(c.method);
        for (const auto& [name, value] : c.fields) m.set(name, std::wstring(value));
        const int before = icon->updates;
        client->_onInput(0, m);
        // The count must change exactly when a text is expected.
        EXPECT_EQ(icon->updates != before, c.text != nullptr) << ZToUTF8(c.method);
        if (c.text) {
            EXPECT_EQ(icon->lastText, c.text) << ZToUTF8(c.method);
        }
    }
    // The cannot-call notice leaves lee as the buddy for a push-to-talk click.
    EXPECT_EQ(store().get(L"ZCE_ICONPTT_Buddy"), L"lee@zandrel.net");
    recorded().commands.clear();
    client->onBubbleClick(client->getIcon(), 9);
    client->onBubbleClick(client->getIcon(), 4);
    // In Online, three balloon ids give the two commands below, in order, and log a SHOWTRANSFER
    // activity.
    client->onBubbleClick(client->getIcon(), 0);
    EXPECT_EQ(recorded().commands,
              (std::vector<std::wstring>{
                  L"(/buddies/lee@zandrel.net?starttalkhandsfree)",
                  L"(/skin/window_options/copy/border/inside/wizard?jump+target=file;/skin/window_options?open)"}));
    EXPECT_TRUE(log.contains(L"ACTIVITY: () [Online] SHOWTRANSFER") ||
                log.contains(L"] SHOWTRANSFER"));
    // Out of Online a balloon click is only the ignored-input warning.
    ZClientTestAccess::setState(*client, ZClient::Connecting);
    recorded().commands.clear();
    client->onBubbleClick(client->getIcon(), 4);
    EXPECT_TRUE(recorded().commands.empty());
    EXPECT_TRUE(log.contains(L"WARNING Ignored input eventID #4, eventHeaders=''"));
}

// g_muted and g_volume are the speaker state the client reads. When the speakers are muted, the
// muted balloon (id 5) is shown; at a volume under 0.1 the low-volume balloon (id 6) is shown.
TEST_F(ClientObject, ABuddyHeardWithMutedOrQuietSpeakersGetsABalloonWhoseClickFixesIt) {
    start("First_Run_Complete: 1\n");
    ZClientTestAccess::setState(*client, ZClient::Online);
    ZIconRecord* icon = client->getIcon();
    auto listening = [&](const wchar_t* user) {
        ZHTTPHeaders m(L"LISTENINGTO");
        m.set(L"User-GUID", std::wstring(user));
        const int before = icon->updates;
        client->_onInput(0, m);
        return icon->updates != before;
    };
    g_muted = true;
    g_volume = 0.05f;
    EXPECT_TRUE(listening(L"kim@zandrel.net"));
    EXPECT_EQ(icon->lastText,
              L"You cannot hear kim@zandrel.net talking because your speakers are muted.  Click here to unmute your "
              L"speakers.");
    EXPECT_EQ(icon->bubbleId, 5);
    // The text is the same as the last balloon, so it is not shown again. Lee's text differs by
    // name and is shown.
    EXPECT_FALSE(listening(L"kim@zandrel.net")) << "the same text is not shown twice";
    EXPECT_TRUE(listening(L"lee@zandrel.net"));
    // Clicking the muted balloon unmutes the speakers.
    client->onBubbleClick(icon, 5);
    EXPECT_FALSE(g_muted);

    g_volume = 0.1f;
    // The check is strict: 0.1 shows nothing and 0.09 does.
    EXPECT_FALSE(listening(L"amy@zandrel.net")) << "0.1 is loud enough";
    g_volume = 0.09f;
    EXPECT_TRUE(listening(L"amy@zandrel.net"));
    EXPECT_EQ(icon->lastText,
              L"You might be unable to hear amy@zandrel.net talking because your volume is set very low.  Click here "
              L"to bump up your volume.");
    EXPECT_EQ(icon->bubbleId, 6);
    // Clicking the low-volume balloon sets the volume to 0.5.
    client->onBubbleClick(icon, 6);
    EXPECT_FLOAT_EQ(g_volume, 0.5f);
}

TEST_F(ClientObject, HotkeysGoToTheSkinAndTheUpdateBalloonOpensTheChangeLog) {
    ZLogCapture log;
    // With the third argument of start on, the client starts with the upgrade balloon, id 8.
    start("First_Run_Complete: 1\n", L"", true);
    ZIconRecord* icon = client->getIcon();
    EXPECT_EQ(icon->lastText,
              L"You have successfully upgraded Zandrel to version 764.  Click here to see what has changed.");
    EXPECT_EQ(icon->bubbleId, 8);
    recorded().commands.clear();
    client->onHotkeyDown(nullptr, L"kim@zandrel.net");
    client->onHotkeyUp(nullptr, L"kim@zandrel.net");
    // Hotkey presses reach the skin as "down" or "up" followed by the name passed.
    EXPECT_EQ(recorded().commands, (std::vector<std::wstring>{L"down kim@zandrel.net", L"up kim@zandrel.net"}));
    // No change log here: the warning, then the ignored input of the state.
    client->onBubbleClick(icon, 8);
    EXPECT_TRUE(log.contains(L"WARNING Cannot open 'CHANGELOG.txt' because '"));
    EXPECT_TRUE(log.contains(L"WARNING Ignored input eventID #8, eventHeaders=''"));
}

// While a critical upgrade downloads, the tooltip shows its progress. A refusal sets Logon_Status
// and shows one balloon, and the tooltip goes back to Client_Status at the next tick.
TEST_F(ClientObject, ACriticalUpgradeThatCannotBeVerifiedIsSaidOnceAndTheTooltipLeavesTheDownload) {
    start("First_Run_Complete: 1\n");
    ZIconRecord* icon = client->getIcon();
    store().set(L"Local_Upgrade_Priority", std::wstring(L"critical"), false);
    store().set(L"Local_Upgrade_Name", std::wstring(L"Z 2"), false);
    store().set(L"Local_Upgrade_URL", std::wstring(L"http://127.0.0.1:9/z.bin"), false);
    store().set(L"Upgrade_In_Progress", std::int64_t{1}, false);
    store().set(L"Upgrade_Bytes_Downloaded", std::int64_t{0}, false);
    tick();
    EXPECT_EQ(icon->tooltipText, L"Upgrading: 0B downloaded...");

    // The upgrade service deletes the download and tells the client.
    ZHTTPHeaders refused(L"UPGRADEREFUSED");
    refused.set(L"Upgrade-URL", L"http://127.0.0.1:9/z.bin");
    // The refusal arrives with no Local_Upgrade_URL left in the store.
    store().clear(L"Local_Upgrade_URL");
    const int before = icon->updates;
    client->_onInput(0, refused);
    EXPECT_EQ(store().get(L"Logon_Status"), L"-- Upgrade required but could not be verified --");
    EXPECT_EQ(icon->lastText,
              L"Zandrel needs the update 'Z 2' to go online, but it could not be verified.  It will be offered again at "
              L"the next sign-in.");
    EXPECT_GT(icon->updates, before);
    tick();
    EXPECT_EQ(icon->tooltipText, store().get(L"Client_Status")) << "not left on the download";

    // The same offer refused again at the next sign-in: the status, not a second balloon.
    store().set(L"Logon_Status", std::wstring(L"-- Connecting... --"), false);
    const int again = icon->updates;
    client->_onInput(0, refused);
    // The second refusal leaves the update count unchanged: no second balloon.
    EXPECT_EQ(icon->updates, again);
    EXPECT_EQ(store().get(L"Logon_Status"), L"-- Upgrade required but could not be verified --");
}
