// The session-key proof of a request (HMAC-SHA-256 through OpenSSL).
#include "ZSessionProof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

#include "ZPortable_Text.h"

const wchar_t* const kZSessionAccountHeader = L"Session-Account";
const wchar_t* const kZSessionTimeHeader = L"Session-Time";
const wchar_t* const kZSessionProofHeader = L"Session-Proof";
const wchar_t* const kZServiceTimeHeader = L"Service-Time";

namespace {

// Every field that changes what a request does, in this order; the account
// and the time close the list.
const wchar_t* const kCovered[] = {L"CSeq",       L"From",       L"Device-GUID", L"Version",
                                   L"Route-List", L"Buddy-List", L"Buddy-GUID",  L"Email",
                                   L"Text",       L"Session-Account", L"Session-Time"};

int hexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Appends the UTF-8 of `text` to `out` without a string of its own.
void appendUTF8(std::string& out, const std::wstring& text) {
    const std::size_t at = out.size();
    out.resize(at + 3 * text.size());
    char* end = ZToUTF8Into(text.data(), text.size(), out.data() + at);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace

void ZSessionProofData(const ZHTTPHeaders& request, std::string& data) {
    data.clear();
    data.reserve(512);
    appendUTF8(data, request.getMethod());
    data += '\n';
    for (const wchar_t* name : kCovered) {
        const std::wstring value = request.get(name);
        if (value.empty()) continue;
        // The length makes the text one reading only, whatever the value
        // holds; it is the value's length in UTF-8, known once it is
        // written, so the value goes first and the name and length in front.
        const std::size_t at = data.size();
        appendUTF8(data, value);
        char prefix[64];
        std::size_t length = 0;
        for (const wchar_t* c = name; *c; ++c) prefix[length++] = static_cast<char>(*c);
        prefix[length++] = ':';
        const std::string size = std::to_string(data.size() - at);
        std::memcpy(prefix + length, size.data(), size.size());
        length += size.size();
        prefix[length++] = ':';
        data.insert(at, prefix, length);
        data += '\n';
    }
}

std::string ZSessionProofData(const ZHTTPHeaders& request) {
    std::string data;
    ZSessionProofData(request, data);
    return data;
}

std::string ZSessionProofMACOf(const std::string& data, const std::string& key) {
    // HMAC by its definition over a digest fetched once and a context kept
    // per thread: OpenSSL's one-shot calls look the algorithms up and make
    // a context again on every call.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                                  EVP_MD_CTX_free);
    constexpr std::size_t kBlock = 64;
    unsigned char padded[kBlock] = {};
    unsigned int length = 0;
    if (!sha256 || !context) return std::string();
    EVP_MD_CTX* const ctx = context.get();
    if (key.size() > kBlock) {
        if (!EVP_DigestInit_ex2(ctx, sha256, nullptr) || !EVP_DigestUpdate(ctx, key.data(), key.size()) ||
            !EVP_DigestFinal_ex(ctx, padded, &length))
            return std::string();
    } else {
        std::memcpy(padded, key.data(), key.size());
    }
    unsigned char pad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>(padded[i] ^ 0x36);
    unsigned char digest[EVP_MAX_MD_SIZE];
    if (!EVP_DigestInit_ex2(ctx, sha256, nullptr) || !EVP_DigestUpdate(ctx, pad, kBlock) ||
        !EVP_DigestUpdate(ctx, data.data(), data.size()) || !EVP_DigestFinal_ex(ctx, digest, &length))
        return std::string();
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>(padded[i] ^ 0x5c);
    if (!EVP_DigestInit_ex2(ctx, sha256, nullptr) || !EVP_DigestUpdate(ctx, pad, kBlock) ||
        !EVP_DigestUpdate(ctx, digest, length) || !EVP_DigestFinal_ex(ctx, digest, &length))
        return std::string();
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string ZSessionProofMAC(const ZHTTPHeaders& request, const std::string& key) {
    return ZSessionProofMACOf(ZSessionProofData(request), key);
}

void ZSessionProofSign(ZHTTPHeaders& request, const std::wstring& account, const std::wstring& key,
                       std::int64_t unixMicroseconds) {
    request.set(kZSessionAccountHeader, account);
    request.set(kZSessionTimeHeader, unixMicroseconds);
    const std::string mac = ZSessionProofMAC(request, ZToUTF8(key));
    static const char kHex[] = "0123456789abcdef";
    std::wstring text;
    for (unsigned char c : mac) {
        text += static_cast<wchar_t>(kHex[c >> 4]);
        text += static_cast<wchar_t>(kHex[c & 15]);
    }
    request.set(kZSessionProofHeader, text);
}

bool ZSessionProofRead(const ZHTTPHeaders& request, std::string& mac) {
    const std::wstring text = request.get(kZSessionProofHeader);
    if (text.size() != 64) return false;
    mac.assign(32, '\0');
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        mac[i] = static_cast<char>(high << 4 | low);
    }
    return true;
}

bool ZSessionProofReadTime(const std::wstring& text, std::int64_t& time) {
    if (text.empty() || text.size() > 19) return false;
    std::uint64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    // Nineteen digits fit in 64 unsigned bits; the signed half is the limit.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    time = static_cast<std::int64_t>(value);
    return true;
}

bool ZSessionProofSame(const std::string& a, const std::string& b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t ZSessionProofClock() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
