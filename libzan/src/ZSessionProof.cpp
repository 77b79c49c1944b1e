// The session-key proof of a request (HMAC-SHA-256 through OpenSSL).
#include "ZSessionProof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>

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

}  // namespace

std::string ZSessionProofData(const ZHTTPHeaders& request) {
    std::string data = ZToUTF8(request.getMethod());
    data += '\n';
    std::string value;
    for (const wchar_t* name : kCovered) {
        value = ZToUTF8(request.get(name));
        if (value.empty()) continue;
        // The length makes the text one reading only, whatever the value holds.
        data += ZToUTF8(name);
        data += ':';
        data += std::to_string(value.size());
        data += ':';
        data += value;
        data += '\n';
    }
    return data;
}

std::string ZSessionProofMAC(const ZHTTPHeaders& request, const std::string& key) {
    // HMAC by its definition over a digest fetched once: OpenSSL's one-shot
    // HMAC looks both algorithms up again on every call.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    constexpr std::size_t kBlock = 64;
    unsigned char padded[kBlock] = {};
    unsigned int length = 0;
    if (!sha256) return std::string();
    if (key.size() > kBlock) {
        if (!EVP_Digest(key.data(), key.size(), padded, &length, sha256, nullptr)) return std::string();
    } else {
        std::memcpy(padded, key.data(), key.size());
    }
    const std::string data = ZSessionProofData(request);
    std::string inner(kBlock, '\0');
    std::string outer(kBlock, '\0');
    for (std::size_t i = 0; i < kBlock; ++i) {
        inner[i] = static_cast<char>(padded[i] ^ 0x36);
        outer[i] = static_cast<char>(padded[i] ^ 0x5c);
    }
    inner += data;
    unsigned char digest[EVP_MAX_MD_SIZE];
    if (!EVP_Digest(inner.data(), inner.size(), digest, &length, sha256, nullptr)) return std::string();
    outer.append(reinterpret_cast<const char*>(digest), length);
    if (!EVP_Digest(outer.data(), outer.size(), digest, &length, sha256, nullptr)) return std::string();
    return std::string(reinterpret_cast<const char*>(digest), length);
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

bool ZSessionProofSame(const std::string& a, const std::string& b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t ZSessionProofClock() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
