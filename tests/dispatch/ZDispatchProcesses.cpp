/*
 * Runs the real server and client programs as child processes and drives a second user against the
 * server, for end-to-end dispatch tests. ServerProcess picks a free port base, starts the server
 * with its log beside the data folder, and can stop, pause or resume it; host(offset) gives a
 * loopback address relative to that base. ClientProcess spawns zandispatch with pipes on its stdin
 * and stdout, sends it line commands and waits for output lines by prefix; the client's log is
 * read back from its folder. signedInDevices signs up a fresh account over TLS, then registers and
 * invites over UDP to learn another user's devices and routes. firstOutOfOrder checks that
 * expected strings appear in a text in the given order.
 */
#include "ZDispatchProcesses.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "ZDispatchTestRig.h"
#include "ZHTTPClient.h"
#include "ZPortable.h"
#include "ZSessionProof.h"
#include "ZTestProcess.h"
#include "ZTestSupport.h"
#include "ZTestTLS.h"

namespace dispatchtest {

using zantest::finish;
using zantest::readable;
using zantest::reap;
using zantest::spawn;

namespace {

std::int64_t nowMs() { return ZTimeNow() / 1000; }

// A request as the tests' second user sends it.
ZHTTPHeaders ask(FakeHost& udp, const std::wstring& to, ZHTTPHeaders request) {
    // After sending, every datagram read is dropped unless it parses, is a response, and carries
    // the request's CSeq. Empty headers come back once receiveRaw stops yielding data.
    udp.send(to, request.serialize());
    std::string bytes;
    std::wstring from;
    while (udp.receiveRaw(bytes, from)) {
        ZHTTPHeaders answer;
        if (answer.deserialize(bytes) > 0 && answer.getResponse() != 0 && answer.get(L"CSeq") == request.get(L"CSeq"))
            return answer;
    }
    return ZHTTPHeaders();
}

}  // namespace

std::string serverProgram() {
    // ZAN_TEST_SERVER overrides the build path. An empty string means no executable was found,
    // which callers can test for.
    const char* given = std::getenv("ZAN_TEST_SERVER");
    const std::string path = given ? given : ZAN_BUILD_DIR "/server/zandrel-server";
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// ---- ServerProcess ---------------------------------------------------------------------

ServerProcess::ServerProcess(const std::string& dataFolder)
    : _data(dataFolder), _logPath(dataFolder + ".server.log") {}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::start() {
    // Bases spread by process id; one in use makes the server exit at once
    // and the next is tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // This spreads bases by process id, attempt and clock. For example, with pid 1000, attempt
        // 0 and a clock remainder of 5, the slot is (13000 + 0 + 5) % 1000 = 5 and the base is
        // 12100; attempt 1 gives slot 162 and base 15240. Bases run from 12000 to 31980 in steps
        // of 20, so each server owns offsets 0 to 19.
        const int slot = (static_cast<int>(getpid()) * 13 + attempt * 157 + static_cast<int>(nowMs() % 89)) % 1000;
        if (_launch(12000 + slot * 20)) return true;
    }
    return false;
}

bool ServerProcess::_launch(int base) {
    // A negative pid means the launch failed, for example because the server exited at once when
    // its ports were taken. _pid and _base stay unchanged in that case.
    const pid_t pid = zantest::startServerAt(serverProgram(), base, _data, _logPath, {"--log", "g"});
    if (pid < 0) return false;
    _pid = pid;
    _base = base;
    return true;
}

void ServerProcess::stop() { finish(_pid, SIGTERM); }

// SIGSTOP freezes the server without ending it; resume sends SIGCONT to undo it. Both do nothing
// when no server was started.
void ServerProcess::pause() {
    if (_pid > 0) kill(_pid, SIGSTOP);
}

void ServerProcess::resume() {
    if (_pid > 0) kill(_pid, SIGCONT);
}

// For example, a base of 12100 and an offset of 5 give port 12105; signedInDevices reaches the
// signalling service at offset 5.
std::wstring ServerProcess::host(int offset) const { return ZFromUTF8("127.0.0.1:" + std::to_string(_base + offset)); }

std::string ServerProcess::log() const { return ZTestReadFile(_logPath); }

// ---- ClientProcess ---------------------------------------------------------------------

ClientProcess::ClientProcess(const std::string& folder, const std::vector<std::string>& args) : _folder(folder) {
    mkdir(folder.c_str(), 0700);
    int in[2];
    int out[2];
    // If either pipe fails, no process is spawned. The first pipe's ends are closed when only the
    // second fails.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    const int err = open((folder + ".stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<std::string> all = args;
    // These options always come after the caller's arguments.
    for (const char* a : {"-norestart", "1", "-silent", "1"}) all.push_back(a);
    _pid = spawn(ZAN_TEST_PROGRAMS "/zandispatch", all, folder, in[0], out[1], err);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    // The child's pipe ends were closed in the parent just above. A read on _out therefore sees
    // end of file once the child exits.
    _in = in[1];
    _out = out[0];
}

ClientProcess::~ClientProcess() {
    // Stdin is closed before the process is killed, so a client still reading commands sees end of
    // input. Stdout is closed only after the child is finished.
    if (_in >= 0) ::close(_in);
    _in = -1;
    finish(_pid, SIGKILL);
    if (_out >= 0) ::close(_out);
}

std::string ClientProcess::waitFor(const std::string& prefix, std::int64_t patience) {
    // Patience is in microseconds: waitFor("BYE", 20000000) waits 20000 ms.
    const std::int64_t end = nowMs() + patience / 1000;
    for (;;) {
        // Whole lines are taken from the buffer and those without the prefix are thrown away. A
        // partial line stays buffered for the next read or call.
        for (std::size_t eol; (eol = _buffer.find('\n')) != std::string::npos;) {
            const std::string line = _buffer.substr(0, eol);
            _buffer.erase(0, eol + 1);
            if (line.compare(0, prefix.size(), prefix) == 0) return line;
        }
        const std::int64_t left = end - nowMs();
        // An empty string means a timeout, a closed pipe or end of file; a matching line is never
        // returned empty.
        if (_out < 0 || left <= 0 || !readable(_out, static_cast<int>(left))) return std::string();
        char chunk[512];
        const ssize_t n = read(_out, chunk, sizeof(chunk));
        if (n <= 0) return std::string();
        _buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

void ClientProcess::command(const std::string& line) {
    const std::string bytes = line + "\n";
    if (_in >= 0 && write(_in, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return;
}

bool ClientProcess::quit() {
    command("quit");
    // Success needs both a BYE line and the process being reaped. Clearing _pid afterwards keeps
    // the destructor from signalling a process that is already gone.
    const bool said = !waitFor("BYE", 20000000).empty();
    const bool ended = _pid > 0 && reap(_pid, 20000);
    if (ended) _pid = -1;
    return said && ended;
}

std::string ClientProcess::log() const {
    // zandrel.log is read if it has content. Otherwise the zandrel_ file with the greatest name is
    // read, compared as strings, so "zandrel_2" wins over "zandrel_10".
    const std::string open = ZTestReadFile(_folder + "/zandrel.log");
    if (!open.empty()) return open;
    std::string newest;
    if (DIR* d = opendir(_folder.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("zandrel_", 0) == 0 && name > newest) newest = name;
        }
        closedir(d);
    }
    return newest.empty() ? std::string() : ZTestReadFile(_folder + "/" + newest);
}

// Each search starts after the previous match, so matches never overlap. For example, text "a b c"
// with expected {"b", "a"} finds b at 2, then finds no a from 3 on, and returns 1; -1 means every
// string appeared in order.
int firstOutOfOrder(const std::string& text, const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::size_t found = text.find(expected[i], at);
        if (found == std::string::npos) return static_cast<int>(i);
        at = found + expected[i].size();
    }
    return -1;
}

// ---- the second user ---------------------------------------------------------------------

std::map<std::wstring, std::wstring> signedInDevices(const ServerProcess& server, const std::wstring& user) {
    std::map<std::wstring, std::wstring> devices;
    ZHTTPHeaders signUp(L"AUTHENTICATE");
    // The name takes the clock in ms modulo a million, so repeated runs sign up distinct accounts.
    const std::wstring name = L"carol" + ZToString(static_cast<std::int64_t>(nowMs() % 1000000));
    signUp.set(L"From", name);
    signUp.set(L"Password", L"secret");
    signUp.set(L"Email", name + L"@example.org");
    signUp.set(L"Version", L"764");
    ZHTTPClientSecurity security;
    security.tls = true;
    security.caFile = ZFromUTF8(zantest::testCertificate().ca);
    ZHTTPClient* auth = ZSAFENEW(ZHTTPClient, server.host(0), signUp, security);
    ZHTTPHeaders account;
    const std::int64_t end = nowMs() + 10000;
    bool answered = false;
    // The loop polls for at most ten seconds, stopping early on an answer or when the HTTP client
    // dies.
    while (!answered && nowMs() < end && auth->isAlive()) {
        auth->update(50000);
        answered = auth->recv(account);
    }
    delete auth;
    const std::wstring guid = account.get(L"User-GUID");
    // Without a User-GUID the sign-up failed, so no device can be registered and the map stays
    // empty.
    if (guid.empty()) return devices;

    FakeHost udp;
    const std::wstring signalling = server.host(5);
    ZHTTPHeaders request(L"DEVICEGUID");
    request.set(L"CSeq", L"1");
    // Each UDP request is signed with the new account's session key, as a real client signs its
    // own.
    ZSessionProofSign(request, guid, account.get(L"Session-Key"), ZSessionProofClock());
    const std::wstring device = ask(udp, signalling, request).get(L"Device-GUID");
    request = ZHTTPHeaders(L"REGISTER");
    request.set(L"CSeq", L"2");
    request.set(L"From", guid);
    request.set(L"Device-GUID", device);
    request.set(L"Version", L"764");
    request.set(L"Route-List", L"local://" + udp.host());
    ZSessionProofSign(request, guid, account.get(L"Session-Key"), ZSessionProofClock());
    // If REGISTER is not answered with success, the INVITE is never sent and the result stays
    // empty.
    if (!ask(udp, signalling, request).succeeded()) return devices;
    request = ZHTTPHeaders(L"INVITE");
    request.set(L"CSeq", L"3");
    request.set(L"From", guid);
    request.set(L"From-Device-GUID", device);
    request.set(L"To", user);
    const ZHTTPHeaders answer = ask(udp, signalling, request);
    std::list<std::wstring> list;
    answer.get(L"Device-List", list);
    // Each device named in Device-List maps to its own header: a device "d1" takes the value of
    // "d1-Route-List".
    for (const std::wstring& d : list) devices[d] = answer.get(d + L"-Route-List");
    return devices;
}

}  // namespace dispatchtest
