/*
 * Checks how ZSystemExecute starts programs and opens documents, and what ZSystemGetDescription
 * reports, on Linux. Scripts written into a temporary folder play the started program, and they
 * send what they receive back through a FIFO. A script named xdg-open, in a folder made the whole
 * of PATH, answers as the desktop's opener would, with its exit status. A failure that only shows
 * once the opener has ended is collected later with ZSystemReapChildren, and ZTestDefunctChildren
 * confirms that no ended child is left unwaited. The description is checked against
 * /proc/self/exe, a locale built by the test, and sysinfo.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <regex>

#include "ZNonPortable.h"
#include "ZPortable.h"
#include "ZTestSupport.h"

namespace {

// Reads what a started program writes into a FIFO, with a bounded wait.
std::string readFifo(const std::string& path, int limitMs) {
    // O_NONBLOCK lets the open return before any writer has opened the FIFO, so the test cannot
    // hang here when the program never starts.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // This text cannot equal any expected output, so the comparison fails and shows it.
    if (fd < 0) return "(no fifo)";
    std::string got;
    bool writerSeen = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // limitMs bounds each wait, not the whole read, so a writer that keeps sending holds the
        // loop longer; a timeout or a poll error ends it.
        if (poll(&p, 1, limitMs) <= 0) break;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
            writerSeen = true;
        } else if (writerSeen) {
            break;
        }
    }
    close(fd);
    return got;
}

// The mode decides whether the script can run: 0755 makes it executable, and 0644 makes the
// access-denied case.
void writeScript(const std::string& path, const std::string& body, mode_t mode) {
    ZTestWriteFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), mode);
}

}  // namespace

// The two blanks in "x  $HOME" yield no empty parameter. "$HOME;true" arrives as written, which
// shows that no shell expanded it or split the command at the semicolon.
TEST(ZSystemExecute, StartsAProgramWithItsParametersSplitAtBlanksAndNoShell) {
    ZTempDir dir;
    const std::string fifo = dir.file("out");
    // The script's redirection into the FIFO blocks until readFifo opens it, so the output is read
    // after ZSystemExecute has returned.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string program = dir.file("echoargs");
    writeScript(program, "for a in \"$@\"; do printf '[%s]' \"$a\"; done > " + fifo + "\n", 0755);
    // A value set beforehand shows that success empties the error text.
    std::string error = "stale";
    ASSERT_TRUE(ZSystemExecute(program, "-log x  $HOME;true", error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(readFifo(fifo, 10000), "[-log][x][$HOME;true]");
}

// A file that is not there, a path running through a regular file, and a script without its
// execute bit each give their own text.
TEST(ZSystemExecute, FailuresCarryTheShellsErrorTexts) {
    ZTempDir dir;
    writeScript(dir.file("upgrade.exe"), "exit 0\n", 0644);
    ZTestWriteFile(dir.file("plain"), "x");
    const struct {
        std::string file;
        const char* text;
    } cases[] = {
        {dir.file("missing"), "The specified file was not found."},
        {dir.file("plain") + "/below", "The specified path was not found."},
        {dir.file("upgrade.exe"), "The operating system denied access to the specified file."},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ZSystemExecute(c.file, "", error)) << c.file;
        EXPECT_EQ(error, c.text) << c.file;
    }
    std::string untouched = "as it was";
    // An empty file name fails and leaves the error text as it was.
    EXPECT_FALSE(ZSystemExecute("", "x", untouched));
    EXPECT_EQ(untouched, "as it was");
}

TEST(ZSystemExecute, DocumentsAndWebAddressesWithoutADesktopHandlerHaveNoAssociation) {
    ZTempDir dir;
    ZTestWriteFile(dir.file("notes.txt"), "hello");
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    // PATH then holds only the temporary folder, which has no xdg-open, so nothing can open the
    // document.
    setenv("PATH", dir.path().c_str(), 1);
    const std::string noAssociation =
        "There is no application associated with the given file name extension. This error will also be "
        "errorMsg = ed if you attempt to print a file that is not printable.";
    // A document, and a web address, which is never taken for a file.
    for (const std::string& file : {dir.file("notes.txt"), std::string("http://127.0.0.1/changes.html")}) {
        std::string error;
        EXPECT_FALSE(ZSystemExecute(file, "", error)) << file;
        EXPECT_EQ(error, noAssociation) << file;
    }
    setenv("PATH", oldPath.c_str(), 1);
}

// Exit status 0 counts as opened. Statuses 3 and 4, and a death by signal, give the no-association
// text. Status 2 gives file not found.
TEST(ZSystemExecute, AnOpenerThatFailsIsAFailedOpenAndNoOpenerStaysDefunct) {
    ZTempDir dir;
    ZTestWriteFile(dir.file("notes.txt"), "hello");
    std::vector<ZSystemFailedOpen> failures;
    // Reaping first keeps children left by earlier tests out of the defunct count.
    ZSystemReapChildren(failures);
    ASSERT_EQ(ZTestDefunctChildren(), 0);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", dir.path().c_str(), 1);
    const std::string noAssociation =
        "There is no application associated with the given file name extension. This error will also be "
        "errorMsg = ed if you attempt to print a file that is not printable.";
    // The desktop's opener answers with its exit status.
    const struct {
        const char* opener;
        bool opened;
        std::string error;
    } cases[] = {
        {"exit 0", true, ""},
        // No program for the type, or one that cannot start (a viewer that
        // needs a terminal where none is installed).
        {"exit 3", false, noAssociation},
        {"exit 4", false, noAssociation},
        {"kill -9 $$", false, noAssociation},
        {"exit 2", false, "The specified file was not found."},
    };
    for (const auto& c : cases) {
        writeScript(dir.file("xdg-open"), std::string(c.opener) + "\n", 0755);
        std::string error = "stale";
        const bool opened = ZSystemExecute(dir.file("notes.txt"), "", error);
        // A true result for a failing opener means the opener had not yet ended when
        // ZSystemExecute checked on it. Its failure is then polled from ZSystemReapChildren until
        // exactly one arrives or the deadline passes.
        if (opened && !c.opened) {
            // A machine too busy to end even this opener within its first
            // moment: the failure is then told once it has ended.
            EXPECT_EQ(error, "") << c.opener;
            const std::int64_t deadline = ZTimeNow() + 10000000;
            failures.clear();
            while (failures.empty() && ZTimeNow() < deadline) {
                ZThreadSleep(10000);
                ZSystemReapChildren(failures);
            }
            ASSERT_EQ(failures.size(), 1u) << c.opener;
            error = failures[0].error;
        }
        EXPECT_EQ(error, c.error) << c.opener;
        if (c.opened) {
            EXPECT_TRUE(opened) << c.opener;
        }
        // Every opener, whether reaped by ZSystemExecute or by ZSystemReapChildren, must leave no
        // zombie behind.
        EXPECT_EQ(ZTestDefunctChildren(), 0) << c.opener;
    }

    // An opener still running after its first moment (it runs the viewer in
    // the foreground, or the machine is busy) counts as opened for now; it is
    // waited for once it ends, and a failure then is told.
    const std::string fifo = dir.file("viewer");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The opener blocks reading the FIFO, so it is still running when ZSystemExecute returns. Its
    // exit status 4 only comes after the test writes a line.
    writeScript(dir.file("xdg-open"), "read line < " + fifo + "\nexit 4\n", 0755);
    std::string error = "stale";
    EXPECT_TRUE(ZSystemExecute(dir.file("notes.txt"), "", error));
    EXPECT_EQ(error, "");
    // PATH can be restored here because the opener has already started.
    setenv("PATH", oldPath.c_str(), 1);
    // Opening for writing blocks until the opener has the FIFO open for reading, so the line
    // written below reaches its read.
    const int viewer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(viewer, 0);
    ASSERT_EQ(write(viewer, "closed\n", 7), 7);
    close(viewer);
    const std::int64_t deadline = ZTimeNow() + 10000000;
    while (ZTestDefunctChildren() == 0 && ZTimeNow() < deadline) ZThreadSleep(10000);
    ASSERT_EQ(ZTestDefunctChildren(), 1) << "the viewer did not end";
    failures.clear();
    ZSystemReapChildren(failures);
    EXPECT_EQ(ZTestDefunctChildren(), 0);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].file, dir.file("notes.txt"));
    EXPECT_EQ(failures[0].error, noAssociation);
    failures.clear();
    // A second reap returns nothing, because each failure is handed out only once.
    ZSystemReapChildren(failures);
    EXPECT_TRUE(failures.empty()) << "a failure is told once";
}

TEST(ZSystemGetExecutablePath, NamesTheRunningProgramInFull) {
    char buffer[4096];
    // readlink does not add a terminating zero, so its length n bounds the comparison.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(ZToUTF8(ZSystemGetExecutablePath()), std::string(buffer, static_cast<std::size_t>(n)));
}

TEST(ZSystemGetDescription, NamesCountryAndLanguageWithTheirAbbreviationsFromTheLocale) {
    // A locale of the test's own, so the machine need not have it installed.
    ZTempDir dir;
    // localedef compiles the en_US source into the temporary folder, and LOCPATH then points
    // newlocale there.
    const std::string build = "localedef -i en_US -f UTF-8 " + dir.file("en_US.UTF-8") + " 2>/dev/null";
    ASSERT_EQ(std::system(build.c_str()), 0) << "needs the locales package (its en_US source)";
    const char* names[] = {"LOCPATH", "LC_ALL", "LANG"};
    std::string saved[3];
    // An empty saved value is restored below by unsetting the variable.
    for (int i = 0; i < 3; ++i) saved[i] = getenv(names[i]) ? getenv(names[i]) : "";
    setenv("LOCPATH", dir.path().c_str(), 1);
    setenv("LC_ALL", "en_US.UTF-8", 1);
#ifdef __SANITIZE_ADDRESS__
    // The C library keeps the LOCPATH list it splits for newlocale.
    __lsan_disable();
#endif
    const std::string d = ZToUTF8(ZSystemGetDescription());
#ifdef __SANITIZE_ADDRESS__
    __lsan_enable();
#endif
    for (int i = 0; i < 3; ++i) {
        if (saved[i].empty())
            unsetenv(names[i]);
        else
            setenv(names[i], saved[i].c_str(), 1);
    }
    EXPECT_TRUE(ZEndsWith(ZFromUTF8(d), L", country=United States(USA), language=English(ENG)")) << d;
}

// With DISPLAY unset, the monitor count, screen size and bpp must read as zero and DX as unknown,
// while the whole line keeps its format.
TEST(ZSystemGetDescription, KeepsTheLineFormatWithoutADisplay) {
    const char* display = getenv("DISPLAY");
    const std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    const std::string d = ZToUTF8(ZSystemGetDescription());
    if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
    const std::regex format(
        "OS=[A-Za-z]+\\(\\d+,\\d+\\)\\[\\d+\\.0\\]#\\d+, DX=\\(unknown\\), CPU=\\d+/\\d+Mhz, RAM=[1-9]\\d*/[1-9]\\d*MB, "
        "numMonitors=0, screen=\\(0x0px, 0x0mm\\), bpp=0, country=.+\\(.+\\), language=.+\\(.+\\)");
    EXPECT_TRUE(std::regex_match(d, format)) << d;
}

TEST(ZSystemGetDescription, GivesMemoryAsPhysicalAndWhatTheProcessCanHaveInMegabytes) {
    const std::string d = ZToUTF8(ZSystemGetDescription());
    std::smatch ram;
    ASSERT_TRUE(std::regex_search(d, ram, std::regex("RAM=(\\d+)/(\\d+)MB"))) << d;
    struct sysinfo memory{};
    ASSERT_EQ(sysinfo(&memory), 0);
    // Widening before the multiply keeps totalram times mem_unit from overflowing a 32-bit
    // unsigned long. The shift by 20 turns bytes into MiB: 8589934592 bytes become 8192.
    const unsigned long long physicalMB = (static_cast<unsigned long long>(memory.totalram) * memory.mem_unit) >> 20;
    const unsigned long long withSwapMB =
        ((static_cast<unsigned long long>(memory.totalram) + memory.totalswap) * memory.mem_unit) >> 20;
    EXPECT_EQ(std::stoull(ram[1]), physicalMB) << d;
    // Both figures in the same unit: the second is at most memory and swap
    // together, never the address space's 128 TiB.
    EXPECT_LE(std::stoull(ram[2]), withSwapMB) << d;
    EXPECT_GT(std::stoull(ram[2]), 0u) << d;
}
