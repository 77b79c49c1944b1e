// Colour conversion of a 640 x 480 camera frame: RGB to planar YUV 4:2:0 and
// back, and RGB to grey, against copying the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "ZBenchPrograms.h"
#include "ZImage.h"

namespace {

// Every benchmark here uses one frame size, so an RGB24 source is 640 * 480 * 3 = 921600 bytes.
constexpr int kW = 640, kH = 480;

// The fixed seed gives each benchmark and each run the same noise bytes. It fills every channel
// byte of the frame.
std::string rgbFrame() {
    std::string s(static_cast<std::size_t>(kW) * kH * 3, '\0');
    std::mt19937 rng(3);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The pointer stays valid only while the string lives and is not resized.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// This is the baseline that the ratios below divide by. It moves the same 921600 bytes that the
// conversions read.
void BM_CopyFrameBytes(benchmark::State& state) {
    const std::string src = rgbFrame();
    std::string dst(src.size(), '\0');
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        // Handing the destination to DoNotOptimize keeps the copy from being dropped as a dead
        // store.
        benchmark::DoNotOptimize(dst.data());
    }
}

// The three planes live outside the loop, so each pass writes into the same strings. Only the Y
// plane is handed to DoNotOptimize.
void BM_RGBToIYUY(benchmark::State& state) {
    const std::string src = rgbFrame();
    std::string y, u, v;
    for (auto _ : state) {
        ZImageConvertToIYUY(ZImageFormat{ZIT_RGB24, kW, kH}, U(src), y, u, v);
        benchmark::DoNotOptimize(y.data());
    }
}

void BM_IYUYToRGB(benchmark::State& state) {
    const std::string src = rgbFrame();
    std::string y, u, v, out;
    // The forward conversion runs once, before timing, so the loop measures only the way back from
    // planes to RGB.
    ZImageConvertToIYUY(ZImageFormat{ZIT_RGB24, kW, kH}, U(src), y, u, v);
    for (auto _ : state) {
        ZImageConvertFromIYUY(ZImageFormat{ZIT_IYUY, kW, kH}, U(y), U(u), U(v), ZImageFormat{ZIT_RGB24, kW, kH}, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_RGBToGray(benchmark::State& state) {
    const std::string src = rgbFrame();
    std::string out;
    for (auto _ : state) {
        // This is a whole-frame conversion with no rectangle, unlike the BGRA case below.
        ZImageConvert(ZImageFormat{ZIT_RGB24, kW, kH}, U(src), ZIT_GRAY8, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_BGRAToGray4(benchmark::State& state) {
    std::string src;
    // Each pixel is four bytes, giving 307200 pixels * 4 = 1228800 bytes. The frame is built
    // before timing.
    for (int i = 0; i < kW * kH; ++i) src += std::string{static_cast<char>(i), static_cast<char>(i >> 3), 9, 0};
    std::string out;
    for (auto _ : state) {
        // No ratio below refers to this benchmark, so it is reported on its own.
        ZImageConvert(ZImageFormat{ZIT_BGRA32, kW, kH}, U(src), ZRect{0, 0, kW, kH}, ZIT_GRAY4, out);
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

BENCHMARK(BM_CopyFrameBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RGBToIYUY)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IYUYToRGB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RGBToGray)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BGRAToGray4)->Unit(benchmark::kMicrosecond);
// The figures against their references of the same run.
ZAN_BENCH_RATIO("RGB to YUV 4:2:0 vs copy", "BM_RGBToIYUY", "BM_CopyFrameBytes");
// Each ratio names two benchmarks by their registered names, so a renamed function must be renamed
// here as well.
ZAN_BENCH_RATIO("YUV 4:2:0 to RGB vs copy", "BM_IYUYToRGB", "BM_CopyFrameBytes");
ZAN_BENCH_RATIO("RGB to grey vs copy", "BM_RGBToGray", "BM_CopyFrameBytes");

// This supplies main for the registrations above.
ZAN_BENCH_MAIN();
