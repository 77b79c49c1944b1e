// The proofs seen within the time window, so that a request overheard on
// the way cannot be sent again from elsewhere. A proof seen again from the
// source that first sent it is the client's own resend of a lost datagram.
// Bounded as a whole and per account: a full memory refuses new proofs
// rather than forgetting ones still inside the window.
//
// Threading: the loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

class ZServerReplayMemory {
public:
    enum class Seen { New, Resent, Replayed, Full };

    ZServerReplayMemory(std::size_t maxEntries, std::size_t maxPerAccount);
    // Remembers a proof until `expiry` (the last instant its time stamp is
    // inside the window); `now` forgets what has expired first.
    Seen admit(const std::string& mac, const std::string& account, const std::string& source, std::int64_t expiry,
               std::int64_t now);
    std::size_t size() const { return _entries.size(); }

private:
    struct Entry {
        std::string account;
        std::string source;
        std::int64_t expiry = 0;
    };
    void _expire(std::int64_t now);

    std::size_t _maxEntries;
    std::size_t _maxPerAccount;
    std::unordered_map<std::string, Entry> _entries;
    // Proofs by expiry, for the sweep at each admission.
    std::multimap<std::int64_t, std::string> _byExpiry;
    std::unordered_map<std::string, std::size_t> _perAccount;
};
