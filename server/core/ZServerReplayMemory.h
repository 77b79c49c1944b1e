// The proofs seen within the time window, so that a request overheard on
// the way cannot be sent again from elsewhere. A proof seen again from the
// source that first sent it is the client's own resend of a lost datagram.
// Bounded as a whole and per account: a full memory refuses new proofs
// rather than forgetting ones still inside the window.
//
// Checked on every request about a user, so it makes no string per proof:
// a proof is kept as its raw bytes in a fixed array, its account as a
// pointer to the account's count, and the sweep runs over a flat heap.
//
// Threading: the loop's thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

class ZServerReplayMemory {
public:
    enum class Seen { New, Resent, Replayed, Full };
    // The longest proof remembered: a raw HMAC-SHA-256.
    static constexpr std::size_t kMaxMAC = 32;

    ZServerReplayMemory(std::size_t maxEntries, std::size_t maxPerAccount);
    // Remembers a proof until `expiry` (the last instant its time stamp is
    // inside the window); `now` forgets what has expired first. A proof
    // longer than kMaxMAC bytes is never taken (Full).
    Seen admit(const std::string& mac, const std::string& account, const std::string& source, std::int64_t expiry,
               std::int64_t now);
    std::size_t size() const { return _entries.size(); }

private:
    struct MAC {
        std::array<unsigned char, kMaxMAC> bytes{};
        std::size_t size = 0;
        bool operator==(const MAC& other) const {
            return size == other.size && std::memcmp(bytes.data(), other.bytes.data(), size) == 0;
        }
    };
    // A MAC's bytes are already evenly spread: its first sixteen, folded.
    struct MACHash {
        std::size_t operator()(const MAC& mac) const {
            std::uint64_t a = 0;
            std::uint64_t b = 0;
            std::memcpy(&a, mac.bytes.data(), 8);
            std::memcpy(&b, mac.bytes.data() + 8, 8);
            return static_cast<std::size_t>((a ^ (b * 0x9E3779B97F4A7C15ULL) ^ mac.size) * 0xBF58476D1CE4E5B9ULL);
        }
    };
    using Counts = std::unordered_map<std::string, std::size_t>;
    struct Entry {
        // The account's proofs remembered (nodes of _perAccount stay put).
        Counts::value_type* account = nullptr;
        std::string source;
    };
    struct Expiry {
        std::int64_t at = 0;
        MAC mac;
        // The heap's order: the earliest on top.
        bool operator<(const Expiry& other) const { return at > other.at; }
    };
    void _expire(std::int64_t now);

    std::size_t _maxEntries;
    std::size_t _maxPerAccount;
    std::unordered_map<MAC, Entry, MACHash> _entries;
    // Proofs by expiry, for the sweep at each admission.
    std::vector<Expiry> _byExpiry;
    Counts _perAccount;
};
