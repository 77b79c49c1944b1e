// The executable's own path and starting programs or documents without a
// shell. A document's opener is waited for a short while: most fail at once
// (no program for the type), and its exit status is the open's answer. One
// still running then (it runs the viewer in the foreground, or a busy
// machine holds it up) counts as opened for now: when it fails later,
// ZSystemReapChildren tells. Every child is kept until it ends and is
// reaped by the next start or by ZSystemReapChildren, so none stays defunct.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ZNonPortable_Runtime.h"
#include "ZPortable.h"
#include "ZUtil.h"

extern char** environ;

namespace {

// How long an opener is given to fail before it counts as the viewer.
constexpr std::chrono::milliseconds kOpenerPatience{1500};
constexpr std::chrono::milliseconds kOpenerPoll{10};

// A started program; an opener also names the file it was given.
struct Child {
    pid_t pid;
    std::string opened;
};

std::mutex g_childrenMutex;
std::vector<Child> g_children;
// Openers that failed after their first moment, until they are asked for;
// the oldest go first past the bound.
std::vector<ZSystemFailedOpen> g_failedOpens;
constexpr std::size_t kMostFailedOpens = 16;

// The shell's result code for an opener that ended with the status, 0 when
// it opened the file.
int openerCode(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    // The opener's own code for a file that is not there; every other
    // failure means no program could take the file.
    return WIFEXITED(status) && WEXITSTATUS(status) == 2 ? 2 : 31;
}

// Waits a while for a started opener: true with its wait status when it
// ended (it is reaped then), false while it still runs.
bool openerEnded(pid_t pid, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + kOpenerPatience;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(g_childrenMutex);
            const pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid || (got < 0 && errno == ECHILD)) {
                std::erase_if(g_children, [pid](const Child& c) { return c.pid == pid; });
                if (got < 0) status = 0;  // reaped elsewhere: nothing to tell
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kOpenerPoll);
    }
}

// The shell's error texts, keyed by its result codes.
const char* errorText(int code) {
    switch (code) {
        case 0: return "The operating system is out of memory or resources.";
        case 2: return "The specified file was not found.";
        case 3: return "The specified path was not found.";
        case 5: return "The operating system denied access to the specified file.";
        case 8: return "There was not enough memory to complete the operation.";
        case 11: return "The .exe file is invalid (non-Microsoft Win32 .exe or error in .exe image).";
        case 31:
            return "There is no application associated with the given file name extension. This error will also be "
                   "errorMsg = ed if you attempt to print a file that is not printable.";
        default: return "An unknown error occured.";
    }
}

void reapEndedChildren() {
    std::lock_guard<std::mutex> guard(g_childrenMutex);
    std::vector<Child> running;
    for (Child& child : g_children) {
        int status = 0;
        if (waitpid(child.pid, &status, WNOHANG) == 0) {
            running.push_back(std::move(child));
            continue;
        }
        const int code = openerCode(status);
        if (child.opened.empty() || code == 0) continue;
        if (g_failedOpens.size() >= kMostFailedOpens) g_failedOpens.erase(g_failedOpens.begin());
        g_failedOpens.push_back(ZSystemFailedOpen{child.opened, errorText(code)});
    }
    g_children.swap(running);
}

int codeForErrno(int error) {
    switch (error) {
        case ENOENT: return 2;
        case ENOTDIR: return 3;
        case EACCES:
        case EPERM: return 5;
        case ENOMEM: return 8;
        case ENOEXEC: return 11;
        default: return -1;
    }
}

bool endsWith(const std::string& s, const char* suffix) {
    const std::string tail(suffix);
    if (s.size() < tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char c = s[s.size() - tail.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != tail[i]) return false;
    }
    return true;
}

// "scheme://...": a letter, then letters, digits, '+', '-' or '.'.
bool isWebAddress(const std::string& file) {
    const std::size_t colon = file.find("://");
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(file[0]))) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(file[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

int spawn(const std::vector<std::string>& args, bool searchPath, pid_t* started = nullptr,
          const std::string& opened = std::string()) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    const int result = searchPath ? posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ)
                                  : posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (result != 0) return result;
    std::lock_guard<std::mutex> guard(g_childrenMutex);
    g_children.push_back(Child{pid, opened});
    if (started) *started = pid;
    return 0;
}

// Hands the path to the desktop's opener and takes its answer: 0 when it
// opened it (or still runs), else the shell's result code. A later failure
// is told by ZSystemReapChildren under the name the caller gave.
int openWithDesktop(const std::string& path, const std::string& file) {
    pid_t pid = 0;
    const int result = spawn({"xdg-open", path}, true, &pid, file);
    if (result != 0) return result == ENOENT ? 31 : codeForErrno(result);
    int status = 0;
    return openerEnded(pid, status) ? openerCode(status) : 0;
}

}  // namespace

std::wstring ZSystemGetExecutablePath() {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) return std::wstring();
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            return ZFromUTF8(path);
        }
        path.resize(path.size() * 2);
    }
}

bool ZSystemExecute(const std::string& file, const std::string& parameters, std::string& error) {
    if (file.empty()) return false;
    reapEndedChildren();
    error.clear();
    // Web addresses (the change log) go to the desktop's handler as they are.
    if (isWebAddress(file)) {
        const int code = openWithDesktop(file, file);
        if (code == 0) return true;
        error = errorText(code);
        return false;
    }
    // A name without a folder is looked for in the working folder first.
    const std::string path = file.find('/') == std::string::npos ? "./" + file : file;
    struct stat info;
    int code = -1;
    if (stat(path.c_str(), &info) != 0) {
        code = codeForErrno(errno);
        if (code == -1) code = 2;
    } else if (S_ISDIR(info.st_mode) || access(path.c_str(), X_OK) != 0) {
        // Programs carry the execute bit; ".exe" names are always programs.
        if (endsWith(file, ".exe")) {
            code = 5;
        } else {
            code = openWithDesktop(path, file);
            if (code == 0) return true;
        }
    } else {
        std::vector<std::string> args{path};
        std::size_t at = 0;
        while (at < parameters.size()) {
            const std::size_t end = parameters.find(' ', at);
            const std::string token =
                parameters.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? parameters.size() : end + 1;
            if (!token.empty()) args.push_back(token);
        }
        const int result = spawn(args, false);
        if (result == 0) return true;
        code = codeForErrno(result);
    }
    error = errorText(code);
    return false;
}

void ZSystemReapChildren(std::vector<ZSystemFailedOpen>& failures) {
    reapEndedChildren();
    std::lock_guard<std::mutex> guard(g_childrenMutex);
    failures.insert(failures.end(), g_failedOpens.begin(), g_failedOpens.end());
    g_failedOpens.clear();
}
