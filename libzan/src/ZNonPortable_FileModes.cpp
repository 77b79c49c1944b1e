#include "ZNonPortable_FileModes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ZPortable.h"

std::FILE* ZFileOpenAppendPrivate(const std::wstring& path) {
    const int fd = open(ZToUTF8(path).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return nullptr;
    std::FILE* fp = fdopen(fd, "a+b");
    if (!fp) close(fd);
    return fp;
}

bool ZDirCreatePrivate(const std::wstring& path) {
    return mkdir(ZToUTF8(path).c_str(), 0700) == 0 || errno == EEXIST;
}

bool ZFileMakePrivate(const std::wstring& path, bool& changed) {
    changed = false;
    // The mode is read and changed through one descriptor: a name swapped for
    // a link between a look and a change by name would pass the change on to
    // the link's target. A symbolic link is never opened: its target may be
    // anybody's file. Non-blocking, so a pipe put in the file's place does not
    // hold the open. A file its owner may write but not read is opened for
    // writing, which changes nothing in it (no truncation, no creation): a
    // descriptor opened for neither (O_PATH) cannot be given to fchmod.
    const std::string name = ZToUTF8(path);
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(name.c_str(), O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) fd = open(name.c_str(), O_WRONLY | flags);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = fstat(fd, &info) == 0;
    const mode_t mode = info.st_mode & 07777;
    if (ok && (mode & 077) != 0) {
        ok = fchmod(fd, mode & 07700) == 0;
        changed = ok;
    }
    close(fd);
    return ok;
}

int ZFileGetMode(const std::wstring& path) {
    struct stat info {};
    if (stat(ZToUTF8(path).c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}
