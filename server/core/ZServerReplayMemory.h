// The proofs seen within the time window, so that a request overheard on
// the way cannot be sent again from elsewhere. A proof seen again from the
// source that first sent it is the client's own resend of a lost datagram.
// Bounded as a whole and per account. A full memory refuses the accounts
// holding a fair share of it or more (its room over the accounts it holds):
// a few accounts filling it keep out only themselves. An account under its
// share still gets its proof remembered, in the place of the earliest proof
// of the account holding the most; that account then takes no proof as old
// as the one it lost, so nothing forgotten inside the window is taken again.
//
// Checked on every request about a user, so it makes no string per proof:
// a proof is kept as its raw bytes in a fixed array, its account as a
// pointer to the account's record, and the sweeps run over flat heaps.
//
// Threading: the loop's thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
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
    // The order of both heaps: by expiry, then by the MAC's bytes, so that
    // they give up proofs of equal expiry in the same order.
    static bool _later(std::int64_t at, const MAC& mac, std::int64_t otherAt, const MAC& otherMac) {
        if (at != otherAt) return at > otherAt;
        const int bytes = std::memcmp(mac.bytes.data(), otherMac.bytes.data(), kMaxMAC);
        return bytes != 0 ? bytes > 0 : mac.size > otherMac.size;
    }
    struct Expiry {
        std::int64_t at = 0;
        MAC mac;
        // The heap's order: the earliest on top.
        bool operator<(const Expiry& other) const { return _later(at, mac, other.at, other.mac); }
    };
    // A proof in its account's heap: the MAC is the key of its entry, whose
    // node stays put while it is remembered.
    struct Held {
        std::int64_t at = 0;
        const MAC* mac = nullptr;
        bool operator<(const Held& other) const { return _later(at, *mac, other.at, *other.mac); }
    };
    struct Account {
        std::size_t count = 0;
        // Exactly its proofs remembered, the earliest on top: whatever is
        // forgotten, by time or to make room, is an account's earliest.
        std::vector<Held> byExpiry;
        // Proofs expiring no later than this are not taken: one was
        // forgotten to make room while still inside the window.
        std::int64_t floor = std::numeric_limits<std::int64_t>::min();
        // Its place in the list of the accounts holding as many proofs.
        Account* previous = nullptr;
        Account* next = nullptr;
    };
    using Accounts = std::unordered_map<std::string, Account>;
    struct Entry {
        // The account's record (nodes of _accounts stay put).
        Accounts::value_type* account = nullptr;
        std::string source;
        std::int64_t at = 0;
    };
    using Entries = std::unordered_map<MAC, Entry, MACHash>;

    void _expire(std::int64_t now);
    // Forgets a proof; its account's record goes with its last one.
    void _forget(Entries::iterator entry);
    // Forgets the earliest proof of the account holding the most, when
    // that account holds more than a share and `held` is under it.
    bool _makeRoom(std::size_t held, std::size_t accounts);
    // A proof forgotten to make room stays in the sweep's heap until its
    // time; rebuilt once it holds twice what is remembered, the heap stays
    // bounded at a cost that is constant per proof on average.
    void _tidy();
    void _setCount(Account& account, std::size_t count);

    std::size_t _maxEntries;
    std::size_t _maxPerAccount;
    Entries _entries;
    // Proofs by expiry, for the sweep at each admission.
    std::vector<Expiry> _byExpiry;
    Accounts _accounts;
    // _holding[n]: the first of the accounts holding n proofs.
    std::vector<Account*> _holding;
    std::size_t _most = 0;
};
