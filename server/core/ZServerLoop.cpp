/*
 * Runs a single-threaded epoll loop in which each watched descriptor carries its handler pointer,
 * and an eventfd registered with a null pointer wakes the wait for posted calls and stop requests.
 * Each turn of run() waits until the earliest timer is due and dispatches the fetched events,
 * skipping handlers unwatched during the batch. It then runs the calls posted from other threads,
 * the due timers and the later() calls, in that order. Timers live in two maps that cancel() and
 * _runTimers() keep in step: id to due time and callback, and due time to id for ordering.
 */
#include "ZServerLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ZPortable_Text.h"
#include "ZUtil.h"

ZServerLoop::ZServerLoop() {
    _epoll = epoll_create1(EPOLL_CLOEXEC);
    _wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // On failure a descriptor stays at -1, which valid() reports and run() refuses.
    if (_epoll < 0 || _wake < 0) {
        ZLOG(L"ERROR Cannot create the event loop (" << ZFromUTF8(std::strerror(errno)) << L").");
        return;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    // A null pointer marks the wake descriptor; run() tells it apart from every handler by this
    // alone.
    e.data.ptr = nullptr;
    epoll_ctl(_epoll, EPOLL_CTL_ADD, _wake, &e);
}

ZServerLoop::~ZServerLoop() {
    _later.clear();
    _posted.clear();
    if (_wake >= 0) close(_wake);
    if (_epoll >= 0) close(_epoll);
}

std::int64_t ZServerLoop::now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 3 s and 250000 ns give 3000250 microseconds; nanoseconds below a microsecond are
    // dropped.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool ZServerLoop::watch(int fd, IZServerHandler* handler, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = handler;
    if (epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
        ZLOG(L"WARNING Cannot watch descriptor " << fd << L" (" << ZFromUTF8(std::strerror(errno)) << L"), ignoring.");
        return false;
    }
    // A handler unwatched earlier in this batch and then watched again is dispatched again instead
    // of being skipped as gone.
    _gone.erase(handler);
    return true;
}

void ZServerLoop::change(int fd, IZServerHandler* handler, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = handler;
    epoll_ctl(_epoll, EPOLL_CTL_MOD, fd, &e);
}

void ZServerLoop::unwatch(int fd, IZServerHandler* handler) {
    epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, nullptr);
    // Events for this handler already fetched in the current batch are skipped by run(), even
    // after it is deleted; the set is cleared at the next turn.
    _gone.insert(handler);
}

ZServerLoop::TimerId ZServerLoop::after(std::int64_t delay, std::function<void()> fn) {
    const TimerId id = _nextTimer++;
    // A negative delay counts as 0, so the timer runs at the next turn.
    const std::int64_t due = now() + (delay > 0 ? delay : 0);
    _timerOrder.emplace(due, id);
    _timers.emplace(id, std::make_pair(due, std::move(fn)));
    return id;
}

void ZServerLoop::cancel(TimerId id) {
    auto it = _timers.find(id);
    if (it == _timers.end()) return;
    // The order entry is found by the due time kept with the timer, then by id among timers due at
    // the same instant.
    auto range = _timerOrder.equal_range(it->second.first);
    for (auto o = range.first; o != range.second; ++o) {
        if (o->second == id) {
            _timerOrder.erase(o);
            break;
        }
    }
    _timers.erase(it);
}

void ZServerLoop::later(std::function<void()> fn) { _later.push_back(std::move(fn)); }

void ZServerLoop::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> guard(_postMutex);
        // The mutex covers only the queue; the eventfd write that follows makes epoll_wait return
        // so the call runs on the loop's thread.
        _posted.push_back(std::move(fn));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(_wake, &one, sizeof(one));
}

void ZServerLoop::requestStop() {
    _stop.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(_wake, &one, sizeof(one));
}

bool ZServerLoop::stopWhenReadable(int fd) {
    _stopWatch = std::make_unique<StopWatch>(*this, fd);
    return watch(fd, _stopWatch.get(), EPOLLIN);
}

void ZServerLoop::StopWatch::onEvents(std::uint32_t) {
    std::uint64_t count = 0;
    // Reading resets the eventfd counter; otherwise the descriptor stays readable and the event
    // repeats every turn.
    [[maybe_unused]] ssize_t r = read(_fd, &count, sizeof(count));
    _loop.requestStop();
}

void ZServerLoop::_runTimers() {
    const std::int64_t t = now();
    // The front is read again each pass, so a timer cancelled by an earlier callback is no longer
    // seen.
    while (!_timerOrder.empty() && _timerOrder.begin()->first <= t) {
        const TimerId id = _timerOrder.begin()->second;
        _timerOrder.erase(_timerOrder.begin());
        auto it = _timers.find(id);
        if (it == _timers.end()) continue;
        // The callback is moved out and its records erased before the call, so it may cancel its
        // own id (a no-op) or schedule new timers.
        std::function<void()> fn = std::move(it->second.second);
        _timers.erase(it);
        fn();
    }
}

void ZServerLoop::_runLater() {
    // Calls queued by a later() callback run in this same pass, in a fresh batch, until none
    // remain.
    while (!_later.empty()) {
        std::vector<std::function<void()>> batch;
        batch.swap(_later);
        for (auto& fn : batch) fn();
    }
}

bool ZServerLoop::run() {
    if (!valid()) return false;
    constexpr int kBatch = 128;
    epoll_event events[kBatch];
    while (!_stop.load()) {
        int timeoutMs = -1;
        if (!_timerOrder.empty()) {
            // Example: a timer due in 1500 microseconds gives (1500 + 999) / 1000 = 2 ms, so the
            // wait rounds up rather than returning before the timer is due.
            const std::int64_t wait = _timerOrder.begin()->first - now();
            timeoutMs = wait <= 0 ? 0 : static_cast<int>((wait + 999) / 1000);
        }
        const int n = epoll_wait(_epoll, events, kBatch, timeoutMs);
        // An interrupted wait leaves n negative, so nothing is dispatched and the turn goes on to
        // posted calls and timers.
        if (n < 0 && errno != EINTR) {
            ZLOG(L"ERROR The event loop failed (" << ZFromUTF8(std::strerror(errno)) << L"), stopping.");
            return false;
        }
        _gone.clear();
        _handshakeSteps = 0;
        for (int i = 0; i < n; ++i) {
            auto* handler = static_cast<IZServerHandler*>(events[i].data.ptr);
            if (!handler) {
                std::uint64_t count = 0;
                // One read resets the counter however many post() or requestStop() calls wrote to
                // it.
                [[maybe_unused]] ssize_t r = read(_wake, &count, sizeof(count));
                continue;
            }
            if (_gone.count(handler)) continue;
            handler->onEvents(events[i].events);
        }
        std::vector<std::function<void()>> posted;
        {
            std::lock_guard<std::mutex> guard(_postMutex);
            // The queue is taken whole under the lock and run outside it, so a posted call may
            // post again; that call runs next turn.
            posted.swap(_posted);
        }
        for (auto& fn : posted) fn();
        _runTimers();
        _runLater();
    }
    return true;
}
