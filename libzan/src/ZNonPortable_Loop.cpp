// The UI thread's loop: one poll over an eventfd-backed queue of posted
// records, the registered descriptors and the next deadline (timers and the
// 100 ms tick). Works without any X display.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <vector>

#include "ZNonPortable_Base.h"
#include "ZNonPortable_Loop.h"
#include "ZPortable.h"
#include "ZUtil.h"

namespace {

// Microseconds on the _ZLoopClock scale, so one tick every 100000 µs.
constexpr std::int64_t kTickPeriod = 100000;

// call runs a function, notify goes to _ZNotifyDeliver, and quit ends ZWinUpdate.
enum class ZLoopKind { call, notify, quit };

// One posted item, of which only the fields its kind uses are filled: call and context for call;
// handle, code and sent for notify; and for quit, code, where nonzero means restart.
struct ZLoopRecord {
    ZLoopKind kind;
    void (*call)(void*);
    void* context;
    ZNotifyHandle* handle;
    int code;
    std::int64_t sent;
};

// One watched descriptor; _ZLoopAddSource replaces an entry with the same fd, so each fd appears
// at most once.
struct ZLoopSource {
    int fd;
    void (*onReadable)(void*);
    void* context;
};

// Compared as a pair, so one function may be registered with several contexts, and a removal takes
// out every equal pair.
struct ZLoopHook {
    void (*fn)(void*);
    void* context;
    bool operator==(const ZLoopHook& o) const { return fn == o.fn && context == o.context; }
};

// The queue is shared with every posting thread; its mutex is a leaf lock.
std::mutex g_queueMutex;
// Filled by post under g_queueMutex and taken whole by dispatchPosted.
std::deque<ZLoopRecord> g_queue;
// The eventfd written once per post; it is -1 while the loop is closed, and post then refuses.
// Guarded by g_queueMutex.
int g_wakeFd = -1;
// Atomic so _ZLoopIsOpen can read it without the mutex. It is true only when the eventfd was made.
std::atomic<bool> g_open{false};
// A copy of the wake descriptor for signal handlers, which cannot take the mutex. _ZLoopClose sets
// it to -1 before it waits for g_signalWriters.
std::atomic<int> g_wakeFdForSignal{-1};
// Set by a handler and cleared by ZWinUpdate's exchange. While it is set, pollTimeout returns 0.
std::atomic<bool> g_terminateRequested{false};
// Signal handlers between reading the wake descriptor and writing to it: the
// descriptor is closed only when none is, so its number cannot name another
// file by the time one writes.
std::atomic<int> g_signalWriters{0};
// logTerminate picks the SIGINT line for SIGINT and the SIGTERM line for any other value.
std::atomic<int> g_terminateSignal{0};

// UI thread only.
std::vector<ZLoopSource> g_sources;
// Run before every poll.
std::vector<ZLoopHook> g_prepares;
// Run at most once per kTickPeriod by runTicks.
std::vector<ZLoopHook> g_ticks;
// Told of suspend, resume and hotkeys.
std::vector<IZSystemListener*> ZWin_systemListenerList;
// Absolute deadline of the next tick, in _ZLoopClock microseconds.
std::int64_t g_nextTick = 0;
// When set, a stop signal calls it instead of posting quit(0).
void (*g_stopHandler)(void*) = nullptr;
void* g_stopContext = nullptr;

// Push and write happen under one lock, so the write never reaches a descriptor _ZLoopClose has
// closed. Returns false and drops the record when the loop is not open.
bool post(const ZLoopRecord& record) {
    std::lock_guard<std::mutex> guard(g_queueMutex);
    if (g_wakeFd < 0) return false;
    g_queue.push_back(record);
    const std::uint64_t one = 1;
    ssize_t ignored = write(g_wakeFd, &one, sizeof one);
    (void)ignored;
    return true;
}

// Locks so a posting thread's push is seen whole.
bool queueEmpty() {
    std::lock_guard<std::mutex> guard(g_queueMutex);
    return g_queue.empty();
}

// The eventfd is non-blocking, and a read returns the whole counter and resets it. The loop ends
// at the first read that fails once the counter is empty.
void drainWake() {
    std::uint64_t count;
    while (read(g_wakeFd, &count, sizeof count) == sizeof count) {
    }
}

// Called only from ZWinUpdate, after the flag was exchanged.
void logTerminate() {
    // The signal handler only raised a flag; its line is written here, on a
    // thread where logging is safe, under the handler's name.
    std::wstring line = ZLogPrefix(__FILE__, __LINE__, "_ZPOnSignal");
    line << (g_terminateSignal.load() == SIGINT ? L"WARNING System signalled SIGINT\n"
                                                : L"WARNING System signalled SIGTERM\n");
    ZLog(line);
}

// Runs the records posted so far; true when the quit message was among them.
bool dispatchPosted(bool* restart) {
    // A wake by a timer finds nothing posted: no batch (a deque allocates).
    if (queueEmpty()) return false;
    // The swap takes the queue in one step and frees the lock while records run. Records posted by
    // them go to the next pass.
    std::deque<ZLoopRecord> batch;
    {
        std::lock_guard<std::mutex> guard(g_queueMutex);
        batch.swap(g_queue);
    }
    while (!batch.empty()) {
        // Copied before pop_front, which would free the front element.
        const ZLoopRecord record = batch.front();
        batch.pop_front();
        // The rest of the batch is put back ahead of anything posted meanwhile, which keeps the
        // order. Batch [A, quit, B] where A posted C leaves the queue [B, C].
        if (record.kind == ZLoopKind::quit) {
            // Later records wait for the next loop, as behind a quit message.
            std::lock_guard<std::mutex> guard(g_queueMutex);
            g_queue.insert(g_queue.begin(), batch.begin(), batch.end());
            *restart = record.code != 0;
            return true;
        }
        // While crashing, records are dropped, not kept.
        if (ZDebugIsCrashing()) continue;
        if (record.kind == ZLoopKind::notify)
            _ZNotifyDeliver(record.handle, record.code, record.sent);
        else
            record.call(record.context);
    }
    return false;
}

// When the loop fell more than a period behind, it realigns instead of running catch-up ticks.
// With g_nextTick 1000000 and now 1350000, it becomes 1100000, which is still ≤ now, so the
// aligned deadline 1500000 is used and ticks run once.
void runTicks(std::int64_t now) {
    if (now < g_nextTick) return;
    g_nextTick += kTickPeriod;
    if (g_nextTick <= now) g_nextTick = _ZLoopAlignedDeadline(now, kTickPeriod);
    if (ZDebugIsCrashing()) return;
    // The copy lets a tick add or remove hooks; the ZCONTAINS check skips one removed earlier in
    // this pass.
    const std::vector<ZLoopHook> ticks = g_ticks;
    for (const ZLoopHook& tick : ticks)
        if (ZCONTAINS(g_ticks, tick)) tick.fn(tick.context);
}

// Returns 0 while records or a stop request wait, so poll does not sleep. Otherwise it rounds up
// to whole ms, so poll does not wake just before the deadline: 1500 µs left gives 2 ms.
int pollTimeout(std::int64_t now) {
    if (!queueEmpty() || g_terminateRequested.load()) return 0;
    const std::int64_t deadline = std::min(g_nextTick, _ZTimerNextDue());
    if (deadline <= now) return 0;
    const std::int64_t ms = (deadline - now + 999) / 1000;
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

}  // namespace

// A monotonic clock, so wall-clock changes do not move deadlines.
std::int64_t _ZLoopClock() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

// The first multiple of period at or after now + period. For now 1350000 and period 100000:
// earliest is 1450000, rest is 50000, giving 1500000.
std::int64_t _ZLoopAlignedDeadline(std::int64_t now, std::int64_t period) {
    const std::int64_t earliest = now + period;
    const std::int64_t rest = earliest % period;
    return rest == 0 ? earliest : earliest + (period - rest);
}

bool _ZLoopIsOpen() { return g_open.load(); }

// Does nothing while already open. When eventfd fails, g_wakeFd stays -1 and g_open false, so a
// later call tries again.
void _ZLoopOpen() {
    std::lock_guard<std::mutex> guard(g_queueMutex);
    if (g_wakeFd >= 0) return;
    g_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_wakeFdForSignal.store(g_wakeFd);
    g_queue.clear();
    g_terminateRequested.store(false);
    g_nextTick = _ZLoopAlignedDeadline(_ZLoopClock(), kTickPeriod);
    g_open.store(g_wakeFd >= 0);
}

// Holding the mutex blocks post. Signal handlers that already loaded the old descriptor are waited
// out before close. Queued records are dropped unrun.
void _ZLoopClose() {
    std::lock_guard<std::mutex> guard(g_queueMutex);
    g_open.store(false);
    g_wakeFdForSignal.store(-1);
    while (g_signalWriters.load() != 0) sched_yield();
    if (g_wakeFd >= 0) close(g_wakeFd);
    g_wakeFd = -1;
    g_queue.clear();
}

// False when the loop is not open.
bool _ZLoopPost(void (*call)(void* context), void* context) {
    ZPRECONDITION(call);
    return post(ZLoopRecord{ZLoopKind::call, call, context, nullptr, 0, 0});
}

// False when the loop is not open; the record is then dropped.
bool _ZLoopPostNotify(ZNotifyHandle* handle, int code, std::int64_t sentTime) {
    return post(ZLoopRecord{ZLoopKind::notify, nullptr, nullptr, handle, code, sentTime});
}

// Callable from a signal handler: it touches only atomics and write. The writer count rises before
// the descriptor is loaded, so _ZLoopClose either sees this writer or this handler sees -1.
void _ZLoopRequestTerminate(int sig) {
    g_terminateSignal.store(sig);
    g_terminateRequested.store(true);
    g_signalWriters.fetch_add(1);
    const int fd = g_wakeFdForSignal.load();
    if (fd >= 0) {
        const std::uint64_t one = 1;
        ssize_t ignored = write(fd, &one, sizeof one);
        (void)ignored;
    }
    g_signalWriters.fetch_sub(1);
}

// A nonzero restart makes ZWinUpdate report *restart true.
void ZWinPostQuit(int restart) { post(ZLoopRecord{ZLoopKind::quit, nullptr, nullptr, nullptr, restart, 0}); }

// An fd already watched gets the new callback and context.
void _ZLoopAddSource(int fd, void (*onReadable)(void* context), void* context) {
    ZPRECONDITION(fd >= 0 && onReadable);
    for (ZLoopSource& source : g_sources)
        if (source.fd == fd) {
            source.onReadable = onReadable;
            source.context = context;
            return;
        }
    g_sources.push_back(ZLoopSource{fd, onReadable, context});
}

// May be called from a source's callback: ZWinUpdate iterates its own copy and checks g_sources
// before each call.
void _ZLoopRemoveSource(int fd) {
    g_sources.erase(std::remove_if(g_sources.begin(), g_sources.end(),
                                   [fd](const ZLoopSource& s) { return s.fd == fd; }),
                    g_sources.end());
}

// Duplicates are kept; removal takes every equal pair.
void _ZLoopAddPrepare(void (*prepare)(void* context), void* context) {
    g_prepares.push_back(ZLoopHook{prepare, context});
}

void _ZLoopRemovePrepare(void (*prepare)(void* context), void* context) {
    const ZLoopHook hook{prepare, context};
    g_prepares.erase(std::remove(g_prepares.begin(), g_prepares.end(), hook), g_prepares.end());
}

void _ZLoopAddTick(void (*onTick)(void* context), void* context) { g_ticks.push_back(ZLoopHook{onTick, context}); }

void _ZLoopRemoveTick(void (*onTick)(void* context), void* context) {
    const ZLoopHook hook{onTick, context};
    g_ticks.erase(std::remove(g_ticks.begin(), g_ticks.end(), hook), g_ticks.end());
}

// Each pass runs the prepares, polls, drains the wake, handles a stop request, runs posted
// records, then ready sources, ticks and due timers. It returns only on a quit record or when the
// loop is not open, in both cases false.
bool ZWinUpdate(bool* restart) {
    ZTRACE();
    ZPRECONDITION(restart);
    *restart = false;
    if (!_ZLoopIsOpen()) {
        ZWARNASSERT_T(false, "ZWin_invisibleHWND");
        return false;
    }
    // Kept across passes to reuse their storage. fds[0] is the wake descriptor, and fds[i] matches
    // polled[i - 1].
    std::vector<pollfd> fds;
    std::vector<ZLoopSource> polled;
    for (;;) {
        const std::vector<ZLoopHook> prepares = g_prepares;
        for (const ZLoopHook& prepare : prepares)
            if (ZCONTAINS(g_prepares, prepare)) prepare.fn(prepare.context);

        // A snapshot keeps indices matched even when callbacks change g_sources.
        polled = g_sources;
        fds.assign(1, pollfd{g_wakeFd, POLLIN, 0});
        for (const ZLoopSource& source : polled) fds.push_back(pollfd{source.fd, POLLIN, 0});
        const int ready = poll(fds.data(), fds.size(), pollTimeout(_ZLoopClock()));
        // EINTR comes with a signal, such as a stop request. When ready < 0, no revents are read.
        if (ready < 0 && errno != EINTR) {
            ZLOG(L"WARNING poll failed (" << std::strerror(errno) << L"), ignoring.");
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) drainWake();
        // The exchange handles each request once; a signal arriving meanwhile sets the flag again
        // for the next pass.
        if (g_terminateRequested.exchange(false)) {
            logTerminate();
            if (g_stopHandler)
                g_stopHandler(g_stopContext);
            else
                ZWinPostQuit(0);
        }
        // On quit, the sources, ticks and timers of this pass are skipped.
        if (dispatchPosted(restart)) return false;
        for (std::size_t i = 1; ready > 0 && i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            const ZLoopSource& source = polled[i - 1];
            if (fds[i].revents & POLLNVAL) {
                // Closed without being removed: it would wake the loop for ever.
                ZLOG(L"WARNING Descriptor " << source.fd << L" was closed while watched, ignoring it.");
                _ZLoopRemoveSource(source.fd);
                continue;
            }
            // An earlier callback in this pass may have removed or replaced this source, so all
            // three fields must still match.
            const bool stillRegistered =
                std::any_of(g_sources.begin(), g_sources.end(), [&](const ZLoopSource& s) {
                    return s.fd == source.fd && s.onReadable == source.onReadable && s.context == source.context;
                });
            if (stillRegistered && !ZDebugIsCrashing()) source.onReadable(source.context);
        }
        // The time is read after the callbacks, so ticks and timers see the time after that work.
        const std::int64_t now = _ZLoopClock();
        runTicks(now);
        _ZTimerRunDue(now);
    }
}

// A null handler brings back posting quit(0).
void ZSystemSetStopHandler(void (*handler)(void* context), void* context) {
    g_stopHandler = handler;
    g_stopContext = context;
}

// A duplicate only warns and is still added.
void ZSystemRegisterListener(IZSystemListener* listener) {
    ZWARNASSERT(!ZCONTAINS( ZWin_systemListenerList, listener ));
    ZWin_systemListenerList.push_back(listener);
    // Power events come from watching the clocks on the tick, also when no
    // window is open.
    _ZPowerWatch();
}

void ZSystemResignListener(IZSystemListener* listener) {
    ZWARNASSERT(ZCONTAINS( ZWin_systemListenerList, listener ));
    ZWin_systemListenerList.erase(
        std::remove(ZWin_systemListenerList.begin(), ZWin_systemListenerList.end(), listener),
        ZWin_systemListenerList.end());
}

void _ZSystemSignalSuspend() {
    if (ZDebugIsCrashing()) return;
    ZLOGC('w', L"PBT_APMSUSPEND");
    // The copy lets listeners register or resign during the call.
    const auto listeners = ZWin_systemListenerList;
    for (IZSystemListener* listener : listeners) listener->onSuspend();
}

void _ZSystemSignalResume() {
    if (ZDebugIsCrashing()) return;
    ZLOGC('w', L"PBT_APMRESUMESUSPEND");
    const auto listeners = ZWin_systemListenerList;
    for (IZSystemListener* listener : listeners) listener->onResume();
}

// down chooses onHotkeyDown, otherwise onHotkeyUp.
void _ZSystemSignalHotkey(ZHotkey* hotkey, const std::wstring& name, bool down) {
    if (ZDebugIsCrashing()) return;
    const auto listeners = ZWin_systemListenerList;
    for (IZSystemListener* listener : listeners) {
        if (down)
            listener->onHotkeyDown(hotkey, name);
        else
            listener->onHotkeyUp(hotkey, name);
    }
}
