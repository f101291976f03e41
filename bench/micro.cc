// Micro-benchmarks of the per-particle path of the reading library: the
// unpacking of the pixel runs, the particle stream over a synthetic rain day
// of each format held in memory, the main-header lookup, the clock time and
// the printout row.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fall_speed.h"
#include "nimbo.h"
#include "particle_stream.h"
#include "row_format.h"
#include "synthday.h"

namespace {

using nimbo::State;
using synth::Rng;

// ---- pixel runs ---------------------------------------------------------------

// m values of width w in random words.
void BM_unpack_values(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const int nwords = (m * w + 15) / 16;
  std::vector<uint16_t> words(static_cast<size_t>(nwords));
  Rng r{7};
  for (auto& x : words) x = static_cast<uint16_t>(r.next());
  std::vector<uint16_t> out(static_cast<size_t>(m));
  for (auto _ : state) {
    nimbo::unpack_values(words.data(), nwords, w, m, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * m);
}
// Typical drops (a few to a few tens of lines per camera, 5-7 bit offsets),
// and the largest record the buffers take.
BENCHMARK(BM_unpack_values)->Args({5, 40})->Args({7, 120})->Args({9, 400})->Args({10, 2396});

// decomp through a reader's file: the packed data of one record of `lines`
// scan lines per camera, read from memory and distributed into pixA / pixB.
void BM_decomp(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const bool rev16 = state.range(1) != 0;
  const int w = 7;
  std::vector<uint32_t> values;
  Rng r{11};
  for (int i = 0; i < 4 * lines; ++i) values.push_back(static_cast<uint32_t>(r.next() % 100));
  const std::string data = synth::pack_values(values, w);
  const int pixh_len = 26;
  const int16_t lead = static_cast<int16_t>((w << 11) | (pixh_len + static_cast<int>(data.size())));

  auto st = std::make_unique<State>(rev16 ? nimbo::Revision::k16 : nimbo::Revision::k32);
  st->pixh_len = static_cast<int16_t>(pixh_len);
  st->hyd_fil.open_memory(data.data(), data.size());
  nimbo::hyd_header h;
  h.lines_a = static_cast<int16_t>(lines);
  h.lines_b = static_cast<int16_t>(lines);
  h.min_a = 100;
  h.min_b = 120;
  nimbo::pix_head ph;
  ph.len = lead;
  int err = 0;
  for (auto _ : state) {
    st->hyd_fil.seek(0, &err);
    bool ok = rev16 ? nimbo::decomp16(*st, &h, &ph, nimbo::kUnpackRuns) : nimbo::decomp(*st, lead, &h);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(rev16 ? "16-bit" : "32-bit");
}
BENCHMARK(BM_decomp)->ArgsProduct({{10, 30, 150}, {0, 1}});

// ---- the particle stream --------------------------------------------------------

// One synthetic rain day per format, in memory: about 20 000 particles over
// 20 minutes, with main headers and quarter markers between them.
struct DayFiles {
  std::string hyd, head;
};
const DayFiles& day_files(int format) {
  static DayFiles days[5];
  DayFiles& d = days[format];
  if (d.hyd.empty()) {
    synth::RainPlan rain;
    rain.format = format;
    if (format == 1) rain.day_time = 803174400;  // the format-1 layout needs a day before 1996
    rain.start_minute = 600;
    rain.minute_rates.assign(20, 4.0);
    rain.area_cm2 = 100 * 1000.0 / synth::expected_drops_per_minute(4.0, 100);
    rain.seed = 3;
    const synth::Day day = synth::rain_day(rain);
    d.hyd = synth::particle_file_bytes(day);
    d.head = synth::header_file_bytes(day);
  }
  return d;
}

// kind: 1-4 the 32-bit revision on a day of that format, 16 the 16-bit
// revision on a format-2 day.
int format_of(int kind) { return kind == 16 ? 2 : kind; }

// The day open from memory with its header file walked: a state as a
// program has it before its particle loop.
std::unique_ptr<State> opened_day(int kind) {
  const DayFiles& f = day_files(format_of(kind));
  auto st = std::make_unique<State>(kind == 16 ? nimbo::Revision::k16 : nimbo::Revision::k32);
  st->head_fil = "bench.hd";
  st->hyd_fil.open_memory(f.hyd.data(), f.hyd.size());
  st->headfil.open_memory(f.head.data(), f.head.size());
  if (kind == 16) {
    nimbo::TimeList* tl = nullptr;
    nimbo::BuildTimeList16(*st, &tl);
  } else {
    nimbo::BuildTimeList(*st);
  }
  return st;
}

// The number of particles the stream gives of the whole day.
int64_t day_particles(int kind) {
  auto st = opened_day(kind);
  nimbo::ParticleStream particles(*st);
  int64_t n = 0;
  while (particles.next()) ++n;
  return n;
}

// Particle after particle through the stream, as the programs read them;
// at the end of the day a new stream starts it again (the main headers met
// again are recognised as listed).  range(1) = 1: the 16-bit stream in the
// calling thread only, without reading ahead.
void BM_stream(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  nimbo::ParticleStream::Options opt;
  opt.one_thread = state.range(1) != 0;
  auto st = opened_day(kind);
  auto particles = std::make_unique<nimbo::ParticleStream>(*st, opt);
  int64_t n = 0;
  for (auto _ : state) {
    const nimbo::Particle* p = particles->next();
    if (!p) {
      particles.reset();  // one stream on the state at a time
      particles = std::make_unique<nimbo::ParticleStream>(*st, opt);
      continue;
    }
    ++n;
    benchmark::DoNotOptimize(p);
  }
  const std::string& bytes = day_files(format_of(kind)).hyd;
  state.SetItemsProcessed(n);
  // Bytes of the day per particle read, to compare with a plain read of the file.
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(n) * bytes.size() / day_particles(kind)));
  state.SetLabel(kind == 16 ? (opt.one_thread ? "16-bit, one thread" : "16-bit")
                            : "format " + std::to_string(kind));
}
// Wall time: the read-ahead works on other threads.
BENCHMARK(BM_stream)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({3, 0})
    ->Args({4, 0})
    ->Args({16, 0})
    ->Args({16, 1})
    ->UseRealTime();

// ---- main-header lookup ---------------------------------------------------------------

// A state with n main headers listed, spread evenly over the day.
std::unique_ptr<State> listed(int n) {
  auto st = std::make_unique<State>();
  for (int i = 0; i < n; ++i) {
    nimbo::main_head m{};
    m.indic = -64;
    m.main_time = 1499990400 + static_cast<int32_t>(static_cast<int64_t>(i) * 86000 / n);
    m.line_frequ = nimbo::kNominalLineRate;
    m.DELTA_H[0] = m.DELTA_H[1] = m.DELTA_H[2] = 12.5f;
    st->main_h = m;
    nimbo::main_tim(*st);
  }
  return st;
}

// Particle times: in order through the day (mostly the same header as the
// particle before), or scattered at random (a new search every time).
std::vector<uint32_t> particle_times(const State& st, bool scattered) {
  const uint32_t first = st.mh_lines.front();
  const uint32_t span = static_cast<uint32_t>(86000 * nimbo::kNominalLineRate);
  std::vector<uint32_t> t(4096);
  Rng r{5};
  for (size_t i = 0; i < t.size(); ++i)
    t[i] = scattered ? first + static_cast<uint32_t>(r.next() % span)
                     : first + static_cast<uint32_t>(static_cast<uint64_t>(span) * i / t.size());
  return t;
}

void BM_lookup_main_header(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool scattered = state.range(1) != 0;
  auto st = listed(n);
  const std::vector<uint32_t> tims = particle_times(*st, scattered);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nimbo::lookup_main_header(*st, tims[i]));
    i = (i + 1) & (tims.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(scattered ? "scattered" : "in order");
}
BENCHMARK(BM_lookup_main_header)->ArgsProduct({{1, 100, 10000}, {0, 1}});

// Format 4 compares in double.
void BM_lookup_main_header_f4(benchmark::State& state) {
  auto st = listed(static_cast<int>(state.range(0)));
  const std::vector<uint32_t> tims = particle_times(*st, true);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nimbo::lookup_main_header(*st, static_cast<double>(tims[i]) + 0.25));
    i = (i + 1) & (tims.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_lookup_main_header_f4)->Arg(1)->Arg(100)->Arg(10000);

// Listing a header that is listed already (what the readers' walks do for
// the header files' copies and for headers passed twice).
void BM_main_tim_listed(benchmark::State& state) {
  auto st = listed(static_cast<int>(state.range(0)));
  const nimbo::main_head last = st->endptr->m_h;
  for (auto _ : state) {
    st->main_h = last;
    nimbo::main_tim(*st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_main_tim_listed)->Arg(1)->Arg(100)->Arg(10000);

// ---- clock time and printout row ---------------------------------------------------------

void BM_GetDayTime(benchmark::State& state) {
  State st(state.range(0) ? nimbo::Revision::k16 : nimbo::Revision::k32);
  st.clock_frequ = nimbo::kNominalLineRate;
  nimbo::TimeDate t;
  double lin = 1.0e9;
  for (auto _ : state) {
    nimbo::GetDayTime(st, lin, &t);
    benchmark::DoNotOptimize(t);
    lin += 977;
    if (lin > 2.9e9) lin = 1.0e9;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "16-bit" : "32-bit");
}
BENCHMARK(BM_GetDayTime)->Arg(0)->Arg(1);

struct RowValues {
  int h, m, s, ms;
  float d, v, fall, obl;
};

std::vector<RowValues> row_values() {
  std::vector<RowValues> rows(1024);
  Rng r{9};
  for (auto& x : rows) {
    x.h = static_cast<int>(r.next() % 24);
    x.m = static_cast<int>(r.next() % 60);
    x.s = static_cast<int>(r.next() % 60);
    x.ms = static_cast<int>(r.next() % 1000);
    x.d = static_cast<float>(r.next() % 60000) / 10000.0f;
    x.v = static_cast<float>(r.next() % 100000) / 10000.0f;
    x.fall = nimbo::rain_fall_speed(x.d);
    x.obl = static_cast<float>(r.next() % 20000) / 10000.0f;
  }
  return rows;
}

void BM_format_row(benchmark::State& state) {
  const auto rows = row_values();
  char buf[512];
  size_t i = 0;
  for (auto _ : state) {
    const RowValues& x = rows[i];
    size_t n = nimbo::format_row(buf, x.h, x.m, x.s, x.ms, x.d, x.v, x.fall, x.obl);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
    i = (i + 1) & (rows.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_format_row);

void BM_snprintf_row(benchmark::State& state) {
  const auto rows = row_values();
  char buf[512];
  size_t i = 0;
  for (auto _ : state) {
    const RowValues& x = rows[i];
    int n = std::snprintf(buf, sizeof buf, "%02d\t%02d\t%02d.%03d\t%6.2f\t%6.2f\t%6.2f\t%6.2f\n", x.h, x.m, x.s,
                          x.ms, x.d, x.v, x.fall, x.obl);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
    i = (i + 1) & (rows.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_snprintf_row);

}  // namespace
