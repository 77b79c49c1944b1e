/*
 * Two file roles on TCP. ZLogHost takes one LOGFILE upload per connection. onHead checks the
 * method, the quotas and the store space, then opens a hidden temporary file; onBody streams the
 * content into it; onBodyEnd links the file under a free name or answers the refusal recorded
 * earlier. Per-connection state lives in _uploads by id, and _discard returns whatever an upload
 * still holds. ZUpgradeHost answers GET or HEAD for one plainly named file under the data folder's
 * upgrades directory, and ZServerSafeName reduces client text to a file name for both roles.
 */
#include "ZFileHosts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "ZPortable_Text.h"
#include "ZServerGuard.h"
#include "ZUtil.h"

namespace {

ZServerConnectionLimits logLimits(const ZServerConfig& config) {
    ZServerConnectionLimits limits;
    limits.maxHeader = 8 * 1024;
    limits.maxContent = config.maxUpload;
    limits.maxParts = 1;
    // An upload may carry up to maxUpload bytes in one part, with its content streamed. A
    // connection may sit idle 60 s (60000000 µs).
    limits.idleTimeout = 60000000;
    limits.streamContent = true;
    limits.answerRefusals = true;
    return limits;
}

ZServerConnectionLimits upgradeLimits() {
    ZServerConnectionLimits limits;
    limits.maxHeader = 8 * 1024;
    limits.maxContent = 0;
    limits.idleTimeout = 60000000;
    limits.answerRefusals = true;
    return limits;
}

// write may take fewer bytes than asked, so this loops. EINTR retries; any other error or a
// zero-length write returns false, and a failed write leaves its errno for the caller's ENOSPC
// check.
bool writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Keeps only what follows the last '/' or '\', drops every character outside letters, digits, '.',
// '-', '_' and '@', skips dots until the first kept character, and cuts the result to 100 chars.
// For example "../a b/.x y.log" gives "xy.log"; text with nothing left gives fallback.
std::string ZServerSafeName(const std::string& text, const std::string& fallback) {
    const std::size_t slash = text.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
    std::string out;
    for (char c : base) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || c == '@';
        if (!ok) continue;
        if (out.empty() && c == '.') continue;
        out += c;
    }
    if (out.size() > 100) out.resize(100);
    return out.empty() ? fallback : out;
}

namespace {

constexpr std::int64_t kHour = 3600LL * 1000000;

// The account an upload is charged to: its "From" without the device, which
// follows the account's identifier after the last '@'.
std::string accountOf(const std::string& folder) {
    const std::size_t first = folder.find('@');
    const std::size_t last = folder.rfind('@');
    return first != last ? folder.substr(0, last) : folder;
}

std::string addressOf(const std::string& peer) { return peer.substr(0, peer.rfind(':')); }

}  // namespace

// The per-address limit is the smaller of the connection and upload limits. Hourly quotas are kept
// per address and per account.
ZLogHost::ZLogHost(ZServerContext& context, ZServerConnectionCount& count)
    : ZServerTCPRole(context, count, L"Log host", logLimits(*context.config),
                     std::min(context.config->maxConnectionsPerPeer, context.config->maxUploadsPerPeer)),
      _store(context.config->data + "/logs", ZLogStore::Limits{context.config->logQuota, context.config->minFreeSpace}),
      _perSource(context.config->logQuotaPerSource, kHour),
      _perAccount(context.config->logQuotaPerAccount, kHour) {
    // Uploads cut off by a killed service left their hidden files behind.
    const int removed = _store.scan();
    if (removed) ZLOG(L"ACTIVITY: Removed " << removed << L" unfinished log uploads");
}

ZLogHost::~ZLogHost() {
    // Uploads still open when the host goes are dropped, returning their space and quota.
    for (auto& [id, upload] : _uploads) _discard(upload);
}

