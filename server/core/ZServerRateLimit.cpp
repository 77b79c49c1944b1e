/*
 * Keeps a token bucket per key, refilled from the caller's time whenever it is read. Buckets that
 * have refilled to the burst are forgotten a few hash buckets at a time, and keys that find a
 * bounded table full share one overflow bucket.
 */
#include "ZServerRateLimit.h"

#include <algorithm>
#include <vector>

namespace {
// Hash buckets of the table looked at per call: a full pass takes about as
// many calls as the table has keys, never a pause of its own.
constexpr std::size_t kSweepPerCall = 4;
}  // namespace

double ZServerRateLimit::_refilled(const Bucket& b, std::int64_t now) const {
    // Time running backwards adds nothing. Example: rate 2, burst 10, 3 tokens, 1.5 s later: 3 +
    // 1.5 * 2 = 6.
    const double gained = static_cast<double>(std::max<std::int64_t>(0, now - b.last)) * _rate / 1e6;
    return std::min(_burst, b.tokens + gained);
}

double ZServerRateLimit::available(const std::string& key, std::int64_t now) const {
    if (unlimited()) return _burst > 0 ? _burst : 1e18;
    auto it = _buckets.find(key);
    if (it != _buckets.end()) return _refilled(it->second, now);
    // An unknown key is worth a fresh bucket while there is room, and so is the overflow bucket
    // before its first use, which its -1 tokens mark.
    if (_buckets.size() < _maxKeys || _overflow.tokens < 0) return _burst;
    return _refilled(_overflow, now);
}

bool ZServerRateLimit::_takeFrom(Bucket& b, std::int64_t now, double cost) {
    const double tokens = _refilled(b, now);
    // Refused while empty: the time it waited still counts.
    b = Bucket{tokens < cost ? tokens : tokens - cost, now};
    return tokens >= cost;
}

bool ZServerRateLimit::take(const std::string& key, std::int64_t now, double cost) {
    if (unlimited()) return true;
    _sweepSome(now);
    auto it = _buckets.find(key);
    if (it != _buckets.end()) return _takeFrom(it->second, now, cost);
    if (_buckets.size() >= _maxKeys) {
        if (_overflow.tokens < 0) _overflow = Bucket{_burst, now};
        return _takeFrom(_overflow, now, cost);
    }
    // A new key starts full, so it gets a bucket only when the burst covers the cost; otherwise
    // nothing is stored.
    if (_burst < cost) return false;
    _buckets.emplace(key, Bucket{_burst - cost, now});
    return true;
}

void ZServerRateLimit::_sweepSome(std::int64_t now) {
    if (_buckets.empty()) return;
    const std::size_t count = _buckets.bucket_count();
    std::vector<std::string> full;
    for (std::size_t n = 0; n < kSweepPerCall; ++n) {
        // The modulo keeps the cursor within the current bucket count, which a rehash can change.
        const std::size_t b = _sweepCursor++ % count;
        for (auto it = _buckets.begin(b); it != _buckets.end(b); ++it)
            if (_refilled(it->second, now) >= _burst) full.push_back(it->first);
    }
    if (_sweepCursor >= count) _sweepCursor = 0;
    // A full bucket gives its key what a new one would, so dropping it changes no answer; keys are
    // collected first so no erase happens while a bucket is walked.
    for (const std::string& key : full) _buckets.erase(key);
}
