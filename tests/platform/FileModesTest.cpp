// Files made the user's alone: a name that turns into a link while its mode
// is tightened never passes the change on to the link's target.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "ZNonPortable_FileModes.h"
#include "ZPortable_Text.h"
#include "ZTestSupport.h"

namespace {

int modeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Runs the call on a thread of its own without the capabilities that let
// root open any file (they belong to each thread), so that modes bind as
// they do for the user the client runs as.
void withoutOverridingModes(const std::function<void()>& call) {
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            data[cap / 32].effective &= ~(1u << (cap % 32));
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        call();
    }).join();
}

}  // namespace

TEST(ZFileMakePrivate, ALinkSwappedInForTheFileNeverHasItsTargetChanged) {
    ZTempDir dir;
    // Someone else's file, open to all, and a link to it waiting beside ours.
    const std::string victim = dir.file("victim.txt");
    ZTestWriteFile(victim, "not yours");
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    const std::string path = dir.file("settings.ini");
    ZTestWriteFile(path, "Local_Password: pw\n");
    const std::string link = dir.file("swap");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    // Our file stays reachable wherever its name goes.
    const int ours = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ours, 0);

    // The two names trade places over and over, so that the name may be the
    // file when it is looked at and the link a moment later.
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!stop) {
            if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    int tightened = 0;
    int refused = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < 200000 && modeOf(victim) == 0644 && std::chrono::steady_clock::now() < end; ++i) {
        ASSERT_EQ(fchmod(ours, 0644), 0);
        bool changed = false;
        if (ZFileMakePrivate(ZFromUTF8(path), changed))
            tightened += changed;
        else
            ++refused;
    }
    stop = true;
    swapper.join();
    close(ours);

    EXPECT_EQ(modeOf(victim), 0644) << "the link's target became " << std::oct << modeOf(victim) << std::dec
                                    << " after " << tightened << " tightenings";
    // Both sides of the race were met: the file itself tightened, the link left alone.
    EXPECT_GT(tightened, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(swaps.load(), 0);
}

TEST(ZFileMakePrivate, TightensFilesAndFoldersAndLeavesLinksAndPrivateOnesAlone) {
    ZTempDir dir;
    const std::string victim = dir.file("victim.txt");
    ZTestWriteFile(victim, "not yours");
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    ASSERT_EQ(symlink(victim.c_str(), dir.file("link").c_str()), 0);
    ZTestWriteFile(dir.file("open.log"), "x");
    ASSERT_EQ(chmod(dir.file("open.log").c_str(), 0664), 0);
    ZTestWriteFile(dir.file("private.log"), "x");
    ASSERT_EQ(chmod(dir.file("private.log").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("chatlogs").c_str(), 0755), 0);
    // Files their owner may write but not read.
    ZTestWriteFile(dir.file("writable.log"), "x");
    ASSERT_EQ(chmod(dir.file("writable.log").c_str(), 0222), 0);
    ZTestWriteFile(dir.file("ownwritable.log"), "x");
    ASSERT_EQ(chmod(dir.file("ownwritable.log").c_str(), 0200), 0);
    struct Case {
        const char* name;
        bool result;
        bool changed;
        int mode;  // afterwards
    };
    const Case cases[] = {
        {"open.log", true, true, 0600},
        {"private.log", true, false, 0600},
        {"chatlogs", true, true, 0700},
        {"writable.log", true, true, 0200},
        {"ownwritable.log", true, false, 0200},
        {"link", false, false, 0777},
        {"missing.log", false, false, -1},
    };
    withoutOverridingModes([&] {
        // The modes bind on this thread.
        ASSERT_LT(open(dir.file("writable.log").c_str(), O_RDONLY | O_CLOEXEC), 0);
        ASSERT_EQ(errno, EACCES);
        for (const Case& c : cases) {
            bool changed = true;
            EXPECT_EQ(ZFileMakePrivate(ZFromUTF8(dir.file(c.name)), changed), c.result) << c.name;
            EXPECT_EQ(changed, c.changed) << c.name;
            EXPECT_EQ(modeOf(dir.file(c.name)), c.mode) << c.name;
        }
    });
    EXPECT_EQ(modeOf(victim), 0644);
}
