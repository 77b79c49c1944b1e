// The proof that a request comes from the holder of a session key, without
// the key on the wire: an HMAC-SHA-256 keyed by the key over the request's
// method, the fields that say what it does, the account the key was issued
// to and a time stamp. The client, the service, the probe, the tests and the
// benches all compute it here; docs/ARCHITECTURE.md gives the exact bytes.
//
// Stateless: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "ZHTTPHeaders.h"

// The account the key was issued to (its user identifier).
extern const wchar_t* const kZSessionAccountHeader;
// Microseconds since 1970-01-01 UTC on the signer's corrected clock.
extern const wchar_t* const kZSessionTimeHeader;
// The HMAC-SHA-256, 64 lower-case hexadecimal digits.
extern const wchar_t* const kZSessionProofHeader;
// The service's clock (microseconds since 1970-01-01 UTC) in the sign-in
// answer and in a refusal for time.
extern const wchar_t* const kZServiceTimeHeader;

// The bytes the MAC covers: the method and a line for each covered field
// present (non-empty) in the request.
std::string ZSessionProofData(const ZHTTPHeaders& request);
// The same into `data`, which keeps its room from request to request.
void ZSessionProofData(const ZHTTPHeaders& request, std::string& data);
// The raw 32-byte HMAC-SHA-256 of the request under the key (the key's
// text as handed out, as bytes).
std::string ZSessionProofMAC(const ZHTTPHeaders& request, const std::string& key);
// The same over bytes ZSessionProofData already gave, so that a request
// checked against several keys is read once.
std::string ZSessionProofMACOf(const std::string& data, const std::string& key);
// Adds account, time and proof to a request whose other fields are final;
// computed once, so every resend of the request carries the same proof.
void ZSessionProofSign(ZHTTPHeaders& request, const std::wstring& account, const std::wstring& key,
                       std::int64_t unixMicroseconds);
// The request's proof as 32 raw bytes; false when it is absent or not 64
// hexadecimal digits.
bool ZSessionProofRead(const ZHTTPHeaders& request, std::string& mac);
// The time stamp's text ("Session-Time", "Service-Time") as microseconds:
// decimal digits only, at most 19, no more than a signed 64-bit number
// holds. Anything else is false, never a throw: the text is a stranger's.
bool ZSessionProofReadTime(const std::wstring& text, std::int64_t& time);
// Whether two MACs are the same, in time independent of where they differ.
bool ZSessionProofSame(const std::string& a, const std::string& b);
// The system clock as microseconds since 1970-01-01 UTC.
std::int64_t ZSessionProofClock();
