// Budgets that keep one user or one address from taking what everyone
// shares: a token bucket per key, refilled with the time the caller gives.
//
// Threading: the loop's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

// A token bucket per key: `rate` tokens a second, at most `burst` saved up.
// A key whose bucket has filled up again is forgotten, so only keys in use
// cost memory; each call sweeps only a few buckets, never the whole table.
// Where keys may come from forged sources the table holds at most maxKeys
// buckets, and a key that finds it full is not free: every such key draws on
// one shared bucket of the same rate and burst until room comes. Tables
// keyed by signed-in users leave it unbounded.
class ZServerRateLimit {
public:
    static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

    // A rate of 0 lets everything through.
    ZServerRateLimit(double rate, double burst, std::size_t maxKeys = kUnbounded)
        : _rate(rate), _burst(burst), _maxKeys(maxKeys > 0 ? maxKeys : 1) {}

    // The tokens the key has now.
    double available(const std::string& key, std::int64_t now) const;
    // Takes cost tokens when the key has them; false (and nothing taken)
    // otherwise.
    bool take(const std::string& key, std::int64_t now, double cost = 1.0);
    bool unlimited() const { return _rate <= 0; }
    std::size_t size() const { return _buckets.size(); }
    std::size_t maxKeys() const { return _maxKeys; }

private:
    struct Bucket {
        double tokens = 0;
        std::int64_t last = 0;
    };
    double _refilled(const Bucket& b, std::int64_t now) const;
    bool _takeFrom(Bucket& b, std::int64_t now, double cost);
    // Forgets the full buckets among the next few hash buckets of the table.
    void _sweepSome(std::int64_t now);

    double _rate;
    double _burst;
    std::size_t _maxKeys;
    std::size_t _sweepCursor = 0;
    std::unordered_map<std::string, Bucket> _buckets;
    // What the keys that found the table full share.
    Bucket _overflow{-1, 0};
};
