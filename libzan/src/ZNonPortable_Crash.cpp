// The crash path's own writing and the hand-over to a fresh process.
//
// A crash may come from inside the allocator or while another thread holds
// the log's lock, so everything here is async-signal-safe: lines are
// composed in a buffer on the stack and written with write(2), the stamp
// is computed without the C library's time functions, and the fresh
// process is started with execve from a path and arguments prepared at
// start-up. Nothing allocates, locks or flushes a stream.
//
// Threading: the log's descriptor is replaced under the log's own lock by
// whichever thread opens or closes the log; a crashing thread reads it at
// any moment. The descriptor number never changes once made (dup3 swaps
// what it refers to), so a crash never writes into a file that happened to
// get a closed descriptor's number.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ZNonPortable_Runtime.h"

extern char** environ;

namespace {

// The descriptor the crash path writes to; -1 while no log is open.
std::atomic<int> g_logFd{-1};
std::atomic<bool> g_echo{false};
// Ours for the process's lifetime once made.
int g_ownFd = -1;

// The prepared hand-over: the strings live until the process ends.
// Only written: volatile, so an optimised build keeps them as the holders of
// the hand-over's arguments for the process's lifetime (and LeakSanitizer
// sees them held).
std::vector<std::string>* volatile g_handOverStrings = nullptr;
std::vector<char*>* volatile g_handOverArgv = nullptr;
std::atomic<char* const*> g_handOverReady{nullptr};

constexpr std::size_t kLineMax = 1024;

// Appends text to a line buffer, cutting what does not fit.
struct ZCrashLine {
    char text[kLineMax];
    std::size_t used = 0;
    void add(const char* s) {
        if (!s) return;
        while (*s && used < kLineMax) text[used++] = *s++;
    }
    void addDecimal(unsigned long long value, int width) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value && n < 24);
        while (n < width && n < 24) digits[n++] = '0';
        while (n > 0 && used < kLineMax) text[used++] = digits[--n];
    }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(long long days, int& year, unsigned& month, unsigned& day) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(y + (month <= 2));
}

// The log's stamp of now, as every other line carries it.
void addStamp(ZCrashLine& line) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long long seconds = now.tv_sec;
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    civilFromDays(days, year, month, day);
    line.addDecimal(static_cast<unsigned>(((year % 100) + 100) % 100), 2);
    line.addDecimal(month, 2);
    line.addDecimal(day, 2);
    line.add("_");
    line.addDecimal(static_cast<unsigned long long>(rest / 3600), 2);
    line.addDecimal(static_cast<unsigned long long>(rest / 60 % 60), 2);
    line.addDecimal(static_cast<unsigned long long>(rest % 60), 2);
}

void writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void _ZPCrashSetLog(int fd, bool echo) {
    g_echo.store(echo);
    if (fd < 0) {
        // The number stays ours, now pointing nowhere.
        if (g_ownFd >= 0) {
            const int none = open("/dev/null", O_WRONLY | O_CLOEXEC);
            g_logFd.store(-1);
            if (none >= 0) {
                dup3(none, g_ownFd, O_CLOEXEC);
                close(none);
            }
        }
        return;
    }
    if (g_ownFd < 0) {
        g_ownFd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    } else {
        dup3(fd, g_ownFd, O_CLOEXEC);
    }
    g_logFd.store(g_ownFd);
}

void _ZPCrashWrite(bool echo, std::initializer_list<const char*> pieces) {
    ZCrashLine line;
    addStamp(line);
    line.add(": ");
    const std::size_t start = line.used;
    for (const char* piece : pieces) line.add(piece);
    const int fd = g_logFd.load();
    if (fd >= 0) writeAll(fd, line.text, line.used);
    if (echo && g_echo.load()) writeAll(STDOUT_FILENO, line.text + start, line.used - start);
}

void _ZPCrashWriteLine(const char* a, const char* b, const char* c, const char* d, const char* e) {
    _ZPCrashWrite(true, {a, b, c, d, e});
}

void _ZPCrashWriteRaw(const char* text, std::size_t length) {
    const int fd = g_logFd.load();
    if (fd >= 0) writeAll(fd, text, length);
}

void _ZPCrashWriteBacktrace() {
    const int fd = g_logFd.load();
    if (fd < 0) return;
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
}

void _ZPCrashLoadUnwinder() {
    // The first call loads the unwinder and allocates.
    void* frames[4];
    backtrace(frames, 4);
}

void _ZPCrashPrepareHandOver(const std::string& program, const std::vector<std::string>& arguments) {
    auto* strings = new std::vector<std::string>();
    strings->push_back(program);
    for (const std::string& argument : arguments) strings->push_back(argument);
    auto* argv = new std::vector<char*>();
    for (std::string& s : *strings) argv->push_back(s.data());
    argv->push_back(nullptr);
    // Kept for the process's lifetime: a crash may read them at any time.
    g_handOverStrings = strings;
    g_handOverArgv = argv;
    g_handOverReady.store(argv->data());
}

void _ZPCrashCancelHandOver() { g_handOverReady.store(nullptr); }

void _ZPCrashHandOver() {
    char* const* argv = g_handOverReady.load();
    if (!argv) return;
    // Only the standard streams go over: sockets, the display connection and
    // devices end with this process, and the log is reopened by name.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execve(argv[0], argv, environ);
}

void _ZPCrashUnblockSignals() {
    // A crash hands over from inside a signal handler, whose mask the new
    // program inherits.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
}
