// One charge of a new key into an hourly quota table (ZServerQuota) that is
// full of live keys, as when strangers invent an address or a "From" per
// request: 100,000 live keys (the table's default size) against 100 in the
// same run. The ratio is the cost of the table's size; close to 1 means a
// charge does not grow with the keys held (what is left is the cache's: about
// 3). A table that scanned its keys to make room took about ten thousand
// times longer at 100,000.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "ZBenchPrograms.h"
#include "ZServerQuota.h"

namespace {

// The quick run (ZAN_BENCH_QUICK) fills a smaller table.
const int kMany = benchprograms::quick() ? 1000 : 100000;
constexpr int kFew = 100;
constexpr std::int64_t kHour = 3600LL * 1000000;

void BM_QuotaChargeNewKeyIntoFullTable(benchmark::State& state) {
    const int live = static_cast<int>(state.range(0));
    // A limit no charge reaches: every key stays live for the hour, and the
    // table holds exactly `live` keys, so each new one makes room.
    ZServerQuota quota(1LL << 40, kHour, static_cast<std::size_t>(live));
    std::int64_t now = 0;
    std::uint64_t next = 0;
    for (int i = 0; i < live; ++i) quota.take(std::to_string(next++), 4096, ++now);
    for (auto _ : state) {
        // Short keys, as addresses are: the text costs no allocation of its own.
        const bool taken = quota.take(std::to_string(next++), 4096, ++now);
        benchmark::DoNotOptimize(taken);
    }
    if (quota.size() != static_cast<std::size_t>(live))
        state.SkipWithError("the table did not stay at its size");
}
BENCHMARK(BM_QuotaChargeNewKeyIntoFullTable)->Arg(kFew)->Arg(kMany);

ZAN_BENCH_RATIO("quota_new_key_" + std::to_string(kMany) + "_vs_" + std::to_string(kFew) + "_live",
                "BM_QuotaChargeNewKeyIntoFullTable/" + std::to_string(kMany),
                "BM_QuotaChargeNewKeyIntoFullTable/" + std::to_string(kFew));

}  // namespace

ZAN_BENCH_MAIN()
