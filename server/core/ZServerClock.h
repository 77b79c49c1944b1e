// The service's clocks in one place, so tests can drive them. The steady
// clock measures every window and lifetime; the wall clock only dates what
// is stored, and it is read once and then carried forward by the steady
// clock, so a step of the system's clock (a wrong time at boot put right, a
// leap by hand) neither expires every device nor resets a quota window.
// The store holds the reading down to its newest date (notBefore): a start
// with the clock set back would otherwise date everything of that run in
// the past, and the next start with the right time would expire it.
//
// Threading: any thread; drive() only while no other thread reads the clock.
#pragma once

#include <cstdint>
#include <functional>

namespace ZServerClock {

// Microseconds on the steady clock.
std::int64_t steadyMicros();
// Seconds since 1970 for stored dates: the wall clock at the first call,
// advanced by the steady clock since.
std::int64_t unixSeconds();
// Raises the dates, from now on, to at least the given seconds since 1970:
// the newest date already stored, which the service's time never goes below.
void notBefore(std::int64_t seconds);
// Replaces the system's clocks (seconds of the wall clock, microseconds of
// the steady one) and starts the dates again from the wall clock's reading;
// empty functions bring the system's back.
void drive(std::function<std::int64_t()> wallSeconds, std::function<std::int64_t()> steadyMicros);

}  // namespace ZServerClock
