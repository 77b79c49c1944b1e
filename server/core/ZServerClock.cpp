/*
 * Keeps one process-wide pair of clock functions behind a mutex. unixSeconds reads the wall
 * function once, at its first call after start or after drive, and then advances that reading by
 * steady time. notBefore lifts that anchor, and drive swaps the functions and drops the anchor so
 * the next date re-reads the wall.
 */
#include "ZServerClock.h"

#include <time.h>

#include <mutex>

namespace {

std::int64_t systemWall() { return static_cast<std::int64_t>(::time(nullptr)); }

std::int64_t systemSteady() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds and nanoseconds combine into microseconds: 3 s and 2500 ns give 3000002.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Clocks {
    std::mutex mutex;
    std::function<std::int64_t()> wall = systemWall;
    std::function<std::int64_t()> steady = systemSteady;
    bool anchored = false;
    std::int64_t anchorWall = 0;
    std::int64_t anchorSteady = 0;
};

Clocks& clocks() {
    static Clocks c;
    return c;
}

// The date now; the caller holds the mutex.
std::int64_t datedNow(Clocks& c) {
    const std::int64_t steady = c.steady();
    if (!c.anchored) {
        c.anchored = true;
        c.anchorWall = c.wall();
        c.anchorSteady = steady;
    }
    // The steady clock never goes back; the date never goes below its anchor.
    const std::int64_t elapsed = steady > c.anchorSteady ? steady - c.anchorSteady : 0;
    // Only whole seconds count, so 1.9 s of steady time since the anchor adds 1.
    return c.anchorWall + elapsed / 1000000;
}

}  // namespace

namespace ZServerClock {

std::int64_t steadyMicros() {
    Clocks& c = clocks();
    std::lock_guard<std::mutex> guard(c.mutex);
    return c.steady();
}

std::int64_t unixSeconds() {
    Clocks& c = clocks();
    std::lock_guard<std::mutex> guard(c.mutex);
    return datedNow(c);
}

void notBefore(std::int64_t seconds) {
    Clocks& c = clocks();
    std::lock_guard<std::mutex> guard(c.mutex);
    const std::int64_t now = datedNow(c);
    // Shifts the anchor rather than one reading, so later dates keep moving forward from the
    // raised value.
    if (now < seconds) c.anchorWall += seconds - now;
}

void drive(std::function<std::int64_t()> wallSeconds, std::function<std::int64_t()> steady) {
    Clocks& c = clocks();
    std::lock_guard<std::mutex> guard(c.mutex);
    c.wall = wallSeconds ? std::move(wallSeconds) : systemWall;
    c.steady = steady ? std::move(steady) : systemSteady;
    // Cleared so the next date takes a fresh anchor from the new wall function.
    c.anchored = false;
}

}  // namespace ZServerClock
