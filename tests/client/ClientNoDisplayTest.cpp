// The zandrel program started without an X display (DISPLAY unset, as over
// ssh): a skin with windows cannot be shown, so the program says so in one
// line and ends; a skin without windows runs as it does anywhere.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ZPeerProcesses.h"
#include "ZTestProcess.h"
#include "ZTestSupport.h"

using peertest::clientProgram;
using peertest::nowMs;

namespace {

// Starts the program in the folder without DISPLAY, its standard output and
// error into one pipe, the terminal echo on. With -norestart a run that
// crashed does not start again into the same crash, and a restart asked for
// shows in the log as "Unable to restart".
pid_t startWithoutDisplay(const std::string& folder, int& output) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = zantest::spawn("/usr/bin/env", {"-u", "DISPLAY", clientProgram(), "-norestart", "1"}, folder,
                                     -1, pipeEnds[1], pipeEnds[1]);
    ::close(pipeEnds[1]);
    output = pipeEnds[0];
    return pid;
}

// What the program writes until the text comes, it closes its end (at its
// exit), or the time runs out.
std::string readUntil(int fd, const std::string& text, int patienceMs) {
    std::string all;
    const std::int64_t end = nowMs() + patienceMs;
    while ((text.empty() || all.find(text) == std::string::npos) && nowMs() < end &&
           zantest::readable(fd, static_cast<int>(end - nowMs()))) {
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
}

// Every log of the folder, the open one and those closed at an exit.
std::vector<std::string> logsIn(const std::string& folder) {
    std::vector<std::string> logs;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("zandrel", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
                logs.push_back(ZTestReadFile(folder + "/" + name));
        }
        closedir(d);
    }
    return logs;
}

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace

TEST(ClientProgram, WithoutADisplayASkinWithWindowsEndsWithOneLineAndAWindowlessSkinRuns) {
    ASSERT_FALSE(clientProgram().empty()) << "zandrel is not built";
    ZTempDir dir;
    const std::string line = "ERROR Cannot open the X display '': the skin's windows cannot open without one, exiting.";

    // A skin with a window: one line on the terminal and in the log, status
    // 1, a clean shut-down: not through the crash handler, no restart asked for.
    const std::string shown = dir.file("shown");
    ASSERT_EQ(mkdir(shown.c_str(), 0700), 0);
    ZTestWriteFile(shown + "/template.xml",
                   "<skin><window id=\"login\" x=\"10\" y=\"10\" width=\"200\" height=\"100\"/></skin>\n");
    int output = -1;
    pid_t pid = startWithoutDisplay(shown, output);
    ASSERT_GT(pid, 0);
    std::string terminal = readUntil(output, "", 60000);
    ::close(output);
    int status = zantest::reapExitCode(pid, 10000);
    if (status < 0) zantest::finish(pid, SIGKILL);
    EXPECT_EQ(status, 1) << terminal;
    EXPECT_EQ(occurrences(terminal, line), 1) << terminal;
    std::vector<std::string> logs = logsIn(shown);
    ASSERT_EQ(logs.size(), 1u) << terminal;
    EXPECT_EQ(occurrences(logs[0], line), 1) << logs[0];
    EXPECT_NE(logs[0].find("Clean shutdown"), std::string::npos) << logs[0];
    for (const char* never : {"Assertion failed", "UNCLEAN SHUTDOWN", "Unable to restart"})
        EXPECT_EQ(logs[0].find(never), std::string::npos) << never << "\n" << logs[0];

    // A skin without windows runs windowless until it is stopped.
    const std::string windowless = dir.file("windowless");
    ASSERT_EQ(mkdir(windowless.c_str(), 0700), 0);
    ZTestWriteFile(windowless + "/template.xml", "<skin></skin>\n");
    pid = startWithoutDisplay(windowless, output);
    ASSERT_GT(pid, 0);
    // The login window the client opens at start is not in this skin.
    const std::string opened = "WARNING Invalid path '/skin/window_login', ignoring.";
    terminal = readUntil(output, opened, 60000);
    EXPECT_NE(terminal.find(opened), std::string::npos) << terminal;
    ::kill(pid, SIGTERM);
    terminal += readUntil(output, "", 30000);
    ::close(output);
    status = zantest::reapExitCode(pid, 10000);
    if (status < 0) zantest::finish(pid, SIGKILL);
    EXPECT_EQ(status, 0) << terminal;
    EXPECT_EQ(terminal.find(line), std::string::npos) << terminal;
    logs = logsIn(windowless);
    ASSERT_EQ(logs.size(), 1u) << terminal;
    EXPECT_NE(logs[0].find("Clean shutdown"), std::string::npos) << logs[0];
}