// May run more than once on the same upload: each field is cleared after it is released, so a
// second call releases nothing.
void ZLogHost::_discard(Upload& upload) {
    if (upload.fd >= 0) ::close(upload.fd);
    upload.fd = -1;
    if (!upload.temporary.empty()) ::unlink(upload.temporary.c_str());
    upload.temporary.clear();
    // The sender's folder goes when nothing else is in it.
    if (!upload.folder.empty()) ::rmdir(upload.folder.c_str());
    // Both the reserved length and the bytes actually written go back to the store.
    if (upload.held || upload.arrived) _store.release(upload.held, upload.arrived);
    upload.held = 0;
    upload.arrived = 0;
    if (upload.charged) {
        _perSource.give(upload.source, upload.charged);
        _perAccount.give(upload.account, upload.charged);
    }
    upload.charged = 0;
}

void ZLogHost::_noteExpired() {
    // expired() counts all removals so far, so only the growth since the last report is logged: 8
    // after 5 logs 3. The mark moves even when the warning is suppressed.
    const int expired = _store.expired();
    if (expired == _expiredLogged) return;
    if (ZServerWarnAllowed())
        ZLOG(L"ACTIVITY: Removed " << expired - _expiredLogged << L" oldest log uploads to stay within the quota");
    _expiredLogged = expired;
}

void ZLogHost::_answer(ZServerConnection& connection, const ZHTTPHeaders& request, int code, const wchar_t* reason) {
    ZHTTPHeaders answer = ZServerResponse(code, reason);
    if (code == 405) answer.set(L"Allow", L"LOGFILE");
    answer.set(L"Content-Length", 0);
    answer.set(L"Connection", L"close");
    connection.send(ZServerAnswer(request, answer));
    // One upload per connection, as the client sends them: a plain HTTP
    // client learns from the close that nothing more is coming.
    connection.closeWhenSent();
}

bool ZLogHost::_admit(ZServerConnection& connection, Upload& upload, std::int64_t length) {
    // The uploader's name appears only in the log. Quotas are charged to the address and to the
    // proven key holder, or to the address in both limiters when no key is proven.
    const std::string source = addressOf(connection.peer());
    const std::string named = accountOf(ZServerSafeName(ZServerField(upload.request, L"From"), "anonymous"));
    // An account's hour is its own only where the session key proves it:
    // anyone may name it in "From", and would use it up for its owner.
    const std::string holder = ZServerKeyHolder(_context, upload.request, source);
    const std::string account = holder.empty() ? source : holder;
    const std::int64_t charge = ZLogStore::charge(length);
    const std::int64_t now = ZServerLoop::now();
    const wchar_t* whose = nullptr;
    // The address is charged first. If the account's quota then refuses, the address charge is
    // given back, so a refusal leaves both quotas as they were.
    if (!_perSource.take(source, charge, now)) {
        whose = L"address";
    } else if (!_perAccount.take(account, charge, now)) {
        _perSource.give(source, charge);
        whose = holder.empty() ? L"address" : L"account";
    }
    if (whose) {
        if (ZServerWarnAllowed())
            ZLOG(L"WARNING Log upload of " << length << L" bytes from (" << connection.peer() << L") for '"
                                           << ZFromUTF8(named) << L"' is over the hourly quota of its " << whose
                                           << L", answering 429.");
        upload.status = 429;
        upload.reason = L"Upload quota exceeded";
        return false;
    }
    // The store is asked for room only after both quotas agree. The fields recorded on Taken are
    // what _discard later gives back.
    const ZLogStore::Verdict verdict = _store.reserve(length);
    if (verdict == ZLogStore::Verdict::Taken) {
        upload.held = length;
        upload.charged = charge;
        upload.source = source;
        upload.account = account;
        return true;
    }
    // Not Taken: both charges are returned before answering 507.
    _perSource.give(source, charge);
    _perAccount.give(account, charge);
    if (ZServerWarnAllowed())
        ZLOG(L"WARNING Log upload of " << length << L" bytes from (" << connection.peer() << L") refused: "
                                       << (verdict == ZLogStore::Verdict::LowSpace ? L"the disk is nearly full"
                                                                                   : L"the log quota is held by uploads")
                                       << L", answering 507.");
    upload.status = 507;
    upload.reason = L"Insufficient Storage";
    return false;
}

void ZLogHost::_diskFull(ZServerConnection& connection, Upload& upload) {
    if (ZServerWarnAllowed())
        ZLOG(L"WARNING Log upload from (" << connection.peer() << L") ran out of disk space, answering 507.");
    upload.status = 507;
    upload.reason = L"Insufficient Storage";
}

