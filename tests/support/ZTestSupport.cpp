/*
 * Test helpers. Lines handed to ZTestCaptureLine are collected only while a ZLogCapture is alive,
 * and nested captures share one list guarded by one mutex. Besides that, the file creates
 * temporary folders that are removed recursively on destruction, counts this process's unreaped
 * children through /proc, reads and writes whole files, and checks a request's session proof
 * against a given key.
 */
#include "ZTestSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "ZPortable_Text.h"
#include "ZSessionProof.h"
#include "ZTestHooks.h"

namespace {
std::mutex g_captureMutex;
std::vector<std::wstring> g_captured;
// Counts live ZLogCapture objects; the list is cleared when the first opens and when the last
// closes, so an inner capture sees what the outer one already gathered.
int g_captureDepth = 0;
}  // namespace

void ZTestCaptureLine(const std::wstring& line) {
    std::lock_guard<std::mutex> guard(g_captureMutex);
    if (g_captureDepth > 0) g_captured.push_back(line);
}

ZLogCapture::ZLogCapture() {
    std::lock_guard<std::mutex> guard(g_captureMutex);
    if (g_captureDepth++ == 0) g_captured.clear();
}

ZLogCapture::~ZLogCapture() {
    std::lock_guard<std::mutex> guard(g_captureMutex);
    if (--g_captureDepth == 0) g_captured.clear();
}

std::vector<std::wstring> ZLogCapture::lines() const {
    std::lock_guard<std::mutex> guard(g_captureMutex);
    return g_captured;
}

int ZLogCapture::count(const std::wstring& text) const {
    std::lock_guard<std::mutex> guard(g_captureMutex);
    int n = 0;
    for (const auto& line : g_captured)
        if (line.find(text) != std::wstring::npos) ++n;
    return n;
}

void ZLogCapture::clear() {
    std::lock_guard<std::mutex> guard(g_captureMutex);
    g_captured.clear();
}

ZTempDir::ZTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zantest.XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable string.
    char* made = mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    _path = made;
}

ZTempDir::~ZTempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(_path, ignored);
}

int ZTestDefunctChildren() {
    int defunct = 0;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", failed)) {
        // "<pid> (<name>) <state> <parent> ...": the name may hold blanks
        // and brackets, the fields after its last ')' do not.
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ZTestReadFile(entry.path().string() + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long parent = 0;
        // A state of 'Z' whose parent is this process is a child that ended but was not waited
        // for; a process gone before its stat was read yields no ')' and is skipped.
        if (fields >> state >> parent && state == 'Z' && parent == static_cast<long>(getpid())) ++defunct;
    }
    return defunct;
}

std::string ZTestReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ZTestWriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool ZTestProvenWith(const ZHTTPHeaders& request, const std::wstring& key) {
    std::string mac;
    // A request that also carries Session-Key never counts as proven; the MAC is recomputed from
    // the request with the key as UTF-8 and compared with the one read from it.
    return !request.isSet(L"Session-Key") && ZSessionProofRead(request, mac) &&
           ZSessionProofSame(ZSessionProofMAC(request, ZToUTF8(key)), mac);
}
