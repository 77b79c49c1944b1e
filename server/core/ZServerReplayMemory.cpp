#include "ZServerReplayMemory.h"

#include <algorithm>

ZServerReplayMemory::ZServerReplayMemory(std::size_t maxEntries, std::size_t maxPerAccount)
    : _maxEntries(maxEntries), _maxPerAccount(maxPerAccount) {}

void ZServerReplayMemory::_expire(std::int64_t now) {
    while (!_byExpiry.empty() && _byExpiry.front().at < now) {
        auto entry = _entries.find(_byExpiry.front().mac);
        if (entry != _entries.end()) {
            if (--entry->second.account->second == 0) _perAccount.erase(_perAccount.find(entry->second.account->first));
            _entries.erase(entry);
        }
        std::pop_heap(_byExpiry.begin(), _byExpiry.end());
        _byExpiry.pop_back();
    }
}

ZServerReplayMemory::Seen ZServerReplayMemory::admit(const std::string& mac, const std::string& account,
                                                     const std::string& source, std::int64_t expiry,
                                                     std::int64_t now) {
    _expire(now);
    if (mac.size() > kMaxMAC) return Seen::Full;
    MAC key;
    key.size = mac.size();
    std::memcpy(key.bytes.data(), mac.data(), mac.size());
    auto known = _entries.find(key);
    if (known != _entries.end()) return known->second.source == source ? Seen::Resent : Seen::Replayed;
    auto count = _perAccount.find(account);
    if (_entries.size() >= _maxEntries || (count != _perAccount.end() && count->second >= _maxPerAccount))
        return Seen::Full;
    if (count == _perAccount.end()) count = _perAccount.emplace(account, 0).first;
    ++count->second;
    _entries.emplace(key, Entry{&*count, source});
    _byExpiry.push_back(Expiry{expiry, key});
    std::push_heap(_byExpiry.begin(), _byExpiry.end());
    return Seen::New;
}
