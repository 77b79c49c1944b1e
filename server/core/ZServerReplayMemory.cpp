#include "ZServerReplayMemory.h"

ZServerReplayMemory::ZServerReplayMemory(std::size_t maxEntries, std::size_t maxPerAccount)
    : _maxEntries(maxEntries), _maxPerAccount(maxPerAccount) {}

void ZServerReplayMemory::_expire(std::int64_t now) {
    while (!_byExpiry.empty() && _byExpiry.begin()->first < now) {
        auto entry = _entries.find(_byExpiry.begin()->second);
        if (entry != _entries.end()) {
            auto count = _perAccount.find(entry->second.account);
            if (count != _perAccount.end() && --count->second == 0) _perAccount.erase(count);
            _entries.erase(entry);
        }
        _byExpiry.erase(_byExpiry.begin());
    }
}

ZServerReplayMemory::Seen ZServerReplayMemory::admit(const std::string& mac, const std::string& account,
                                                     const std::string& source, std::int64_t expiry,
                                                     std::int64_t now) {
    _expire(now);
    auto known = _entries.find(mac);
    if (known != _entries.end()) return known->second.source == source ? Seen::Resent : Seen::Replayed;
    auto count = _perAccount.find(account);
    if (_entries.size() >= _maxEntries || (count != _perAccount.end() && count->second >= _maxPerAccount))
        return Seen::Full;
    _entries.emplace(mac, Entry{account, source, expiry});
    _byExpiry.emplace(expiry, mac);
    ++_perAccount[account];
    return Seen::New;
}
