#include "ZSignInThrottle.h"

namespace {

std::string pairKey(const std::string& account, std::uint32_t source) {
    std::string key = account;
    key += '\n';
    key.append(reinterpret_cast<const char*>(&source), sizeof(source));
    return key;
}

// An address's own record; no account name is empty, so no pair has this key.
std::string sourceKey(std::uint32_t source) {
    std::string key(1, '\n');
    key.append(reinterpret_cast<const char*>(&source), sizeof(source));
    return key;
}

}  // namespace

std::int64_t ZSignInThrottle::_delayAfter(int beyondFree) const {
    std::int64_t d = _limits.delay;
    for (int i = 0; i < beyondFree && d < _limits.maxDelay; ++i) d *= 2;
    return d < _limits.maxDelay ? d : _limits.maxDelay;
}

bool ZSignInThrottle::_fresh(const Record& r, std::int64_t now) const {
    return r.next <= now && now - r.last >= _limits.memory;
}

void ZSignInThrottle::_refile(Table& table, Record& r) {
    const std::int64_t place = r.last > r.next ? r.last : r.next;
    if (place == r.filed) return;
    table.order.erase({r.filed, r.key});
    r.filed = place;
    table.order.emplace(r.filed, r.key);
}

void ZSignInThrottle::_erase(Table& table, const std::string& key) {
    auto it = table.records.find(key);
    if (it == table.records.end()) return;
    table.order.erase({it->second.filed, it->second.key});
    table.records.erase(it);
}

void ZSignInThrottle::_forgetPast(Table& table, std::int64_t now) {
    // Filed at or before now - memory: no wait and idle all that time.
    while (!table.order.empty() && table.order.begin()->first <= now - _limits.memory) {
        const std::string* key = table.order.begin()->second;
        table.order.erase(table.order.begin());
        table.records.erase(*key);
    }
}

ZSignInThrottle::Record* ZSignInThrottle::_find(Table& table, const std::string& key, std::int64_t now) {
    auto it = table.records.find(key);
    if (it == table.records.end()) return nullptr;
    // Failures long past no longer count.
    if (_fresh(it->second, now)) {
        _erase(table, key);
        return nullptr;
    }
    return &it->second;
}

ZSignInThrottle::Record* ZSignInThrottle::_obtain(Table& table, const std::string& key, std::int64_t now,
                                                  std::size_t bound) {
    if (Record* r = _find(table, key, now)) return r;
    _forgetPast(table, now);
    if (bound && table.size() >= bound) {
        // The longest idle record without a wait goes; one filed this very
        // moment stays, so a record the caller holds is never taken.
        auto least = table.order.begin();
        if (least == table.order.end() || least->first >= now) return nullptr;
        const std::string* victim = least->second;
        table.order.erase(least);
        table.records.erase(*victim);
    }
    auto it = table.records.emplace(key, Record()).first;
    Record& r = it->second;
    r.key = &it->first;
    r.last = now;
    r.filed = now;
    table.order.emplace(r.filed, r.key);
    return &r;
}

ZSignInThrottle::Record* ZSignInThrottle::_source(std::uint32_t source, std::int64_t now, bool create) {
    return create ? _obtain(_entries, sourceKey(source), now, _limits.maxRecords)
                  : _find(_entries, sourceKey(source), now);
}

