/*
 * Counts amounts per key in windows that start at a key's first use, with a set ordered by window
 * start beside the hash table. That set lets ended windows, and the oldest live window when the
 * table is full, be dropped from its front.
 */
#include "ZServerQuota.h"

ZServerQuota::ZServerQuota(std::int64_t limit, std::int64_t window, std::size_t maxKeys)
    : _limit(limit), _window(window), _maxKeys(maxKeys) {}

void ZServerQuota::_restart(Windows::iterator it, std::int64_t now) {
    // The set entry is found by the old start, so it is erased before the window is reset.
    _byStart.erase({it->second.start, &it->first});
    it->second = Window{now, 0};
    _byStart.emplace(now, &it->first);
}

void ZServerQuota::_makeRoom(std::int64_t now) {
    // Windows that have ended go first; they are at the front.
    while (!_byStart.empty() && now - _byStart.begin()->first >= _window) {
        const std::string* key = _byStart.begin()->second;
        _byStart.erase(_byStart.begin());
        _used.erase(*key);
    }
    // Every window still runs: the one nearest its end goes, so the table
    // stays bounded however many keys a stranger invents.
    if (_used.size() >= _maxKeys && !_byStart.empty()) {
        const std::string* key = _byStart.begin()->second;
        _byStart.erase(_byStart.begin());
        _used.erase(*key);
    }
}

bool ZServerQuota::take(const std::string& key, std::int64_t amount, std::int64_t now) {
    if (_limit <= 0) return true;
    auto it = _used.find(key);
    // A key whose window has ended starts a new one at now with nothing used, keeping its table
    // entry.
    if (it != _used.end() && now - it->second.start >= _window) _restart(it, now);
    if (it == _used.end()) {
        // An amount above the limit can never fit, so it is refused before room is made or an
        // entry added.
        if (amount > _limit) return false;
        _makeRoom(now);
        it = _used.emplace(key, Window{now, 0}).first;
        _byStart.emplace(now, &it->first);
    }
    // Example: limit 10 and 7 used: an amount of 3 is taken, 4 is refused.
    if (amount > _limit - it->second.used) return false;
    it->second.used += amount;
    return true;
}

void ZServerQuota::give(const std::string& key, std::int64_t amount) {
    auto it = _used.find(key);
    if (it == _used.end()) return;
    // Never goes below 0, and the window's start stays as it was.
    it->second.used = it->second.used > amount ? it->second.used - amount : 0;
}

std::int64_t ZServerQuota::used(const std::string& key, std::int64_t now) const {
    auto it = _used.find(key);
    return it == _used.end() || now - it->second.start >= _window ? 0 : it->second.used;
}

std::int64_t ZServerQuota::waitFor(const std::string& key, std::int64_t now) const {
    auto it = _used.find(key);
    if (it == _used.end() || now - it->second.start >= _window) return 0;
    // Example: a 60 s window starting at 100 s, asked at 130 s, has 30 s left.
    return it->second.start + _window - now;
}
