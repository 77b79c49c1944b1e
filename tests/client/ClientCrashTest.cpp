// The zandrel program crashing for real while signed in to zandrel-server:
// a double free found by the allocator on a worker thread, an abort on a
// worker thread while another holds the log's lock, a null write on the UI
// thread and a SIGSEGV on a media thread. Each run ends within seconds with
// the crash in its log, and starts again and signs in when the restart is
// chosen (without a display the crash dialog answers "restart" unasked), or
// stays ended when it is declined.
//
// The client crashes on purpose through ZANDREL_CRASH_TEST, which only the
// starting process can set. Built without sanitizers (the optimised stage
// of scripts/test.sh), the C library finds the double free and aborts inside
// free(), possibly holding its arena's lock: the fault users meet.
// Under AddressSanitizer the double free is found by the sanitizer, which
// reports it and, with abort_on_error=1 (added here for the client; nobody
// reads it in other builds), ends in abort(): the client's own SIGABRT
// handler runs then (handle_abort is off by default). The client installs
// its SIGSEGV handler after the sanitizer's, which the sanitizer allows, so
// a fault reaches the client's handler as it does in a build without
// sanitizers. ThreadSanitizer keeps the client's handlers as the ones to
// call and runs them from its own at once for these faults.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "ZPeerProcesses.h"
#include "ZPortable.h"
#include "ZTestProcess.h"
#include "ZTestSupport.h"
#include "ZTestTLS.h"

using namespace peertest;

namespace {

constexpr std::int64_t kSignInPatience = 30000000;
constexpr std::int64_t kCrashPatienceMs = 10000;
constexpr const char* kNoWindows = "<skin></skin>\n";
// Whether the C library's allocator is the one in use (no sanitizer's).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLibcAllocator = false;
#else
constexpr bool kLibcAllocator = true;
#endif

// Sets an environment variable for the processes started while it lives.
class ZScopedVariable {
public:
    ZScopedVariable(const char* name, const char* value) : _name(name) {
        if (const char* old = std::getenv(name)) _old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ZScopedVariable() {
        if (_old)
            setenv(_name, _old->c_str(), 1);
        else
            unsetenv(_name);
    }

private:
    const char* _name;
    std::optional<std::string> _old;
};

// The processes of the program whose working folder is the given one.
std::vector<pid_t> processesIn(const std::string& folder, const std::string& program) {
    std::vector<pid_t> found;
    char real[4096];
    char realProgram[4096];
    if (!realpath(folder.c_str(), real) || !realpath(program.c_str(), realProgram)) return found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        char cwd[4096];
        const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
        const ssize_t n = readlink(link.c_str(), cwd, sizeof cwd - 1);
        if (n <= 0) continue;
        cwd[n] = 0;
        if (std::string(cwd) != real) continue;
        // Not a helper the sanitizer started, say: the program itself.
        char exe[4096];
        const ssize_t m = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
        if (m > 0 && std::string(exe, static_cast<std::size_t>(m)) == realProgram) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// A thread of the process whose name begins with the text; 0 when none.
pid_t threadNamed(pid_t pid, const std::string& prefix) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return 0;
    pid_t found = 0;
    while (dirent* entry = readdir(dir)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (tid <= 0) continue;
        std::string name = ZTestReadFile(tasks + "/" + entry->d_name + "/comm");
        if (name.compare(0, prefix.size(), prefix) == 0) found = tid;
    }
    closedir(dir);
    return found;
}

bool waitForText(const std::function<std::string()>& read, const std::string& text, std::int64_t patienceMs) {
    const std::int64_t end = nowMs() + patienceMs;
    for (;;) {
        if (read().find(text) != std::string::npos) return true;
        if (nowMs() >= end) return false;
        usleep(50000);
    }
}

class ClientCrash : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(serverProgram().empty()) << "zandrel-server is not built";
        ASSERT_FALSE(clientProgram().empty()) << "zandrel is not built";
        // Programs the crashed client restarts become ours when it ends.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        server = std::make_unique<Server>(dir.file("service"));
        ASSERT_TRUE(server->start());
    }