std::int64_t ZSignInThrottle::admit(const std::string& account, std::uint32_t source, std::int64_t now) {
    const std::string key = pairKey(account, source);
    Record* pair = _find(_entries, key, now);
    if (pair && pair->next > now) return pair->next - now;
    if (Record* from = _source(source, now, false); from && from->next > now) return from->next - now;
    // The account's count is kept whatever the table of pairs holds.
    Record* target = _obtain(_accounts, account, now, 0);
    const bool underAttack = target->failures >= _limits.accountFailures;
    if (!pair) pair = _obtain(_entries, key, now, _limits.maxRecords);
    if (!pair && underAttack) {
        // No room to remember the pair: while the account is under attack a
        // pair that cannot be counted gets no attempt.
        return _limits.delay;
    }
    if (pair) {
        ++pair->pending;
        pair->last = now;
        // Under attack every address waits after each failure, its free
        // ones or not: many addresses then add one guess each, not five.
        const int beyond = ++pair->failures - _limits.freeFailures;
        if (beyond >= 0 || underAttack) pair->next = now + _delayAfter(beyond > 0 ? beyond : 0);
        // Filed at now or later, so making room for the address cannot take it.
        _refile(_entries, *pair);
    }
    // Looked up again: making room for the pair may have let it go.
    Record* from = _source(source, now, true);
    target->last = now;
    ++target->failures;
    _refile(_accounts, *target);
    if (from) {
        ++from->pending;
        from->last = now;
        if (++from->failures >= _limits.sourceFailures)
            from->next = now + _delayAfter(from->failures - _limits.sourceFailures);
        _refile(_entries, *from);
    }
    return 0;
}

void ZSignInThrottle::failed(const std::string& account, std::uint32_t source, std::int64_t now) {
    if (Record* pair = _find(_entries, pairKey(account, source), now); pair && pair->pending > 0) --pair->pending;
    if (Record* from = _source(source, now, false); from && from->pending > 0) --from->pending;
}

void ZSignInThrottle::withdrawn(const std::string& account, std::uint32_t source, std::int64_t now) {
    failed(account, source, now);
    if (Record* pair = _find(_entries, pairKey(account, source), now); pair && pair->failures > 0) --pair->failures;
    if (Record* target = _find(_accounts, account, now); target && target->failures > 0) --target->failures;
    if (Record* from = _source(source, now, false); from && from->failures > 0) --from->failures;
}

bool ZSignInThrottle::suspect(const std::string& account, std::uint32_t source, std::int64_t now) {
    const Record* pair = _find(_entries, pairKey(account, source), now);
    const Record* from = _source(source, now, false);
    return (pair && pair->failures > pair->pending) || (from && from->failures > from->pending);
}

std::int64_t ZSignInThrottle::waiting(const std::string& account, std::uint32_t source, std::int64_t now) const {
    auto pair = _entries.records.find(pairKey(account, source));
    if (pair != _entries.records.end() && pair->second.next > now) return pair->second.next - now;
    auto from = _entries.records.find(sourceKey(source));
    if (from != _entries.records.end() && from->second.next > now) return from->second.next - now;
    return 0;
}

void ZSignInThrottle::succeeded(const std::string& account, std::uint32_t source, std::int64_t now) {
    _erase(_entries, pairKey(account, source));
    if (Record* target = _find(_accounts, account, now); target && target->failures > 0) --target->failures;
    if (Record* from = _source(source, now, false); from && from->failures > 0) {
        --from->failures;
        if (from->pending > 0) --from->pending;
        if (from->failures < _limits.sourceFailures) from->next = 0;
        _refile(_entries, *from);
    }
}

std::int64_t ZSignInThrottle::unknownAccount(std::uint32_t source, std::int64_t now) {
    Record* from = _source(source, now, true);
    // Nothing may make room: the attempt costs no hash, so it goes uncounted.
    if (!from) return 0;
    if (from->next > now) return from->next - now;
    from->last = now;
    if (++from->failures >= _limits.sourceFailures)
        from->next = now + _delayAfter(from->failures - _limits.sourceFailures);
    _refile(_entries, *from);
    return 0;
}

int ZSignInThrottle::pairFailures(const std::string& account, std::uint32_t source, std::int64_t now) const {
    auto it = _entries.records.find(pairKey(account, source));
    return it == _entries.records.end() || _fresh(it->second, now) ? 0 : it->second.failures;
}

int ZSignInThrottle::accountFailures(const std::string& account, std::int64_t now) const {
    auto it = _accounts.records.find(account);
    return it == _accounts.records.end() || _fresh(it->second, now) ? 0 : it->second.failures;
}
