// Elements per second of the blend kernel: the scalar definition and each vector path, on one
// frame's worth of elements (1425 x 12) with flush-to-zero on, as the job runs it.
#include "blend/blend.h"
#include "blend/blend_kernel_impl.h"
#include "blend/geometry.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using blend_fn = void (*)(const std::int16_t*, const std::int16_t*, std::int16_t*, std::size_t,
                          float, float) noexcept;

// Shared timing body for the four benchmarks. Filling the inputs and setting the control register
// happen before the state loop, so only the kernel calls are timed.
void run_kernel(benchmark::State& state, blend_fn fn) {
  // The mode is kept per thread, so it is set here on the thread that runs the loop.
  blend::enable_flush_to_zero();
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::int16_t> a(n), b(n), out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The products wrap modulo 2^16, so the operands cover both signs: i = 12 gives 32995, stored
    // as -32541.
    a[i] = static_cast<std::int16_t>(i * 2749u + 7u);
    b[i] = static_cast<std::int16_t>(i * 6121u + 3u);
  }
  for (auto _ : state) {
    fn(a.data(), b.data(), out.data(), n, 0.7f, 0.3f);
    // Nothing reads out, so these two calls keep the compiler from dropping the kernel's stores.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}

void bm_scalar(benchmark::State& state) { run_kernel(state, blend::blend_scalar); }
void bm_sse2(benchmark::State& state) { run_kernel(state, blend::detail::blend_sse2); }
void bm_avx2(benchmark::State& state) {
  // Returning before the loop keeps AVX2 instructions off a processor that lacks them.
  if (!blend::detail::avx2_supported()) {
    state.SkipWithError("processor without AVX2");
    return;
  }
  run_kernel(state, blend::detail::blend_avx2);
}
void bm_elements(benchmark::State& state) {
  state.SetLabel(blend::blend_path());
  run_kernel(state, blend::blend_elements);
}

}  // namespace

BENCHMARK(bm_scalar)->Arg(blend::geometry::values_per_frame);
BENCHMARK(bm_sse2)->Arg(blend::geometry::values_per_frame);
BENCHMARK(bm_avx2)->Arg(blend::geometry::values_per_frame);
BENCHMARK(bm_elements)->Arg(blend::geometry::values_per_frame);

BENCHMARK_MAIN();
