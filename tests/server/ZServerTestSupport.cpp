/*
 * Runs the server binary under test on a block of loopback ports, stops it with bounded waits, and
 * offers UDP and TCP clients that exchange serialized ZHTTPHeaders with it, over TLS for ports the
 * test support marks as TLS. authenticate records which account each returned session key belongs
 * to, in a map shared under a mutex, and request later looks that account up to sign a message
 * carrying that key. A key authenticate never saw is signed for the message's From instead.
 * signUpAndRegister chains these calls: sign-up over TCP, then a DEVICEGUID and a REGISTER ask
 * over UDP, both signed. Every read and wait here ends at a timeout.
 */
#include "ZServerTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "ZPortable_Text.h"
#include "ZSessionProof.h"
#include "ZTestProcess.h"

namespace servertest {

namespace {

// ZAN_BUILD_DIR is a string literal joined to the relative path at compile time.
const char* serverPath() { return ZAN_BUILD_DIR "/server/zandrel-server"; }

std::int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A zeroed address with port 0 also serves as the bind address that lets the kernel choose a port.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

// Only a ready descriptor counts; a timeout (0) or an error (-1) gives false.
bool waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

}  // namespace

// The log sits beside the data folder: data folder "/tmp/x/data" logs to "/tmp/x/data.server.log".
ServerProcess::ServerProcess(const std::string& dataFolder, std::vector<std::string> extraArgs)
    : _data(dataFolder), _extra(std::move(extraArgs)), _logPath(dataFolder + ".server.log") {}

ServerProcess::~ServerProcess() {
    // SIGKILL ensures a test that fails partway leaves no server running.
    if (_pid > 0) stop(SIGKILL);
}

bool ServerProcess::start() {
    // Bases below the system's range for chosen ports, spread by process id;
    // a base in use makes the server exit at once and the next one is tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // slot lies in 0..1099, so the base runs from 10000 to 31980 in steps of 20. Example: pid
        // 1000, attempt 0, nowMs()%97 = 5 gives 7005 % 1100 = 405 and base 18100; the attempt*131
        // term moves each retry to a different slot.
        const int slot = (static_cast<int>(getpid()) * 7 + attempt * 131 + static_cast<int>(nowMs() % 97)) % 1100;
        if (_launch(10000 + slot * 20)) return true;
    }
    return false;
}

bool ServerProcess::_launch(int base) {
    // A negative pid means no ready line came; _pid and _base change only on success, so _base
    // stays 0 until a start succeeds.
    const pid_t pid = zantest::startServerAt(serverPath(), base, _data, _logPath, _extra, &_ready);
    if (pid < 0) return false;
    _pid = pid;
    _base = base;
    return true;
}

int ServerProcess::stop(int signal) {
    // -1 when never started or already stopped.
    if (_pid <= 0) return -1;
    kill(_pid, signal);
    const int code = zantest::reapExitCode(_pid, 15000);
    // The process was not reaped within 15 s; SIGKILL and a second reap keep it from outliving the
    // test, and the -1 is still returned.
    if (code < 0) {
        kill(_pid, SIGKILL);
        zantest::reap(_pid, 15000);
    }
    // Clearing _pid makes a later stop, or the destructor, do nothing.
    _pid = -1;
    return code;
}

// kill(pid, 0) still succeeds for an exited but unreaped child, so waitpid with WNOHANG must also
// return 0; when it returns the pid instead, that call reaps the child.
bool ServerProcess::running() const { return _pid > 0 && kill(_pid, 0) == 0 && waitpid(_pid, nullptr, WNOHANG) == 0; }

std::string ServerProcess::log() const { return ZTestReadFile(_logPath); }

int runServerProgram(const std::vector<std::string>& args, std::string& output, int timeoutMs) {
    // mkostemp rewrites the XXXXXX in place, which is why the writable path.data() is passed.
    std::string path = (std::filesystem::temp_directory_path() / "zanserverout.XXXXXX").string();
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    // With the test certificate first, so a run fails for what its own
    // arguments say; a test about the certificate passes its own.
    std::vector<std::string> all = args;
    // Only exact argument matches count; "--tls-cert=x" would not suppress the default
    // certificate.
    const auto given = [&](const char* name) { return std::find(args.begin(), args.end(), name) != args.end(); };
    if (!given("--insecure-plain-http") && !given("--tls-cert") && !given("--tls-key"))
        all.insert(all.begin(), {"--tls-cert", zantest::testCertificate().cert, "--tls-key",
                                 zantest::testCertificate().key});
    // Standard output and standard error both go to the temporary file.
    const pid_t pid = zantest::spawn(serverPath(), all, std::string(), -1, fd, fd);
    const int code = zantest::reapExitCode(pid, timeoutMs);
    // On timeout the child is killed and reaped, and the negative code is still returned.
    if (code < 0) {
        kill(pid, SIGKILL);
        zantest::reap(pid, timeoutMs);
    }
    ::close(fd);
    // The file is read after its descriptor is closed, then removed.
    output = ZTestReadFile(path);
    unlink(path.c_str());
    return code;
}

