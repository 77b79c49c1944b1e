// The session keys of signed-in users: a random key per sign-in, handed out
// in the AUTHENTICATE answer over TLS. The key itself never comes back: a
// request proves it knows it with a MAC under the key (ZSessionProof.h),
// checked here against the keys of the account it names, a time window and
// the memory of proofs already taken.
//
// Threading: the loop's thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "ZHTTPHeaders.h"
#include "ZServerReplayMemory.h"

class ZServerSessions {
public:
    // A key lives this long (microseconds) after its sign-in.
    static constexpr std::int64_t kLifetime = 24LL * 3600 * 1000000;
    // Keys kept per user; a further sign-in replaces the oldest.
    static constexpr std::size_t kKeysPerUser = 16;

    // A new key for the user, valid until now + kLifetime.
    std::string issue(const std::string& user, std::int64_t now);
    // The user a key was issued to, or empty when it is unknown or expired.
    std::string userOf(const std::string& key, std::int64_t now) const;
    // A proof's time stamp is taken this far (microseconds) either side of
    // the service's clock: more than a client's whole resend schedule.
    static constexpr std::int64_t kWindow = 30LL * 1000000;
    // Proofs remembered at once, in all and per account.
    static constexpr std::size_t kMaxProofs = 200000;
    static constexpr std::size_t kMaxProofsPerAccount = 2048;
    // Resent: proven, and taken before from the same source. That is the
    // client's resend of a datagram whose answer was lost, or someone who
    // forged the source to repeat it: it is answered, never acted on again.
    enum class Verdict { Proven, Resent, Missing, Wrong, Stale, Replayed, Busy };
    // The verdict on the request's proof coming from `source`; `account` is
    // the canonical account it proves and `key`, when given, the key it was
    // made with. `now` is the loop's clock, `unixNow` the service's clock in
    // microseconds since 1970. A request with "Session-Key" in clear is
    // Missing: the key is never taken from the wire.
    Verdict prove(const ZHTTPHeaders& request, const std::string& source, std::int64_t now, std::int64_t unixNow,
                  std::string& account, std::string* key = nullptr);
    // Forgets a key: the device it was issued to signed off.
    void revoke(const std::string& key) { _forget(key); }

    // Forgets every expired key; returns how many.
    int expire(std::int64_t now);
    std::size_t size() const { return _keys.size(); }

private:
    struct Entry {
        std::string user;
        std::int64_t expiry = 0;
    };
    // A key as its user's list holds it, with its expiry, so that a proof
    // is checked without a look-up of each key.
    struct Issued {
        std::string key;
        std::int64_t expiry = 0;
    };
    void _forget(const std::string& key);

    std::unordered_map<std::string, Entry> _keys;
    std::unordered_map<std::string, std::deque<Issued>> _byUser;
    ZServerReplayMemory _seen{kMaxProofs, kMaxProofsPerAccount};
    // The bytes of the request being proven, kept for their room.
    std::string _data;
};
