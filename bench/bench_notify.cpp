// What a store change costs the thread that makes it (enqueue plus one
// notification per watcher), and how fast the UI loop delivers them.
#include <benchmark/benchmark.h>

#include "ZBenchPrograms.h"
#include "ZInstance.h"
#include "ZNonPortable.h"
#include "ZUtil.h"

namespace {

// A listener that only counts the notifications delivered to it.
class ZCounting : public IZNotifyListener {
public:
    long long seen = 0;
    void onNotification(int, std::int64_t) override { ++seen; }
};

void drain() {
    // The quit is posted first, so ZWinUpdate delivers what is already queued and then returns;
    // the restart flag is ignored.
    ZWinPostQuit(0);
    bool restart;
    ZWinUpdate(&restart);
}

void BM_ZNotifyPostAndDeliver(benchmark::State& state) {
    // Each benchmark initialises and tears down the platform layer itself.
    ZInitializeNonPortable(nullptr);
    ZCounting listener;
    ZNotifyHandle* handle = ZNotifyOpen(&listener);
    for (auto _ : state) {
        // 1000 notifications with values 0 to 999 per iteration, all delivered by drain, hence
        // items processed = iterations * 1000.
        for (int i = 0; i < 1000; ++i) ZNotify(handle, i);
        drain();
    }
    ZNotifyClose(handle);
    ZUninitializeNonPortable();
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ZNotifyPostAndDeliver);

void BM_ZInstanceEnqueueWithOneWatcher(benchmark::State& state) {
    ZInitializeNonPortable(nullptr);
    ZCounting listener;
    ZNotifyHandle* handle = ZNotifyOpen(&listener);
    {
        // The settings path lies in a directory that does not exist.
        ZInstance store(L"/nonexistent/zan-bench-settings.ini");
        // The one watcher: each enqueue on this key notifies the handle.
        store.watch(L"ZClient_commandQueue", handle, 1);
        std::string out;
        const std::string message(200, 'm');
        for (auto _ : state) {
            for (int i = 0; i < 1000; ++i) store.enqueue(L"ZClient_commandQueue", message);
            // Every message is dequeued again, so the queue does not grow from one iteration to
            // the next.
            for (int i = 0; i < 1000; ++i) store.dequeue(L"ZClient_commandQueue", out);
            drain();
        }
        // Unwatched while the store still exists; the handle is closed only after the store's
        // scope ends.
        store.unwatch(L"ZClient_commandQueue", handle, 1);
    }
    ZNotifyClose(handle);
    ZUninitializeNonPortable();
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ZInstanceEnqueueWithOneWatcher);

}  // namespace

ZAN_BENCH_MAIN();
