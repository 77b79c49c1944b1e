/*
 * Checks the signal handling that ZInitializeNonPortable installs. Each case runs in a forked
 * child, so a handler that ends the process ends only the child. The child sends debug lines
 * through ZSetDebugHooks, and crash lines through _ZPCrashSetLog, into a pipe. The parent reads
 * the pipe to end of file, checks that the expected lines appear in order, and checks the exit
 * status from waitpid. Crash signals log, run any abort handler, and exit with 255. SIGTERM and
 * SIGINT go to the stop handler or end the ZWinUpdate loop.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ZNonPortable.h"
#include "ZPortable.h"
#include "ZUtil.h"

namespace {

// Global because the hooks are plain functions; it is set only in the child, after fork.
int g_out = -1;

void lineToPipe(const std::wstring& line) {
    const std::string utf8 = ZToUTF8(line);
    ssize_t ignored = write(g_out, utf8.data(), utf8.size());
    (void)ignored;
}

// Returning instead of ending the process lets the tests see that the layer logs and exits after
// the handler.
void returningAbortHandler() {
    const char text[] = "abort handler ran\n";
    ssize_t ignored = write(g_out, text, sizeof text - 1);
    (void)ignored;
}

// Runs the signal in a child that started the layer; gives its lines and
// exit status.
std::string signalledChild(int sig, ZAbortHandler handler, int& status) {
    int fds[2];
    if (pipe(fds) != 0) return "(no pipe)";
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        g_out = fds[1];
        ZSetDebugHooks(lineToPipe, nullptr, nullptr);
        // The crash path writes to the log's descriptor, not through the hook.
        _ZPCrashSetLog(g_out, false);
        ZInitializeNonPortable(handler);
        kill(getpid(), sig);
        // A status of 3, unlike the layer's 255, would show that the signal did not end the
        // process.
        _exit(3);  // not reached: the handler ends the process
    }
    // The parent must drop its own write end, or the read loop would never see end of file.
    close(fds[1]);
    std::string lines;
    char buffer[512];
    // End of file arrives only when the child's write end closes, that is, when the child has
    // exited.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(child, &status, 0);
    return lines;
}

}  // namespace

TEST(ZPOnSignal, ASignalFromOutsideIsNamedRunsTheAbortHandlerAndEndsTheProcess) {
    const struct {
        int sig;
        const char* name;
    } cases[] = {{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGBUS, "SIGBUS"}};
    for (const auto& c : cases) {
        int status = 0;
        const std::string lines = signalledChild(c.sig, returningAbortHandler, status);
        // The caught line must come before the handler's line, and the handler's line before the
        // exiting line.
        const std::string caught = "[_ZPOnSignal] ERROR Signal '" + std::string(c.name) + "' caught, aborting.\n";
        const std::size_t first = lines.find(caught);
        const std::size_t handler = lines.find("abort handler ran\n");
        const std::size_t last = lines.find("[_ZPOnSignal] ERROR Abort handler not yet set, exiting.\n");
        ASSERT_NE(first, std::string::npos) << lines;
        EXPECT_LT(first, handler) << lines;
        EXPECT_LT(handler, last) << lines;
        EXPECT_NE(last, std::string::npos) << lines;
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), 255) << c.name;
    }
}

TEST(ZPOnSignal, WithoutAnAbortHandlerItStillLogsAndExits) {
    int status = 0;
    const std::string lines = signalledChild(SIGSEGV, nullptr, status);
    EXPECT_NE(lines.find("ERROR Signal 'SIGSEGV' caught, aborting.\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("ERROR Abort handler not yet set, exiting.\n"), std::string::npos) << lines;
    // With no abort handler, the same two lines appear and the exit status is still 255.
    EXPECT_EQ(lines.find("abort handler ran"), std::string::npos);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
}

// SIGTERM and SIGINT are stop requests: the loop logs the signal and quits,
// or hands the request to the program's stop handler, which then decides.
TEST(ZPOnSignal, StopSignalsReachTheStopHandlerOrQuitTheLoop) {
    for (const int sig : {SIGTERM, SIGINT}) {
        for (const bool withHandler : {false, true}) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            const pid_t child = fork();
            if (child == 0) {
                close(fds[0]);
                g_out = fds[1];
                ZSetDebugHooks(lineToPipe, nullptr, nullptr);
                ZInitializeNonPortable(returningAbortHandler);
                // The lambda has no captures, so it counts calls in a static. Its first call
                // raises SIGINT, and its second posts a quit with 1, which the loop reports as a
                // restart.
                static int handled = 0;
                if (withHandler)
                    ZSystemSetStopHandler([](void*) { ++handled == 1 ? (void)kill(getpid(), SIGINT) : ZWinPostQuit(1); },
                                          nullptr);
                // The signal is raised before the loop starts, so the loop picks up the pending
                // stop request on its first updates.
                kill(getpid(), sig);
                bool restart = false;
                while (ZWinUpdate(&restart)) {
                }
                lineToPipe(restart ? L"quit restart\n" : L"quit\n");
                // The exit status carries the number of handler calls: 0 without a handler and 2
                // with one.
                _exit(handled);
            }
            close(fds[1]);
            std::string lines;
            char buffer[512];
            for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
                lines.append(buffer, static_cast<std::size_t>(n));
            close(fds[0]);
            int status = 0;
            waitpid(child, &status, 0);
            const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
            EXPECT_NE(lines.find("[_ZPOnSignal] WARNING System signalled " + name + "\n"), std::string::npos) << lines;
            ASSERT_TRUE(WIFEXITED(status)) << lines;
            // The handler ran for the signal and for the second one it raised,
            // and the loop ended only when the handler quit it.
            EXPECT_EQ(WEXITSTATUS(status), withHandler ? 2 : 0) << lines;
            EXPECT_NE(lines.find(withHandler ? "quit restart\n" : "quit\n"), std::string::npos) << lines;
        }
    }
}

// The handler's stop branch, called as the handler calls it: it only raises
// the loop's flag; the warning is logged by the loop, after the handler
// returned.
TEST(ZPOnSignal, AStopSignalIsLoggedByTheLoopNotInsideTheHandler) {
    for (const int sig : {SIGTERM, SIGINT}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            g_out = fds[1];
            ZSetDebugHooks(lineToPipe, nullptr, nullptr);
            ZInitializeNonPortable(nullptr);
            // Calling the handler directly shows that "handler returned" is written before the
            // warning, so the warning is logged later by ZWinUpdate.
            _ZPOnSignal(sig);
            lineToPipe(L"handler returned\n");
            bool restart = false;
            while (ZWinUpdate(&restart)) {
            }
            _exit(0);
        }
        close(fds[1]);
        std::string lines;
        char buffer[512];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, static_cast<std::size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        const std::size_t returned = lines.find("handler returned\n");
        const std::size_t logged = lines.find("[_ZPOnSignal] WARNING System signalled " + name + "\n");
        ASSERT_NE(returned, std::string::npos) << lines;
        ASSERT_NE(logged, std::string::npos) << lines;
        EXPECT_LT(returned, logged) << lines;
        ASSERT_TRUE(WIFEXITED(status)) << lines;
        EXPECT_EQ(WEXITSTATUS(status), 0) << lines;
    }
}

namespace {
// Runs on a thread started by ZThreadOpen. It reports whether that thread has an enabled alternate
// signal stack of at least 64 KiB.
void queryAltStack(void* param) {
    stack_t current{};
    sigaltstack(nullptr, &current);
    *static_cast<bool*>(param) = !(current.ss_flags & SS_DISABLE) && current.ss_size >= 65536;
}
}  // namespace

TEST(ZInitializeNonPortable, IgnoresSigpipeGivesThreadsASignalStackAndRestoresAtShutDown) {
    struct sigaction before{};
    sigaction(SIGPIPE, nullptr, &before);
    ZInitializeNonPortable(nullptr);
    struct sigaction during{};
    sigaction(SIGPIPE, nullptr, &during);
    EXPECT_EQ(during.sa_handler, SIG_IGN);
    bool hasStack = false;
    ZThreadClose(ZThreadOpen(L"StackProbe", queryAltStack, &hasStack));
    EXPECT_TRUE(hasStack);
    ZUninitializeNonPortable();
    struct sigaction after{};
    sigaction(SIGPIPE, nullptr, &after);
    // ZUninitializeNonPortable must put back the SIGPIPE disposition that was in place before
    // initialization.
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}
