/*
 * Keeps session keys in two maps that must agree: _keys maps each key to its user and expiry, and
 * _byUser holds each user's keys oldest first. issue adds to both, _forget removes from both, and
 * expire sweeps the lapsed ones. prove checks a request's MAC against the named user's unexpired
 * keys, then asks the replay memory whether this proof was taken before.
 */
#include "ZServerSessions.h"

#include <algorithm>

#include "ZServerContext.h"
#include "ZServerPassword.h"
#include "ZSessionProof.h"

std::string ZServerSessions::issue(const std::string& user, std::int64_t now) {
    // operator[] creates the user's list on a first sign-in. With 16 keys held, a 17th sign-in
    // first drops the oldest from both maps, so a user never holds more than kKeysPerUser.
    std::deque<Issued>& keys = _byUser[user];
    while (keys.size() >= kKeysPerUser) {
        _keys.erase(keys.front().key);
        keys.pop_front();
    }
    const std::string key = ZServerNewKey();
    _keys[key] = Entry{user, now + kLifetime};
    keys.push_back(Issued{key, now + kLifetime});
    return key;
}

std::string ZServerSessions::userOf(const std::string& key, std::int64_t now) const {
    auto it = _keys.find(key);
    // The expiry instant itself counts as expired: a key issued at now = 0 works until just before
    // 86400000000 µs.
    if (it == _keys.end() || it->second.expiry <= now) return std::string();
    return it->second.user;
}

ZServerSessions::Verdict ZServerSessions::prove(const ZHTTPHeaders& request, const std::string& source,
                                                std::int64_t now, std::int64_t unixNow, std::string& account,
                                                std::string* key) {
    account.clear();
    std::string mac;
    std::string user;
    std::int64_t stamp = 0;
    if (request.isSet(L"Session-Key") || !ZSessionProofRead(request, mac) ||
        !ZServerCanonicalName(ZServerField(request, kZSessionAccountHeader), user) ||
        !ZSessionProofReadTime(request.get(kZSessionTimeHeader), stamp))
        return Verdict::Missing;
    // Both ends are inclusive: with unixNow at 100 s, stamps from 70 s to 130 s pass.
    if (stamp < unixNow - kWindow || stamp > unixNow + kWindow) return Verdict::Stale;
    const Issued* matched = nullptr;
    auto keys = _byUser.find(user);
    if (keys != _byUser.end()) {
        // The request's bytes are gathered once, then each unexpired key of the user is tried in
        // turn until one gives the same MAC.
        ZSessionProofData(request, _data);
        for (const Issued& issued : keys->second) {
            if (issued.expiry <= now) continue;
            if (ZSessionProofSame(ZSessionProofMACOf(_data, issued.key), mac)) {
                matched = &issued;
                break;
            }
        }
    }
    if (!matched) return Verdict::Wrong;
    if (key) *key = matched->key;
    // The proof is remembered until stamp + kWindow. Past that instant the window check above
    // already calls it Stale, so a longer memory would add nothing.
    switch (_seen.admit(mac, user, source, stamp + kWindow, unixNow)) {
    case ZServerReplayMemory::Seen::New:
        account = user;
        return Verdict::Proven;
    case ZServerReplayMemory::Seen::Resent:
        account = user;
        return Verdict::Resent;
    case ZServerReplayMemory::Seen::Replayed:
        return Verdict::Replayed;
    case ZServerReplayMemory::Seen::Full:
        return Verdict::Busy;
    }
    return Verdict::Busy;
}

void ZServerSessions::_forget(const std::string& key) {
    auto it = _keys.find(key);
    if (it == _keys.end()) return;
    auto user = _byUser.find(it->second.user);
    if (user != _byUser.end()) {
        auto& keys = user->second;
        keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const Issued& issued) { return issued.key == key; }),
                   keys.end());
        if (keys.empty()) _byUser.erase(user);
    }
    _keys.erase(it);
}

int ZServerSessions::expire(std::int64_t now) {
    std::deque<std::string> old;
    // Keys are collected first because _forget erases from _keys, which would break this loop's
    // iteration.
    for (const auto& [key, entry] : _keys)
        if (entry.expiry <= now) old.push_back(key);
    for (const std::string& key : old) _forget(key);
    return static_cast<int>(old.size());
}
