// The program body of zandrel: builds the client object from the command
// line, runs the message loop until the quit message and takes the client
// down again. A stop signal signs off first (the exit road).
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "ZClient.h"
#include "ZClientSkin.h"
#include "ZNonPortable.h"
#include "ZOptionMap.h"
#include "ZPortable.h"
#include "ZUtil.h"
#include "ZUtil_LogFile.h"
#include "ZWinMain.h"

namespace {

void onStopSignal(void* context) { static_cast<ZClient*>(context)->requestStop(); }

// The crash tests' way in: an environment variable set by whoever starts
// the program (never anything a peer can send) makes the client crash once
// it is online. Read and removed at start, so a restarted client runs
// normally.
constexpr const char* kCrashTestVariable = "ZANDREL_CRASH_TEST";
std::string g_crashTest;

// A large block (below the size the allocator maps on its own) freed twice:
// the C library finds it and aborts while it holds its arena's lock
// (AddressSanitizer finds it too and aborts). An allocator that does not
// look, as ThreadSanitizer's, leaves it to the abort after it.
void freeTwice(void*) {
    ZTRACE();
    void* volatile block = std::malloc(64 * 1024);
    std::free(block);
    std::free(block);
    std::abort();
}

// One thread stops inside the log, holding its lock (the echo filter runs
// under it while the log echoes, as it does without -silent), and another
// aborts meanwhile: a crash path that took the log's lock would wait for
// ever.
std::atomic<bool> g_logHeld{false};
thread_local bool t_holdTheLog = false;

bool holdInsideTheLog(const std::wstring& line) {
    if (!t_holdTheLog) return ZLogIsForTheTerminal(line);
    g_logHeld.store(true);
    for (;;) ZThreadSleep(1000000);
}

void holdTheLog(void*) {
    t_holdTheLog = true;
    ZLogSetEchoFilter(holdInsideTheLog);
    ZLog(L"-- Crash test: holding the log --\n");
}

void abortWhileTheLogIsHeld(void*) {
    ZTRACE();
    while (!g_logHeld.load()) ZThreadSleep(1000);
    std::abort();
}

__attribute__((no_sanitize("address", "undefined"))) void writeNull() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// Looks every 100 ms whether the client is online, then crashes it.
class ZCrashTest : public IZTimerListener {
public:
    explicit ZCrashTest(ZClient* client) : _client(client), _timer(ZTimerOpen(100000, this)) {}
    ~ZCrashTest() override { ZTimerClose(_timer); }
    void onTimer(ZTimer*) override {
        if (_client->getState() != ZClient::Online) return;
        if (g_crashTest == "doublefree") ZThreadOpen(L"ZClient.CrashTest", freeTwice, nullptr);
        if (g_crashTest == "nullwrite") writeNull();
        if (g_crashTest == "lockedlog") {
            // The aborting thread first: it runs once the other holds the log.
            ZThreadOpen(L"ZClient.CrashTest", abortWhileTheLogIsHeld, nullptr);
            ZThreadOpen(L"ZClient.CrashTest.Log", holdTheLog, nullptr);
        }
        g_crashTest.clear();
    }

private:
    ZClient* _client;
    ZTimer* _timer;
};

}  // namespace

int ZWinMain(void* hInstance, void* hPrevInstance, char* lpCmdLine, int nShowCmd) {
    ZTRACE();
    ZPRECONDITION(!hPrevInstance);
    (void)nShowCmd;
    ZSystemSetInstance(hInstance);
    ZOptionMap options(lpCmdLine ? lpCmdLine : "");
    std::string property;
    if (!options.get("property", property)) property = "settings.ini";
    std::string avi;
    std::string host;
    std::string keepLogfiles;
    options.get("avi", avi);
    options.get("host", host);
    options.get("keepLogfiles", keepLogfiles);
    if (options.isSet("reset")) ZFileDelete(ZFromUTF8(property));

    ZClientUseSkin();
    if (!ZClientSkinCanShow()) return ZWINMAIN_CANNOT_RUN;
    ZClient* client0 = ZSAFENEW(ZClient, ZFromUTF8(property), ZFromUTF8(avi), ZFromUTF8(host), ZFromUTF8(keepLogfiles),
                                options.isSet("upgraded"), options.isSet("uploadlogfiles"), options.isSet("forceturn"));
    ZSystemSetStopHandler(onStopSignal, client0);
    std::unique_ptr<ZCrashTest> crashTest;
    if (!g_crashTest.empty()) crashTest = std::make_unique<ZCrashTest>(client0);
    bool restart = false;
    while (ZWinUpdate(&restart)) {
    }
    crashTest.reset();
    ZSystemSetStopHandler(nullptr, nullptr);
    ZASSERT_PTR(client0);
    delete client0;
    return restart ? 1 : 0;
}

int main(int argc, char** argv) {
    if (const char* crashTest = std::getenv(kCrashTestVariable)) {
        g_crashTest = crashTest;
        unsetenv(kCrashTestVariable);
    }
    return ZProcessMain(argc, argv);
}
