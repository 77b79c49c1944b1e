// The process entry run for real: the stand-in program plays the client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZProcessTestSupport.h"
#include "ZTestSupport.h"

namespace {

std::string onlyLog(const ZTempDir& dir, const std::string& suffix) {
    const auto logs = ZArchivedLogs(dir.path(), suffix);
    EXPECT_EQ(logs.size(), 1u) << suffix;
    return logs.empty() ? std::string() : ZTestReadFile(logs[0]);
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool endsWithLine(const std::string& text, const std::string& line) {
    const std::string tail = line + "\n";
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(WinMain, ACleanRunWritesTheStartUpLinesAndClosesTheLogClean) {
    ZTempDir dir;
    ZChildProcesses children;
    children.start(dir.path(), {"-log", "lt"});
    ASSERT_TRUE(children.finish());
    EXPECT_EQ(children.status(), 0);
    const std::string log = onlyLog(dir, "_clean.log");
    EXPECT_NE(log.find(": Version: Zandrel/764\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": Command Line: -log lt\n"), std::string::npos);
    EXPECT_NE(log.find(": System: OS="), std::string::npos);
    EXPECT_NE(log.find("./src/ZWinMain.cpp(104): [WinMain] Setting log filter: 'lt'\n"), std::string::npos) << log;
    EXPECT_NE(log.find("stand-in body runs"), std::string::npos);
    EXPECT_NE(log.find("] Leaked Object Tally: (none)\n"), std::string::npos);
    EXPECT_TRUE(endsWithLine(log, "---- Closed, Clean shutdown ----")) << log;
    EXPECT_FALSE(ZTestReadFile(dir.file("zandrel.log")).size());
    // The echo went to standard output, only the lines a person needs: the
    // other start-up lines stay in the file.
    EXPECT_NE(children.output().find("Version: Zandrel/764"), std::string::npos);
    EXPECT_EQ(children.output().find("Command Line:"), std::string::npos) << children.output();
    EXPECT_EQ(children.output().find("System: OS="), std::string::npos) << children.output();
    EXPECT_EQ(children.output().find("Setting log filter"), std::string::npos) << children.output();
    EXPECT_EQ(children.runs().size(), 1u);
}

TEST(WinMain, SilentOnlyTurnsTheEchoOff) {
    ZTempDir dir;
    ZChildProcesses children;
    children.start(dir.path(), {"-silent"});
    ASSERT_TRUE(children.finish());
    EXPECT_EQ(children.status(), 0);
    EXPECT_EQ(children.output().find("Version: Zandrel/764"), std::string::npos);
    const std::string log = onlyLog(dir, "_clean.log");
    EXPECT_NE(log.find(": Version: Zandrel/764\n"), std::string::npos);
    // Without the 'l' category there is no filter line.
    EXPECT_EQ(log.find("Setting log filter"), std::string::npos);
}

TEST(WinMain, SigtermShutsDownCleanly) {
    ZTempDir dir;
    ZChildProcesses children;
    const pid_t pid = children.start(dir.path(), {"-standin", "wait"});
    ASSERT_TRUE(children.readUntil("stand-in ready"));
    kill(pid, SIGTERM);
    ASSERT_TRUE(children.finish());
    EXPECT_EQ(children.status(), 0);
    const std::string log = onlyLog(dir, "_clean.log");
    EXPECT_NE(log.find("): [_ZPOnSignal] WARNING System signalled SIGTERM\n"), std::string::npos) << log;
    EXPECT_TRUE(endsWithLine(log, "---- Closed, Clean shutdown ----"));
}

TEST(WinMain, ARestartAskedByTheBodyStartsTheProgramAgainWithoutArguments) {
    ZTempDir dir;
    ZChildProcesses children;
    children.start(dir.path(), {"-standin", "restart"});
    ASSERT_TRUE(children.finish());
    EXPECT_EQ(children.status(), 1);
    ASSERT_EQ(children.runs().size(), 2u) << children.output();
    EXPECT_NE(children.output().find("argv: " + ZChildProcesses::standInPath() + "\n"), std::string::npos);
    // Both runs wrote a log; within one second the second keeps the plain
    // name, as archives never replace each other.
    auto logs = ZArchivedLogs(dir.path(), "_clean.log");
    logs.push_back(dir.file("zandrel.log"));
    int commandLines = 0;
    for (const auto& path : logs) commandLines += countOf(ZTestReadFile(path), ": Command Line: ");
    EXPECT_EQ(commandLines, 2);
}

TEST(WinMain, WithNorestartARequestedRestartFailsAloudAndStillReturnsTheFlag) {
    ZTempDir dir;
    ZChildProcesses children;
    // A display that refuses the connection: the box answers by itself and says so.
    children.start(dir.path(), {"-norestart", "-standin", "restart", "-password", "secret"}, ":29999");
    ASSERT_TRUE(children.finish());
    EXPECT_EQ(children.status(), 1);
    EXPECT_EQ(children.runs().size(), 1u);
    // The restart's lines go to a log of their own, archived or, within the
    // same second, left as it is.
    std::string logs = ZTestReadFile(dir.file("zandrel.log"));
    for (const std::string& path : ZArchivedLogs(dir.path(), "_clean.log")) logs += ZTestReadFile(path);
    EXPECT_NE(logs.find("WARNING Unable to restart '" + ZChildProcesses::standInPath() +
                        "', because 'Restarting is turned off (-norestart).'.\n"),
              std::string::npos)
        << logs;
    EXPECT_EQ(countOf(logs, "WARNING Unable to open display ':29999', answering 'Auto-Restart Failed' unasked.\n"), 1)
        << logs;
    EXPECT_NE(logs.find(": Command Line: -norestart -standin restart -password ********\n"), std::string::npos);
    EXPECT_EQ(logs.find("secret"), std::string::npos);
}

// Outside signals, faults in service threads, exceptions and failed checks
// all end in the crash handler: call stack, dirty log, restart with "-log x".
TEST(ZCrashHandler, AKillSegvLogsTheCrashClosesDirtyAndRestartsWithLogX) {
    ZTempDir dir;
    ZChildProcesses children;
    const pid_t pid = children.start(dir.path(), {"-standin", "wait"});
    ASSERT_TRUE(children.readUntil("stand-in ready"));
    kill(pid, SIGSEGV);
    ASSERT_TRUE(children.finish());
    EXPECT_EQ(children.status(), 255);
    const std::string log = onlyLog(dir, "_dirty.log");
    EXPECT_NE(log.find("): [_ZPOnSignal] ERROR Signal 'SIGSEGV' caught, aborting.\n"), std::string::npos) << log;
    EXPECT_EQ(countOf(log, ": ---- ERROR: UNCLEAN SHUTDOWN ----\n"), 1);
    EXPECT_NE(log.find("---- Call Stack for Thread #0x"), std::string::npos);
    EXPECT_NE(log.find("-- No User Comment Supplied --\n"), std::string::npos);
    const std::string command = ZChildProcesses::standInPath() + " -log x";
    EXPECT_NE(log.find(": -- Trying to auto-restart '" + command + "' --\n"), std::string::npos);
    EXPECT_TRUE(endsWithLine(log, "---- Closed, ERROR Dirty shutdown ----"));
    // The restarted program ran with exactly "-log x" and ended clean.
    ASSERT_EQ(children.runs().size(), 2u) << children.output();
    EXPECT_NE(children.output().find("argv: " + command + "\n"), std::string::npos);
    const std::string restarted = onlyLog(dir, "_clean.log");
    EXPECT_NE(restarted.find(": Command Line: -log x\n"), std::string::npos);
}

TEST(ZCrashHandler, ANullWriteInAServiceThreadIsNamedAndNorestartDeclines) {
    ZTempDir dir;
    ZChildProcesses children;
    children.start(dir.path(), {"-norestart", "-standin", "nullthread"});
    ASSERT_TRUE(children.finish());
    EXPECT_EQ(children.status(), 255);
    const std::string log = onlyLog(dir, "_dirty.log");
    EXPECT_NE(log.find("): [_ZPInfoExceptFilter] ERROR Uncaught 'STATUS_ACCESS_VIOLATION' exception.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(countOf(log, ": ---- ERROR: UNCLEAN SHUTDOWN ----\n"), 1);
    EXPECT_NE(log.find(": -- Auto-restart declined. --\n"), std::string::npos);
    EXPECT_EQ(children.runs().size(), 1u);
    // The dump after the shutdown line names the faulting thread's scope.
    const std::string dump = log.substr(log.find("---- ERROR: UNCLEAN SHUTDOWN ----"));
    EXPECT_NE(dump.find("):  [{anonymous}::writeNull] (function)\n"), std::string::npos) << log;
}

// The second thread waits for the first to hand over, however long the
// first one's writing takes ("twothreadsslow": longer than five seconds).
TEST(ZCrashHandler, TwoThreadsCrashingAtOnceRunTheHandlerOnce) {
    for (const char* what : {"twothreads", "twothreadsslow"}) {
        SCOPED_TRACE(what);
        ZTempDir dir;
        ZChildProcesses children;
        children.start(dir.path(), {"-norestart", "-standin", what});
        ASSERT_TRUE(children.finish());
        EXPECT_EQ(children.status(), 255);
        const std::string log = onlyLog(dir, "_dirty.log");
        EXPECT_GE(countOf(log, "ERROR Uncaught 'STATUS_ACCESS_VIOLATION' exception.\n"), 1) << log;
        EXPECT_EQ(countOf(log, ": ---- ERROR: UNCLEAN SHUTDOWN ----\n"), 1) << log;
        EXPECT_EQ(countOf(log, ": -- Auto-restart declined. --\n"), 1) << log;
    }
}

// Every process that installs the crash handler loads the unwinder behind
// the machine call stack before it can crash: loaded on the first call,
// from inside a crash, it allocates and takes the loader's lock. The loader
// names each library it opens once the program runs (LD_DEBUG=files, one
// file per process id, which the hand-over keeps): the crashed run and the
// report it hands over to both open it.
TEST(ZCrashHandler, EveryProcessThatInstallsTheHandlerLoadsTheUnwinderAtStart) {
    ZTempDir dir;
    const std::string trace = dir.file("loader");
    ZChildProcesses children;
    setenv("LD_DEBUG", "files", 1);
    setenv("LD_DEBUG_OUTPUT", trace.c_str(), 1);
    children.start(dir.path(), {"-norestart", "-standin", "nullthread"});
    unsetenv("LD_DEBUG");
    unsetenv("LD_DEBUG_OUTPUT");
    ASSERT_TRUE(children.finish());
    EXPECT_EQ(children.status(), 255);
    ASSERT_EQ(children.runs().size(), 1u) << children.output();
    EXPECT_EQ(countOf(onlyLog(dir, "_dirty.log"), ": -- Auto-restart declined. --\n"), 1);
    const std::string loader = ZTestReadFile(trace + "." + std::to_string(children.runs()[0]));
    // What each program opened once it ran, in order: the crashed run's,
    // then the report's.
    std::vector<std::string> running;
    const std::string started = "transferring control: ";
    for (std::size_t at = loader.find(started); at != std::string::npos;) {
        const std::size_t next = loader.find(started, at + 1);
        running.push_back(loader.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    ASSERT_EQ(running.size(), 2u) << loader;
    for (const std::string& run : running) {
        bool opened = false;
        std::size_t from = 0;
        for (std::size_t end; (end = run.find('\n', from)) != std::string::npos; from = end + 1) {
            const std::string line = run.substr(from, end - from);
            // Opened again (it is a dependency already) or for the first time.
            if (line.find("libgcc_s.so") != std::string::npos &&
                (line.find("opening file=") != std::string::npos ||
                 line.find("dynamically loaded by") != std::string::npos))
                opened = true;
        }
        EXPECT_TRUE(opened) << run;
    }
}

// A fault or an abort inside the crash handler itself: the process ends at
// once with the lines written so far, and nothing is restarted.
TEST(ZCrashHandler, AFaultInsideTheHandlerEndsTheProcessWithTheCrashLinesWritten) {
    const struct {
        const char* what;
        // The second fault is named too, before the handler ends the process.
        const char* second;
    } cases[] = {
        {"handlerfault", "ERROR Uncaught 'STATUS_ACCESS_VIOLATION' exception.\n"},
        {"handlerabort", "ERROR Signal 'SIGABRT' caught, aborting.\n"},
    };
    for (const auto& c : cases) {
        const char* what = c.what;
        ZTempDir dir;
        ZChildProcesses children;
        children.start(dir.path(), {"-standin", what});
        ASSERT_TRUE(children.finish(10000)) << what;
        EXPECT_EQ(children.status(), 255) << what;
        EXPECT_EQ(children.runs().size(), 1u) << children.output();
        // Nobody closed the log: it is left as it was, for the next start
        // to archive as dirty.
        const std::string log = ZTestReadFile(dir.file("zandrel.log"));
        const std::size_t first = log.find("ERROR Uncaught 'STATUS_ACCESS_VIOLATION' exception.\n");
        const std::size_t shutdown = log.find(": ---- ERROR: UNCLEAN SHUTDOWN ----\n");
        const std::size_t stack = log.find("---- Call Stack for Thread #0x");
        ASSERT_NE(first, std::string::npos) << what << "\n" << log;
        EXPECT_LT(first, shutdown) << log;
        EXPECT_LT(shutdown, stack) << log;
        EXPECT_NE(log.find(c.second, shutdown), std::string::npos) << what << "\n" << log;
        EXPECT_EQ(countOf(log, ": ---- ERROR: UNCLEAN SHUTDOWN ----\n"), 1) << log;
        EXPECT_EQ(log.find("-- Trying to auto-restart"), std::string::npos) << log;
    }
}

// The crash path writes its lines itself and hands over to a fresh start
// that carries "-crashed": the process that reports is a new program,
// whatever the crashed one held.
TEST(ZCrashHandler, TheReportRunsInAFreshProgramThatContinuesTheLog) {
    ZTempDir dir;
    ZChildProcesses children;
    children.start(dir.path(), {"-norestart", "-standin", "nullthread"});
    ASSERT_TRUE(children.finish());
    EXPECT_EQ(children.status(), 255);
    ASSERT_EQ(children.runs().size(), 1u) << children.output();
    EXPECT_NE(children.output().find("argv: " + ZChildProcesses::standInPath() + " -crashed -norestart\n"),
              std::string::npos)
        << children.output();
    const std::string log = onlyLog(dir, "_dirty.log");
    // One log, in order: the crashed run's lines, then the report's.
    const std::size_t shutdown = log.find(": ---- ERROR: UNCLEAN SHUTDOWN ----\n");
    const std::size_t comment = log.find("-- No User Comment Supplied --\n");
    const std::size_t declined = log.find(": -- Auto-restart declined. --\n");
    ASSERT_NE(shutdown, std::string::npos) << log;
    EXPECT_LT(shutdown, comment) << log;
    EXPECT_LT(comment, declined) << log;
    EXPECT_EQ(countOf(log, "--------------- Opening Logfile -------------\n"), 1) << log;
    EXPECT_TRUE(endsWithLine(log, "---- Closed, ERROR Dirty shutdown ----")) << log;
}

// Crashes within one second archive their logs under one stamp: a taken
// name gets a number, no log is lost and no archive replaced.
TEST(ZCrashHandler, CrashesWithinOneSecondKeepEveryLog) {
    ZTempDir dir;
    // Archives of this second and the next few are there already, so each
    // crash below meets a taken name whatever second it falls in.
    std::vector<std::string> taken;
    for (int ahead = 0; ahead < 30; ++ahead) {
        const time_t at = time(nullptr) + ahead;
        tm utc{};
        gmtime_r(&at, &utc);
        char name[64];
        std::snprintf(name, sizeof name, "zandrel_%02d%02d%02d_%02d%02d%02d_dirty.log", utc.tm_year % 100,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        taken.push_back(dir.file(name));
        ZTestWriteFile(taken.back(), "an older run\n");
    }
    for (int run = 0; run < 2; ++run) {
        ZChildProcesses children;
        children.start(dir.path(), {"-norestart", "-standin", "nullthread"});
        ASSERT_TRUE(children.finish()) << run;
        EXPECT_EQ(children.status(), 255) << children.output();
    }
    for (const std::string& path : taken) EXPECT_EQ(ZTestReadFile(path), "an older run\n") << path;
    int crashes = 0;
    for (const std::string& path : ZArchivedLogs(dir.path(), "_dirty.log")) {
        const std::string log = ZTestReadFile(path);
        if (log == "an older run\n") continue;
        EXPECT_EQ(countOf(log, ": ---- ERROR: UNCLEAN SHUTDOWN ----\n"), 1) << path << "\n" << log;
        EXPECT_TRUE(endsWithLine(log, "---- Closed, ERROR Dirty shutdown ----")) << path;
        ++crashes;
    }
    EXPECT_EQ(crashes, 2);
    EXPECT_FALSE(ZTestReadFile(dir.file("zandrel.log")).size());
}

TEST(ZCrashHandler, AnExceptionOrAFailedCheckInTheBodyEndsTheSameWay) {
    const struct {
        const char* what;
        const char* line;
    } cases[] = {
        {"throw", ": Zandrel: ERROR Uncaught 'exception' exception in thread 'WinMain'. (stand-in body threw)\n"},
        {"precondition", "] ERROR: Precondition failed, aborting. (value > 0)\n"},
    };
    for (const auto& c : cases) {
        ZTempDir dir;
        ZChildProcesses children;
        children.start(dir.path(), {"-norestart", "-standin", c.what});
        ASSERT_TRUE(children.finish());
        EXPECT_EQ(children.status(), 255) << c.what;
        const std::string log = onlyLog(dir, "_dirty.log");
        EXPECT_EQ(countOf(log, c.line), 1) << log;
        EXPECT_EQ(countOf(log, ": ---- ERROR: UNCLEAN SHUTDOWN ----\n"), 1);
        EXPECT_NE(log.find(": -- Auto-restart declined. --\n"), std::string::npos);
    }
}

TEST(ZCrashHandler, TheCrashDumpNamesTheOpenScopesAndTheOneJustClosed) {
    ZTempDir dir;
    ZChildProcesses children;
    children.start(dir.path(), {"-norestart", "-standin", "precondition"});
    ASSERT_TRUE(children.finish());
    const std::string log = onlyLog(dir, "_dirty.log");
    const std::size_t shutdown = log.find("---- ERROR: UNCLEAN SHUTDOWN ----");
    ASSERT_NE(shutdown, std::string::npos) << log;
    const std::size_t head = log.find("---- Call Stack for Thread #0x", shutdown);
    ASSERT_NE(head, std::string::npos) << log;
    // Innermost first: the closed scope, then the open ones outwards.
    const char* const frames[] = {
        "): *[{anonymous}::checkedValue] (function)\n",
        "):  [{anonymous}::failPrecondition] (function)\n",
        "):  [ZWinMain] (function)\n",
    };
    std::size_t at = head;
    for (const char* frame : frames) {
        const std::size_t found = log.find(frame, at);
        ASSERT_NE(found, std::string::npos) << frame << "\n" << log;
        at = found;
    }
}

namespace {
void writeInstaller(const ZTempDir& dir, const std::string& body, bool executable) {
    ZTestWriteFile(dir.file("upgrade.exe"), "#!/bin/sh\n" + body);
    chmod(dir.file("upgrade.exe").c_str(), executable ? 0755 : 0644);
}
}  // namespace

TEST(WinMain, AWaitingInstallerRunsInsteadOfTheBody) {
    ZTempDir dir;
    writeInstaller(dir, "echo \"stand-in pid $$ argv: installer\"\necho installer ran\n", true);
    ZChildProcesses children;
    children.start(dir.path(), {});
    ASSERT_TRUE(children.finish());
    EXPECT_EQ(children.status(), 0);
    EXPECT_NE(children.output().find("installer ran"), std::string::npos);
    const std::string log = onlyLog(dir, "_clean.log");
    EXPECT_NE(log.find(": Executed 'upgrade.exe', shutting down.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("stand-in body runs"), std::string::npos);
}

TEST(WinMain, AnInstallerWithoutTheExecuteBitIsDeletedAndTheBodyRuns) {
    ZTempDir dir;
    writeInstaller(dir, "echo installer ran\n", false);
    ZChildProcesses children;
    children.start(dir.path(), {});
    ASSERT_TRUE(children.finish());
    const std::string log = onlyLog(dir, "_clean.log");
    EXPECT_NE(log.find("./src/ZWinMain.cpp(130): [WinMain] WARNING Unable to execute 'upgrade.exe', because 'The "
                       "operating system denied access to the specified file.'; deleting and ignoring.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("stand-in body runs"), std::string::npos);
    EXPECT_FALSE(ZTestReadFile(dir.file("upgrade.exe")).size());
    EXPECT_EQ(children.output().find("installer ran"), std::string::npos);
}

TEST(WinMain, AfterAnUpgradeTheInstallerIsDeletedAndNeverRunAgain) {
    ZTempDir dir;
    writeInstaller(dir, "echo installer ran\n", true);
    ZChildProcesses children;
    children.start(dir.path(), {"-upgraded"});
    ASSERT_TRUE(children.finish());
    EXPECT_EQ(children.status(), 0);
    const std::string log = onlyLog(dir, "_clean.log");
    EXPECT_NE(log.find(": Started from upgrade\n"), std::string::npos);
    EXPECT_NE(log.find("stand-in body runs"), std::string::npos);
    EXPECT_EQ(children.output().find("installer ran"), std::string::npos);
    struct stat info;
    EXPECT_NE(stat(dir.file("upgrade.exe").c_str(), &info), 0);
}

// An installer left behind by an upgrade that cannot be deleted is never
// executed again in that start: executing it would install and restart for
// ever. The folder is sticky and the installer belongs to another user, so
// the program (running as nobody) may write its log but not delete it.
TEST(WinMain, AnUndeletableInstallerAfterAnUpgradeWarnsThreeTimesAndTheBodyRuns) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    ZTempDir dir;
    chmod(dir.path().c_str(), 01777);
    writeInstaller(dir, "echo \"stand-in pid $$ argv: installer\"\necho installer ran\n", true);
    ZChildProcesses children;
    children.start(dir.path(), {"-upgraded"}, "", 65534);
    ASSERT_TRUE(children.finish());
    EXPECT_EQ(children.status(), 0) << children.output();
    const std::string log = onlyLog(dir, "_clean.log");
    for (int left : {2, 1, 0}) {
        const std::string line = "./src/ZWinMain.cpp(115): [WinMain] WARNING: Cannot delete 'upgrade.exe', waiting a bit "
                                 "and trying again " + std::to_string(left) + " more times.\n";
        EXPECT_EQ(countOf(log, line), 1) << log;
    }
    EXPECT_NE(log.find("stand-in body runs"), std::string::npos);
    EXPECT_EQ(log.find("Executed 'upgrade.exe'"), std::string::npos);
    EXPECT_EQ(children.output().find("installer ran"), std::string::npos);
    struct stat info;
    EXPECT_EQ(stat(dir.file("upgrade.exe").c_str(), &info), 0);
}