void ZLogHost::onHead(ZServerConnection& connection, ZHTTPHeaders& message, std::int64_t contentLength) {
    if (message.getResponse() != 0 || !ZCaseEquals(message.getMethod(), L"LOGFILE")) {
        _answer(connection, message, 405, L"Method Not Allowed");
        return;
    }
    // A second LOGFILE head on the same connection first releases whatever the earlier one still
    // held.
    Upload& upload = _uploads[idOf(connection)];
    _discard(upload);
    upload = Upload();
    upload.request = message;
    if (contentLength < 0) {
        // Nothing follows; onBodyEnd answers.
        upload.failed = true;
        upload.status = 400;
        upload.reason = L"One file per LOGFILE";
        return;
    }
    if (contentLength == 0) {
        // An empty log has nothing to keep: refused, it costs no file, no
        // folder and no quota (the client deletes an empty log unsent).
        upload.failed = true;
        upload.status = 400;
        upload.reason = L"Empty LOGFILE";
        return;
    }
    if (!_admit(connection, upload, contentLength)) {
        // The content is still read, so the answer reaches the sender
        // rather than a reset.
        upload.failed = true;
        return;
    }
    // Folder and file names pass through ZServerSafeName, so they reach only names directly under
    // data/logs. The folder keeps the device part of From.
    upload.folder = _context.config->data + "/logs/" + ZServerSafeName(ZServerField(message, L"From"), "anonymous");
    upload.name = ZServerSafeName(ZServerField(message, L"Filename"), "upload.log");
    ::mkdir(upload.folder.c_str(), 0700);
    std::string temporary = upload.folder + "/.upload-XXXXXX";
    upload.fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (upload.fd < 0) {
        upload.failed = true;
        // Other failures leave status 0 with failed set, which onBodyEnd answers with 500.
        if (errno == ENOSPC || errno == EDQUOT) _diskFull(connection, upload);
        return;
    }
    upload.temporary = temporary;
}

void ZLogHost::onBody(ZServerConnection& connection, const char* bytes, std::size_t size) {
    auto it = _uploads.find(idOf(connection));
    if (it == _uploads.end()) return;
    Upload& upload = it->second;
    // size counts every byte received, written or not, for the final log line.
    upload.size += static_cast<std::int64_t>(size);
    if (upload.failed || upload.fd < 0) return;
    if (!writeAll(upload.fd, std::string_view(bytes, size))) {
        upload.failed = true;
        if (errno == ENOSPC || errno == EDQUOT) _diskFull(connection, upload);
        // The temporary file and the reservation are released at once. onBodyEnd still answers,
        // with 507 after a full disk or 500 otherwise.
        _discard(upload);
        return;
    }
    upload.arrived += static_cast<std::int64_t>(size);
    // The store learns of each write and may remove older uploads in response, which _noteExpired
    // reports.
    _store.arrived(static_cast<std::int64_t>(size));
    _noteExpired();
}

void ZLogHost::onBodyEnd(ZServerConnection& connection) {
    auto it = _uploads.find(idOf(connection));
    if (it == _uploads.end()) return;
    // Moved out and erased first, so a later _closed for this connection finds nothing to discard.
    Upload upload = std::move(it->second);
    _uploads.erase(it);
    if (upload.status) {
        _discard(upload);
        _answer(connection, upload.request, upload.status, upload.reason);
        return;
    }
    std::string stored;
    bool ok = !upload.failed && upload.fd >= 0 && ::close(upload.fd) == 0;
    upload.fd = -1;
    // Never replace an earlier upload: the next free name gets the file.
    for (int n = 0; ok && n < 1000; ++n) {
        stored = n == 0 ? upload.name : upload.name + "." + std::to_string(n);
        if (::link(upload.temporary.c_str(), (upload.folder + "/" + stored).c_str()) == 0) break;
        if (errno != EEXIST || n == 999) ok = false;
    }
    if (ok) {
        // The stored name is a second link to the temporary file. _discard's unlink of the
        // temporary name therefore leaves it in place, and its rmdir fails on the folder that now
        // holds it.
        _store.stored(upload.folder + "/" + stored, upload.held, upload.arrived);
        _noteExpired();
        // Kept: what it took of the store and the quotas stays taken.
        upload.held = 0;
        upload.arrived = 0;
        upload.charged = 0;
    }
    _discard(upload);
    if (!ok) {
        if (ZServerWarnAllowed())
            ZLOG(L"WARNING Cannot store upload '" << ZFromUTF8(upload.name) << L"' from (" << connection.peer()
                                                   << L"), answering 500.");
        _answer(connection, upload.request, 500, L"Cannot store");
        return;
    }
    ZLOG(L"ACTIVITY: Stored log upload '" << ZFromUTF8(upload.folder + "/" + stored) << L"' (" << upload.size
                                          << L" bytes)");
    _answer(connection, upload.request, 200, L"OK");
}

