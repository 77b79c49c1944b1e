// The crash handler and the base library's start-up, which installs it.
//
// A crash is handled in two processes. On the crashing thread, often inside
// a signal handler and possibly inside the allocator, ZCrashHandler only
// writes the shutdown line and the call stacks to the log's descriptor and
// hands over to a fresh start of the program (execve, prepared at start-up)
// that carries "-crashed". That process, ZCrashReport, has a sound heap of
// its own: it asks the user, closes the crashed run's log dirty and
// restarts the program when asked.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "ZNonPortable.h"
#include "ZPortable.h"
#include "ZUtil.h"
#include "ZUtil_LogFile.h"
#include "ZWinMain.h"

namespace {

std::string g_restartCommand;
std::string g_restartArguments;
// The kernel id of the one thread that runs the handler; 0 before a crash.
std::atomic<long> g_handlerThread{0};
std::atomic<ZCrashProbe> g_probe{nullptr};

// Every echoed line was flushed when written; flushing again could wait for
// a stream lock that the crashed code holds.
[[noreturn]] void endProcess() { _exit(255); }

// How long a second crashing thread waits for the first to end the process.
// The first's writing may take long (a log on a slow disk, an echo read
// late); this bound only ends a process whose first thread hangs.
constexpr time_t kSecondCrashPatienceSeconds = 60;

}  // namespace

void ZInitializePortable(const std::string& restartCommand, const std::string& restartArguments) {
    g_restartCommand = restartCommand;
    g_restartArguments = restartArguments;
    _ZPCrashLoadUnwinder();
    ZInitializeNonPortable(ZCrashHandler);
    ZSetDebugHooks(ZLogWrite, ZCallStackDumpCurrent, ZCrashHandler);
    ZThreadSetLocalDestructor(_ZCallDestructor);
}

void ZCrashHandler() {
    const long self = syscall(SYS_gettid);
    long first = 0;
    if (!g_handlerThread.compare_exchange_strong(first, self)) {
        // The handler itself failed: end now, the lines so far are written.
        if (first == self) endProcess();
        // A second thread crashed: the first hands over (or, with nothing
        // to hand over to, ends the process) meanwhile, which ends this
        // thread too; should it hang instead, end the process here.
        timespec wait{kSecondCrashPatienceSeconds, 0};
        while (nanosleep(&wait, &wait) != 0) {
        }
        endProcess();
    }
    ZDebugSetCrashing();
    _ZPCrashWriteLine("---- ERROR: UNCLEAN SHUTDOWN ----\n");
    _ZCallStackWriteCurrent();
    _ZPCrashWriteBacktrace();
    if (ZCrashProbe probe = g_probe.load()) probe();
    _ZPCrashHandOver();
    // No fresh process: nobody is asked, and the next start archives the log
    // as dirty.
    endProcess();
}

void ZCrashSetProbe(ZCrashProbe probe) { g_probe.store(probe); }

int ZCrashReport(const std::string& restartCommand, const std::string& restartArguments, bool echo) {
    _ZPCrashUnblockSignals();
    g_restartCommand = restartCommand;
    g_restartArguments = restartArguments;
    // A crash in here only writes and ends: there is nothing to hand over to.
    _ZPCrashLoadUnwinder();
    ZSetDebugHooks(ZLogWrite, ZCallStackDumpCurrent, ZCrashHandler);
    ZLogContinue(L"zandrel", echo);
    const bool restart = ZDebugCaptureCrashInfo();
    std::string archived;
    if (!restart || g_restartCommand.empty()) {
        ZLog(L"-- Auto-restart declined. --\n");
        ZLogClose(archived, false);
    } else {
        const std::string command = g_restartCommand + " " + g_restartArguments;
        std::wstring line = L"-- Trying to auto-restart '";
        line << command << L"' --\n";
        ZLog(line);
        ZLogClose(archived, false);
        std::string error;
        if (!ZSystemExecute(g_restartCommand, g_restartArguments, error))
            ZPMailSend("crash@zandrel.invalid", "support@zandrel.invalid", "RESTART FAILED: '" + command + "'",
                       error);
    }
    std::fflush(stdout);
    return 255;
}
