/*
 * Remembers each proof by its MAC, with its source and expiry, in a hash table for look-up, a
 * global heap by expiry for sweeping and a per-account heap for the account's earliest proof.
 * Accounts also sit in lists by how many proofs they hold, so _holding and _most find the heaviest
 * at once. admit() sweeps what expired, sorts a known MAC by its source, and otherwise checks the
 * account's floor and limits, taking room from the heaviest account when the memory is full. The
 * global heap may keep stale records, which _expire skips and _tidy drops.
 */
#include "ZServerReplayMemory.h"

#include <algorithm>

ZServerReplayMemory::ZServerReplayMemory(std::size_t maxEntries, std::size_t maxPerAccount)
    : _maxEntries(maxEntries), _maxPerAccount(maxPerAccount), _holding(maxPerAccount + 1, nullptr) {}

void ZServerReplayMemory::_tidy() {
    if (_byExpiry.size() <= 2 * _entries.size() + 16) return;
    _byExpiry.erase(std::remove_if(_byExpiry.begin(), _byExpiry.end(),
                                   [&](const Expiry& e) {
                                       auto entry = _entries.find(e.mac);
                                       // A record is stale when its proof is gone or the MAC was
                                       // remembered again with another expiry.
                                       return entry == _entries.end() || entry->second.at != e.at;
                                   }),
                    _byExpiry.end());
    std::make_heap(_byExpiry.begin(), _byExpiry.end());
}

void ZServerReplayMemory::_setCount(Account& account, std::size_t count) {
    // A count of 0 means the account is in no list, so only a counted one is unlinked.
    if (account.count) {
        if (account.previous)
            account.previous->next = account.next;
        else
            _holding[account.count] = account.next;
        if (account.next) account.next->previous = account.previous;
    }
    account.count = count;
    account.previous = nullptr;
    account.next = nullptr;
    if (count) {
        account.next = _holding[count];
        if (account.next) account.next->previous = &account;
        _holding[count] = &account;
        _most = std::max(_most, count);
    }
    while (_most && !_holding[_most]) --_most;
}

void ZServerReplayMemory::_forget(Entries::iterator entry) {
    Accounts::value_type* record = entry->second.account;
    Account& account = record->second;
    std::vector<Held>& heap = account.byExpiry;
    // The heap still reads the MAC in its node: it goes from the heap first.
    if (!heap.empty() && heap.front().mac == &entry->first) {
        std::pop_heap(heap.begin(), heap.end());
        heap.pop_back();
    } else {
        // Otherwise the proof is found by a linear search and the heap rebuilt.
        auto held = std::find_if(heap.begin(), heap.end(), [&](const Held& h) { return h.mac == &entry->first; });
        if (held != heap.end()) {
            heap.erase(held);
            std::make_heap(heap.begin(), heap.end());
        }
    }
    _entries.erase(entry);
    _setCount(account, account.count - 1);
    if (!account.count) {
        // Every proof it still held expired no earlier than its floor: with
        // the last gone, the floor is behind the window too.
        _accounts.erase(_accounts.find(record->first));
        return;
    }
    // Capacity is given back only when far above the size, so an account that shrinks and grows
    // does not reallocate each time.
    if (heap.capacity() > 4 * heap.size() + 64) heap.shrink_to_fit();
}

bool ZServerReplayMemory::_makeRoom(std::size_t held, std::size_t accounts) {
    // Under a share: held < maxEntries / accounts, in whole numbers.
    if (held * accounts >= _maxEntries) return false;
    // Example: 100 entries over 4 accounts make a share of 25: held 24 goes on (96 < 100), held 25
    // is refused.
    Account* heavy = _holding[_most];
    // The account keeps one proof at least, and with it its floor.
    if (!heavy || heavy->count < 2 || heavy->count * accounts <= _maxEntries || heavy->byExpiry.empty()) return false;
    const Held earliest = heavy->byExpiry.front();
    auto entry = _entries.find(*earliest.mac);
    if (entry == _entries.end()) return false;
    // The floor rises to the lost proof's expiry, so admit() refuses any proof of this account
    // expiring at or before it.
    heavy->floor = std::max(heavy->floor, earliest.at);
    _forget(entry);
    return true;
}

void ZServerReplayMemory::_expire(std::int64_t now) {
    // Only proofs expiring strictly before now go; one whose expiry equals now is still inside the
    // window.
    while (!_byExpiry.empty() && _byExpiry.front().at < now) {
        const Expiry top = _byExpiry.front();
        std::pop_heap(_byExpiry.begin(), _byExpiry.end());
        _byExpiry.pop_back();
        auto entry = _entries.find(top.mac);
        if (entry != _entries.end() && entry->second.at == top.at) _forget(entry);
    }
}

ZServerReplayMemory::Seen ZServerReplayMemory::admit(const std::string& mac, const std::string& account,
                                                     const std::string& source, std::int64_t expiry,
                                                     std::int64_t now) {
    _expire(now);
    // Checked before the copy, since the fixed array cannot hold a longer MAC.
    if (mac.size() > kMaxMAC) return Seen::Full;
    // Unused bytes stay zero, so equal MACs compare and hash alike.
    MAC key;
    key.size = mac.size();
    std::memcpy(key.bytes.data(), mac.data(), mac.size());
    auto known = _entries.find(key);
    // A known proof is sorted out before any limit, so a resend is recognised even for a full
    // account.
    if (known != _entries.end()) return known->second.source == source ? Seen::Resent : Seen::Replayed;
    auto record = _accounts.find(account);
    const std::size_t held = record == _accounts.end() ? 0 : record->second.count;
    if (record != _accounts.end() && expiry <= record->second.floor) return Seen::Full;
    if (held >= _maxPerAccount) return Seen::Full;
    // A new account is counted among the accounts when the share is worked out.
    if (_entries.size() >= _maxEntries &&
        !_makeRoom(held, _accounts.size() + (record == _accounts.end() ? 1 : 0)))
        return Seen::Full;
    if (record == _accounts.end()) record = _accounts.emplace(account, Account{}).first;
    Account& owner = record->second;
    // The entry points to the account's node and the account's heap to the entry's key; both nodes
    // stay put while remembered.
    const auto added = _entries.emplace(key, Entry{&*record, source, expiry}).first;
    owner.byExpiry.push_back(Held{expiry, &added->first});
    std::push_heap(owner.byExpiry.begin(), owner.byExpiry.end());
    _setCount(owner, owner.count + 1);
    _byExpiry.push_back(Expiry{expiry, key});
    std::push_heap(_byExpiry.begin(), _byExpiry.end());
    _tidy();
    return Seen::New;
}