    void TearDown() override {
        for (pid_t pid : started) {
            kill(pid, SIGKILL);
            zantest::reap(pid, 5000);
        }
    }

    std::string auth() const { return ZToUTF8(server->host(0)); }

    // The account and the device come from a headless peer in the folder.
    void makeAccount(const std::string& name) {
        Peer peer(dir.file(name), {"-auth", auth(), "-user", name, "-password", "pw-" + name + "-7731", "-email",
                                   name + "@example.org", "-upnp", "http://127.0.0.1:1/rootDesc.xml"});
        ASSERT_FALSE(peer.waitFor("SIPSTATUS Online", kSignInPatience).empty()) << peer.output();
        peer.command("quit");
        ASSERT_FALSE(peer.waitFor("BYE", kSignInPatience).empty()) << peer.output();
        ASSERT_TRUE(peer.waitForEnd(5000000));
        ZTestWriteFile(dir.file(name) + "/template.xml", kNoWindows);
        const std::string settings = dir.file(name) + "/settings.ini";
        // The service comes from the settings, not the command line: a
        // restart after a crash passes only "-log x".
        ZTestWriteFile(settings, "TLS_CA_File: " + zantest::testCertificate().ca + "\nAuthenticate_Host: " + auth() +
                                     "\n" + ZTestReadFile(settings));
    }

