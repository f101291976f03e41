// Benchmarks of the scattering library: whole tables of the radar bands at
// the default settings (Thurai shapes, sigma = 7 degrees, 10 degC, Turner's
// water, elevation 0), one T-matrix, and the radar variables of one
// interval from a binned table.  The S, C and X tables together must take
// at most 10 s of CPU on one thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "nimbo/scattering/radar.h"
#include "nimbo/scattering/table.h"

namespace {

using namespace nimbo::scattering;

// One band's table; range(0) the frequency in MHz, range(1) the threads.
void BM_table(benchmark::State& state) {
  TableSettings s;
  s.frequency_ghz = static_cast<double>(state.range(0)) / 1000;
  const int threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    ScatteringTable t = compute_table(s, threads);
    benchmark::DoNotOptimize(t.back.data());
  }
  state.SetItemsProcessed(state.iterations() * kTableSize);
}
// MeasureProcessCPUTime: the CPU of every thread, not only the caller's.
BENCHMARK(BM_table)
    ->ArgNames({"MHz", "threads"})
    ->Args({2800, 1})
    ->Args({5600, 1})
    ->Args({9400, 1})
    ->Args({9400, 8})
    ->Args({35000, 8})
    ->Args({94000, 8})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The three bands of the budget in a row, on one thread.
void BM_tables_SCX(benchmark::State& state) {
  for (auto _ : state) {
    for (double f : {2.8, 5.6, 9.4}) {
      TableSettings s;
      s.frequency_ghz = f;
      ScatteringTable t = compute_table(s, 1);
      benchmark::DoNotOptimize(t.back.data());
    }
  }
}
BENCHMARK(BM_tables_SCX)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();

// One T-matrix of a drop of range(0) tenths of a mm at C band.
void BM_tmatrix_c_band(benchmark::State& state) {
  const double d = static_cast<double>(state.range(0)) / 10;
  const double lam = wavelength_mm(5.6);
  const auto m = water_refractive_index(5.6, 10);
  const double ar = axis_ratio(DropShape::thurai2007, d);
  for (auto _ : state) {
    TMatrix t({d / 2, ar}, lam, m);
    benchmark::DoNotOptimize(t.cext_random());
  }
}
BENCHMARK(BM_tmatrix_c_band)->Arg(10)->Arg(40)->Arg(80)->Unit(benchmark::kMicrosecond);

// The radar variables of one interval: 32 bins of the product.
void BM_radar_variables(benchmark::State& state) {
  static const ScatteringTable t = [] {
    TableSettings s;
    s.frequency_ghz = 2.8;
    return compute_table(s, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  }();
  std::vector<double> edges;
  for (int i = 0; i <= 32; ++i) edges.push_back(0.25 * i + 0.1 * std::sqrt(i));
  const BinnedTable b = bin_table(t, edges);
  std::vector<double> n(32);
  for (size_t i = 0; i < n.size(); ++i) n[i] = 8000 * std::exp(-2.0 * edges[i]);
  for (auto _ : state) {
    RadarVariables r = radar_variables(b, n);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_radar_variables);

}  // namespace