void ZLogHost::_closed(ZServerConnection& connection) {
    auto it = _uploads.find(idOf(connection));
    if (it == _uploads.end()) return;
    // Cut off: what arrived of it is not kept.
    _discard(it->second);
    _uploads.erase(it);
}

ZUpgradeHost::ZUpgradeHost(ZServerContext& context, ZServerConnectionCount& count)
    : ZServerTCPRole(context, count, L"Upgrade host", upgradeLimits(), context.config->maxConnectionsPerPeer) {}

void ZUpgradeHost::onMessage(ZServerConnection& connection, ZHTTPHeaders& message) {
    // One answer per connection, then it closes once everything is written.
    struct CloseWhenAnswered {
        ZServerConnection& c;
        ~CloseWhenAnswered() { c.closeWhenSent(); }
    } closer{connection};
    // The request line is split at its first two spaces: "GET /app.zip?x=1 HTTP/1.1" gives path
    // "/app.zip?x=1", the query is cut, and the name is "app.zip". A line with fewer than two
    // spaces gets 405. The guard above closes the connection after sending on every return path.
    const std::string line = ZServerField(message, L"");
    const std::size_t space = line.find(' ');
    const std::size_t end = space == std::string::npos ? std::string::npos : line.find(' ', space + 1);
    const bool head = ZCaseEquals(message.getMethod(), L"HEAD");
    if (message.getResponse() != 0 || !(head || ZCaseEquals(message.getMethod(), L"GET")) || end == std::string::npos) {
        ZHTTPHeaders answer = ZServerResponse(405, L"Method Not Allowed");
        answer.set(L"Allow", L"GET, HEAD");
        answer.set(L"Content-Length", 0);
        connection.send(answer.serialize());
        return;
    }
    std::string path = line.substr(space + 1, end - space - 1);
    const std::size_t query = path.find('?');
    if (query != std::string::npos) path.resize(query);
    // A path of "/" alone, or one without a leading '/', leaves the name empty and is answered
    // 404.
    const std::string name = path.size() > 1 && path[0] == '/' ? path.substr(1) : std::string();
    int fd = -1;
    struct stat info {};
    // The name must already be what ZServerSafeName would make of it, so no slash, no leading dot
    // and no character outside its set reaches the path.
    if (!name.empty() && ZServerSafeName(name, "") == name) {
        const std::string file = _context.config->data + "/upgrades/" + name;
        // O_NOFOLLOW fails on a symbolic link as the last component, and fstat then admits only
        // regular files; anything else is answered 404.
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        ZHTTPHeaders answer = ZServerResponse(404, L"Not Found");
        answer.set(L"Content-Length", 0);
        connection.send(answer.serialize());
        return;
    }
    ZHTTPHeaders answer = ZServerResponse(200, L"OK");
    // Content-Length is the size fstat saw when the file was opened. A HEAD gets the same headers.
    answer.set(L"Content-Length", static_cast<std::int64_t>(info.st_size));
    answer.set(L"Content-Type", L"application/octet-stream");
    answer.set(L"Connection", L"close");
    connection.send(answer.serialize());
    if (head) {
        // The headers a GET would have, without the file.
        ::close(fd);
        return;
    }
    ZSERVER_LOGC('u', L"Serving upgrade '" << name << L"' to (" << connection.peer() << L")");
    // On GET the file's st_size bytes follow the header.
    connection.sendFile(fd, info.st_size);
}