namespace {

// Every read and write of accountsByKey takes keysLock.
std::mutex keysLock;
std::map<std::wstring, std::wstring> accountsByKey;

}  // namespace

std::wstring accountOfKey(const std::wstring& key) {
    std::lock_guard<std::mutex> hold(keysLock);
    auto it = accountsByKey.find(key);
    return it == accountsByKey.end() ? std::wstring() : it->second;
}

ZHTTPHeaders request(const wchar_t* method, const std::map<std::wstring, std::wstring>& fields) {
    ZHTTPHeaders h(method);
    std::wstring key;
    bool keyed = false;
    // std::map iterates in field-name order, so fields are set sorted by name, and Session-Key is
    // never set as a field.
    for (const auto& [name, value] : fields) {
        if (name == L"Session-Key") {
            key = value;
            keyed = true;
        } else {
            h.set(name, value);
        }
    }
    if (keyed) {
        std::wstring account = accountOfKey(key);
        if (account.empty()) account = h.get(L"From");
        // ZSessionProofClock() supplies the time for the proof, and signing comes after every
        // other field is set.
        ZSessionProofSign(h, account, key, ZSessionProofClock());
    }
    return h;
}

UDPClient::UDPClient() : _fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in a = loopback(0);
    bind(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    // 4 << 20 is 4194304 bytes, which holds bursts of answers that arrive while the test is not
    // reading.
    const int size = 4 << 20;
    setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

UDPClient::~UDPClient() { ::close(_fd); }

int UDPClient::port() const {
    sockaddr_in a{};
    socklen_t size = sizeof(a);
    getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

// This is the form tests compare against the server's Global-Host field.
std::string UDPClient::host() const { return "127.0.0.1:" + std::to_string(port()); }

void UDPClient::sendRaw(int port, const std::string& bytes) const {
    const sockaddr_in a = loopback(port);
    sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
}

bool UDPClient::receiveRaw(std::string& bytes, int& fromPort, int timeoutMs) const {
    if (!waitReadable(_fd, timeoutMs)) return false;
    // 65536 bytes fits any UDP datagram; the string is then cut to the received length.
    bytes.assign(65536, '\0');
    sockaddr_in from{};
    socklen_t size = sizeof(from);
    const ssize_t n = recvfrom(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return false;
    bytes.resize(static_cast<std::size_t>(n));
    fromPort = ntohs(from.sin_port);
    return true;
}

bool UDPClient::receive(ZHTTPHeaders& message, int& fromPort, int timeoutMs) const {
    std::string bytes;
    message.clear();
    // Clearing first means a timeout or unparsable datagram leaves an empty message, and a
    // datagram counts only when deserialize consumes at least one byte.
    return receiveRaw(bytes, fromPort, timeoutMs) && message.deserialize(bytes) > 0;
}

ZHTTPHeaders UDPClient::ask(int port, const ZHTTPHeaders& message, int timeoutMs) const {
    send(port, message);
    ZHTTPHeaders answer;
    int from = 0;
    if (!receive(answer, from, timeoutMs)) answer.clear();
    return answer;
}

TCPClient::TCPClient(int port, const std::string& from) {
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If bind or connect fails, the socket is closed and _fd stays -1, so connected() reports
    // false.
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        if (bind(_fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            close();
            return;
        }
    }
    const sockaddr_in a = loopback(port);
    if (connect(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        close();
        return;
    }
    // TLS is set up only for ports listed in zantest::tlsPorts(); other ports carry plain bytes.
    if (zantest::tlsPorts().count(port)) _tls = zantest::TLSEnd::client(_fd, zantest::testCertificate().ca, "127.0.0.1");
}

TCPClient::~TCPClient() { close(); }

void TCPClient::close() {
    // The TLS end is released before the descriptor it uses is closed.
    _tls.reset();
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

bool TCPClient::sendRaw(const std::string& bytes) {
    if (_tls) return _fd >= 0 && _tls->write(bytes, kPatienceMs);
    std::size_t done = 0;
    while (_fd >= 0 && done < bytes.size()) {
        // send may write only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error return instead of SIGPIPE.
        const ssize_t n = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return done == bytes.size();
}

bool TCPClient::receive(ZHTTPHeaders& message, int timeoutMs) {
    // The deadline is fixed once, so repeated partial reads cannot extend the total wait.
    const std::int64_t end = nowMs() + timeoutMs;
    for (;;) {
        if (!_buffer.empty()) {
            // deserialize returns the bytes consumed, and only those are erased: if one read
            // brought two messages, the second is parsed from _buffer on the next call without any
            // read.
            const int n = message.deserialize(_buffer);
            if (n > 0) {
                _buffer.erase(0, static_cast<std::size_t>(n));
                return true;
            }
        }
        const std::int64_t left = end - nowMs();
        if (_fd < 0 || left <= 0) return false;
        if (_tls) {
            // The TLS read appends to _buffer; zero or a negative count ends the wait.
            if (_tls->read(_buffer, static_cast<int>(left)) <= 0) return false;
            continue;
        }
        if (!waitReadable(_fd, static_cast<int>(left))) return false;
        char chunk[65536];
        const ssize_t n = recv(_fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        _buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// Bytes read while waiting are kept in _buffer. For TLS a read of 0 means closed and a negative
// read means failure; for plain sockets recv of 0, or an error other than EAGAIN or EINTR (a
// reset, for example), counts as closed. An already closed client returns true.
bool TCPClient::closedByPeer(int timeoutMs) {
    const std::int64_t end = nowMs() + timeoutMs;
    while (_fd >= 0) {
        const std::int64_t left = end - nowMs();
        if (left <= 0) return false;
        if (_tls) {
            const long n = _tls->read(_buffer, static_cast<int>(left));
            if (n == 0) return true;
            if (n < 0) return false;
            continue;
        }
        if (!waitReadable(_fd, static_cast<int>(left))) return false;
        char chunk[65536];
        const ssize_t n = recv(_fd, chunk, sizeof(chunk), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        if (n > 0) _buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// closedByPeer's result is ignored: everything buffered, including any unparsed rest of earlier
// messages, is returned and the buffer is left empty.
std::string TCPClient::readToClose(int timeoutMs) {
    closedByPeer(timeoutMs);
    std::string all;
    all.swap(_buffer);
    return all;
}

ZHTTPHeaders authenticate(int port, const std::wstring& from, const std::wstring& password,
                          const std::wstring& email, const std::wstring& version) {
    TCPClient c(port);
    c.send(request(L"AUTHENTICATE", {{L"From", from}, {L"Password", password}, {L"Email", email},
                                      {L"Version", version}}));
    ZHTTPHeaders answer;
    if (!c.receive(answer, 15000)) answer.clear();
    if (answer.isSet(L"Session-Key")) {
        // New accounts are named in the answer; a sign-in names its own.
        std::wstring account = answer.isSet(L"User-GUID") ? answer.get(L"User-GUID") : ZToLower(from);
        std::lock_guard<std::mutex> hold(keysLock);
        accountsByKey[answer.get(L"Session-Key")] = account;
    }
    return answer;
}

Device signUpAndRegister(const ServerProcess& server, const UDPClient& client, const std::wstring& name,
                         const std::wstring& routes) {
    Device d;
    // The account gets the fixed password "secret" and the address <name>@example.org; TCP goes to
    // port 0, and both UDP asks go to port 5.
    ZHTTPHeaders created = authenticate(server.port(0), name, L"secret", name + L"@example.org");
    d.user = created.get(L"User-GUID");
    d.key = created.get(L"Session-Key");
    // No User-GUID means sign-up failed; an empty Device is returned before any UDP traffic.
    if (d.user.empty()) return Device();
    ZHTTPHeaders id = client.ask(server.port(5), request(L"DEVICEGUID", {{L"CSeq", L"1 (ZDispatchService)"},
                                                                         {L"Session-Key", d.key}}));
    d.guid = id.get(L"Device-GUID");
    ZHTTPHeaders reg = client.ask(server.port(5), request(L"REGISTER", {{L"CSeq", L"2 (ZDispatchService)"},
                                                                         {L"From", d.user},
                                                                         {L"Device-GUID", d.guid},
                                                                         {L"Version", L"764"},
                                                                         {L"Route-List", routes},
                                                                         {L"Session-Key", d.key}}));
    // Only REGISTER's status decides success; the device GUID is passed on as received.
    if (reg.getResponse() != 200) return Device();
    return d;
}

}  // namespace servertest