    // The real client in the folder, without a display, told to crash.
    pid_t startClient(const std::string& name, const char* crash, bool restart) {
        ZScopedVariable display("DISPLAY", nullptr);
        ZScopedVariable test("ZANDREL_CRASH_TEST", crash);
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        ZScopedVariable sanitizer("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "abort_on_error=1").c_str());
        std::vector<std::string> args{"-log", "cdsu"};
        if (!restart) args.push_back("-norestart");
        const std::string out = dir.file(name) + ".out";
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const pid_t pid = zantest::spawn(clientProgram(), args, dir.file(name), -1, fd, fd);
        close(fd);
        if (pid > 0) started.push_back(pid);
        return pid;
    }

    std::string liveLog(const std::string& name) const { return ZTestReadFile(dir.file(name) + "/zandrel.log"); }

    // The dirty archives in the folder by name, with what they hold.
    std::map<std::string, std::string> dirtyLogs(const std::string& name) const {
        std::map<std::string, std::string> logs;
        DIR* d = opendir(dir.file(name).c_str());
        if (!d) return logs;
        while (dirent* e = readdir(d)) {
            const std::string file = e->d_name;
            if (file.rfind("zandrel_", 0) == 0 && file.ends_with("_dirty.log"))
                logs[file] = ZTestReadFile(dir.file(name) + "/" + file);
        }
        closedir(d);
        return logs;
    }

    // Starts the client, waits until it is online, crashes it and checks
    // the crash and what follows it. libcSays: what the C library's
    // allocator prints when it finds the fault (null when it has no part).
    void crashAndCheck(const std::string& name, const char* crash, bool restart, const char* libcSays = nullptr) {
        SCOPED_TRACE(std::string(crash) + (restart ? ", restart chosen" : ", restart declined"));
        // A restarted client uploads and removes old archives: the crash's
        // is the one that is new.
        const auto dirtyBefore = dirtyLogs(name);
        const std::size_t outBefore = ZTestReadFile(dir.file(name) + ".out").size();
        const pid_t pid = startClient(name, *crash == '-' ? "" : crash, restart);
        ASSERT_GT(pid, 0);
        const auto log = [&] { return liveLog(name); };
        ASSERT_TRUE(waitForText(log, "Request 'AUTHENTICATE' succeeded", kSignInPatience / 1000)) << log();
        ASSERT_TRUE(waitForText(log, "Changing state to 'Online'", kSignInPatience / 1000)) << log();
        if (*crash == '-') {
            // From outside, on a media thread: the first video service's.
            const pid_t media = threadNamed(pid, "ZClient.ZVideo");
            ASSERT_GT(media, 0);
            ASSERT_EQ(syscall(SYS_tgkill, pid, media, SIGSEGV), 0);
        }
        // The crashed process is gone within seconds; its report ran in it.
        const int status = zantest::reapExitCode(pid, static_cast<int>(kCrashPatienceMs));
        ASSERT_NE(status, -1) << "still running\n" << log();
        started.erase(std::find(started.begin(), started.end(), pid));
        EXPECT_EQ(status, 255);
        std::vector<std::string> fresh;
        for (const auto& [file, text] : dirtyLogs(name))
            if (!dirtyBefore.count(file)) fresh.push_back(text);
        ASSERT_EQ(fresh.size(), 1u) << log() << ZTestReadFile(dir.file(name) + ".out");
        const std::string crashed = fresh[0];
        EXPECT_NE(crashed.find("---- ERROR: UNCLEAN SHUTDOWN ----"), std::string::npos) << crashed;
        EXPECT_NE(crashed.find(restart ? "-- Trying to auto-restart '" + clientProgram() + " -log x' --"
                                       : std::string("-- Auto-restart declined. --")),
                  std::string::npos)
            << crashed;
        // The scopes of the crashed thread and its machine frames.
        EXPECT_NE(crashed.find("---- Call Stack for Thread #0x"), std::string::npos) << crashed;
        EXPECT_NE(crashed.find(")[0x"), std::string::npos) << crashed;
        EXPECT_NE(crashed.find("-- No User Comment Supplied --"), std::string::npos) << crashed;
        // The abort came from inside the allocator, not from the test's own
        // abort() behind it.
        if (libcSays && kLibcAllocator) {
            const std::string out = ZTestReadFile(dir.file(name) + ".out").substr(outBefore);
            EXPECT_NE(out.find(libcSays), std::string::npos) << out;
        }
        const std::vector<pid_t> after = processesIn(dir.file(name), clientProgram());
        if (!restart) {
            EXPECT_TRUE(after.empty()) << "a client runs after a declined restart";
            return;
        }
        ASSERT_EQ(after.size(), 1u) << "no restarted client";
        started.push_back(after[0]);
        EXPECT_TRUE(waitForText(log, "Command Line: -log x", kSignInPatience / 1000)) << log();
        EXPECT_TRUE(waitForText(log, "Request 'AUTHENTICATE' succeeded", kSignInPatience / 1000)) << log();
        EXPECT_TRUE(waitForText(log, "Changing state to 'Online'", kSignInPatience / 1000)) << log();
        kill(after[0], SIGTERM);
        EXPECT_EQ(zantest::reapExitCode(after[0], 15000), 0);
        started.erase(std::find(started.begin(), started.end(), after[0]));
    }

    ZTempDir dir;
    std::unique_ptr<Server> server;
    std::vector<pid_t> started;
};

}  // namespace

// The C library's abort from inside the allocator, on a worker thread.
TEST_F(ClientCrash, ADoubleFreeOnAWorkerThreadEndsInTheCrashLogAndARestartWhenChosen) {
    makeAccount("alice");
    for (const bool restart : {true, false}) crashAndCheck("alice", "doublefree", restart, "double free or corruption");
}

// One worker thread stays inside the log with its lock held while another
// aborts: the crash path writes without that lock.
TEST_F(ClientCrash, AnAbortWhileTheLogsLockIsHeldEndsInTheCrashLogAndARestartWhenChosen) {
    makeAccount("dave");
    for (const bool restart : {true, false}) crashAndCheck("dave", "lockedlog", restart);
}

TEST_F(ClientCrash, ANullWriteOnTheUIThreadEndsInTheCrashLogAndARestartWhenChosen) {
    makeAccount("bob");
    for (const bool restart : {true, false}) crashAndCheck("bob", "nullwrite", restart);
}

// "-" : no crash of its own; the test sends SIGSEGV to a media thread.
TEST_F(ClientCrash, ASegvOnAMediaThreadEndsInTheCrashLogAndARestartWhenChosen) {
    makeAccount("carol");
    for (const bool restart : {true, false}) crashAndCheck("carol", "-", restart);
}
