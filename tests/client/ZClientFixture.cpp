/*
 * Runs each client test inside a temporary working folder, with the client's clock, network
 * addresses, CPU figures, save dialog and volume all read from globals the test sets, and its skin
 * replaced by one that records what it is asked to do. SetUp must run before start: it resets the
 * globals, installs the recording template factory and the driven sources, and only then does
 * start write settings.ini and build the client. pumpUntil runs the UI loop so timers and
 * notifications are delivered, and posts drains the idle services' command queues. TearDown
 * deletes the client before it removes the sources and the factory, then returns to the earlier
 * folder.
 */
#include "ZClientFixture.h"

#include <unistd.h>

#include <chrono>

#include "ZNonPortable.h"
#include "ZObject.h"
#include "ZPortable.h"
#include "ZTestTLS.h"

namespace clienttest {

// Both clocks count microseconds, as letTimePass adds to them. They are kept apart so a test can
// move the wall clock alone.
std::int64_t g_now = 0;
std::int64_t g_steadyNow = 0;
std::list<std::wstring> g_addresses;
double g_processCPU = 0;
std::map<std::wstring, double> g_threadCPU;
std::wstring g_saveAnswer;
bool g_muted = false;
float g_volume = 1.0f;

// A function-local static, built on first use; SetUp overwrites it with an empty Recorded, so
// nothing carries over from one test to the next.
Recorded& recorded() {
    static Recorded r;
    return r;
}

namespace {

// Stands in for the client's skin: every call appends to recorded() and does nothing else, and
// hotkey names are prefixed with "down " or "up " so both edges show in the single commands list.
class RecordingTemplate : public IZClientTemplate {
public:
    void executeCommand(const std::wstring& command) override { recorded().commands.push_back(command); }
    void onHotkeyDown(ZHotkey*, const std::wstring& name) override { recorded().commands.push_back(L"down " + name); }
    void onHotkeyUp(ZHotkey*, const std::wstring& name) override { recorded().commands.push_back(L"up " + name); }
    void broadcastToBuddy(const std::wstring& buddy, const ZHTTPHeaders& message) override {
        // The message is stored serialized, so tests compare plain text rather than header
        // objects.
        recorded().broadcasts.emplace_back(buddy, message.serialize());
    }
    void logCHAT(const std::wstring& buddy, const ZHTTPHeaders& message) override {
        recorded().chats.emplace_back(buddy, message.serialize());
    }
};

// Ignores both arguments; each call returns a new recording template.
IZClientTemplate* makeRecording(ZInstance*, const std::wstring&) { return new RecordingTemplate; }

}  // namespace

void ClientFixture::SetUp() {
    char buffer[4096];
    // If getcwd fails, "." is kept, so TearDown's chdir goes back to whatever folder is current at
    // that point.
    oldFolder = getcwd(buffer, sizeof buffer) ? buffer : ".";
    // From here on, start's relative "settings.ini" and any files the client writes land in the
    // temporary folder.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ZInitializeNonPortable(nullptr);
    // Each client adds its settings' filter to the current one.
    ZLogSetFilter("");
    recorded() = Recorded();
    // Fixed starting values, so every test begins at the same wall and steady times no matter when
    // it runs.
    g_now = 1000000000000;
    g_steadyNow = 5000000000;
    g_addresses = {L"127.0.0.1", L"10.1.2.3"};
    g_processCPU = 0;
    g_threadCPU.clear();
    g_saveAnswer.clear();
    g_muted = false;
    g_volume = 1.0f;
    ZClientSetTemplateFactory(makeRecording);
    ZClientSources sources;
    sources.clock = [] { return g_now; };
    sources.steadyClock = [] { return g_steadyNow; };
    // Always reports success and hands out whatever list the test has put in g_addresses.
    sources.listIPs = [](std::list<std::wstring>& list) {
        list = g_addresses;
        return true;
    };
    sources.performance = [](double& process, std::map<std::wstring, double>& threads) {
        process = g_processCPU;
        threads = g_threadCPU;
    };
    sources.saveFileDialog = [](const std::wstring&, const std::wstring&) { return g_saveAnswer; };
    sources.getMute = [] { return g_muted; };
    sources.setMute = [](bool mute) { g_muted = mute; };
    sources.getVolume = [] { return g_volume; };
    sources.setVolume = [](float volume) { g_volume = volume; };
    // Services stay idle, so their command queues fill up and posts() can read them.
    sources.idleServices = true;
    ZClientSetSources(sources);
}

void ClientFixture::TearDown() {
    // The client is deleted while its sources and template factory are still installed.
    stop();
    // Default sources replace the lambdas, so nothing after this test reads these globals through
    // the client library.
    ZClientSetSources(ZClientSources());
    ZClientSetTemplateFactory(nullptr);
    ZUninitializeNonPortable();
    ASSERT_EQ(chdir(oldFolder.c_str()), 0);
}

ZClient& ClientFixture::start(const std::string& settings, const std::wstring& host, bool upgraded,
                              bool uploadLogfiles, bool forceTurn) {
    // The scripted hosts present the test certificate; the settings end at
    // their first empty line, so its CA goes first.
    const bool ownCA = settings.find("TLS_CA_File") != std::string::npos;
    ZTestWriteFile(dir.file("settings.ini"),
                   ownCA ? settings : "TLS_CA_File: " + zantest::testCertificate().ca + "\n" + settings);
    client = ZSAFENEW(ZClient, L"settings.ini", L"", host, L"", upgraded, uploadLogfiles, forceTurn);
    return *client;
}

void ClientFixture::stop() {
    // Deleting a null client does nothing, so stop may be called twice, or without a start, as
    // TearDown does.
    delete client;
    client = nullptr;
}

bool ClientFixture::pumpUntil(const std::function<bool()>& condition, int patienceMs) {
    // Ends each run of the loop after 10 ms, so the condition is looked at.
    struct Quitter : IZTimerListener {
        void onTimer(ZTimer*) override { ZWinPostQuit(0); }
    } quitter;
    // The timer is closed before returning, so it never fires at a quitter that has gone out of
    // scope.
    ZTimer* quit = ZTimerOpen(10000, &quitter);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
    // The condition is checked before the loop runs, so a condition that already holds returns
    // true without any pumping.
    bool held = condition();
    while (!held && std::chrono::steady_clock::now() < end) {
        bool restart = false;
        ZWinUpdate(&restart);
        held = condition();
    }
    ZTimerClose(quit);
    return held;
}

std::vector<std::string> ClientFixture::posts() {
    std::vector<std::string> out;
    // Output is grouped by queue in this fixed order, with each queue's items in the order they
    // were dequeued.
    const std::pair<const wchar_t*, const char*> queues[] = {
        {L"ZDispatchService_commandQueue", "Dispatch"}, {L"ZSIPService_commandQueue", "SIP"},
        {L"ZFileService_commandQueue", "File"},         {L"ZScreenService_commandQueue", "Screen"},
        {L"ZLogfileService_commandQueue", "Logfile"},   {L"ZClient_commandQueue", "Client"}};
    for (const auto& [queue, name] : queues) {
        std::string item;
        // Dequeuing removes the items, so a second call to posts() returns only what was posted
        // since the first.
        while (store().dequeue(queue, item)) {
            ZHTTPHeaders message;
            message.deserialize(item);
            out.push_back(std::string(name) + ":" + ZToUTF8(message.getMethod()));
        }
    }
    return out;
}

}  // namespace clienttest
