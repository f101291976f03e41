// Writes the seed corpora of the fuzz targets: small days of every data
// format from the synthetic-day writer, and typical settings, param and
// table files.  Usage: make_seeds DIR (DIR/<target>/<seed> are written).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "synthday.h"

namespace {

using synth::Day;
using synth::MainHeader;
using synth::Particle;
using synth::Quarter;
using synth::Raw;

std::string g_root;

void put(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string dir = g_root + "/" + target;
  mkdir(g_root.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

constexpr double kRate = synth::kNominalLineRate;

Particle drop(double tim, int diam_hundredths, int lines) {
  Particle p;
  p.tim = tim;
  p.eq_diam = static_cast<uint16_t>(diam_hundredths);
  p.diff_lins = 40;
  p.min_up = 200;
  p.min_lo = 210;
  for (int i = 0; i < lines; ++i) {
    int w = 2 + (i < lines / 2 ? i : lines - i);
    p.runs_a.push_back({lines - w / 2, lines + w / 2});
    p.runs_b.push_back({lines - w / 2, lines + w / 2 + 1});
  }
  return p;
}

// A small day: two main headers, a quarter marker, an unknown record and
// four particles of which one has no pixel data.
Day small_day(int format, int32_t day_time) {
  Day d;
  d.format = format;
  MainHeader m1;
  m1.main_time = day_time + 36000;  // 10:00
  if (format == 3) {
    m1.delta_h[0] = 10, m1.delta_h[1] = 11, m1.delta_h[2] = 13;
    m1.line_frequ = 34090.0;  // the rounded rate of this layout
  }
  if (format == 4) m1.delta_h[1] = 13;
  if (format == 1) m1.oeu_nr = 1;
  MainHeader m2 = m1;
  m2.main_time += 60;
  const double t0 = 36000 * kRate;
  Particle a = drop(t0 + 100.5, 120, 4);
  Particle b = drop(t0 + 5000, 250, 7);
  b.bit_width = 5;
  Particle c = drop(t0 + 61 * kRate, 80, 2);
  Particle empty = drop(t0 + 62 * kRate, 0, 0);
  Raw unknown{std::string("\xE2\xFF\x00\x00", 4) + std::string(26, 'x')};
  d.records = {m1, Quarter{}, a, unknown, b, m2, c, Quarter{}, empty};
  return d;
}

std::string after_index(const std::string& head) { return head.substr(synth::kHeaderFixedLen); }

void day_seeds() {
  const int32_t k1995 = 788918400;   // 1995-01-01
  const int32_t k2004 = 1080691200;  // 2004-03-31
  for (int format = 1; format <= 4; ++format) {
    Day d = small_day(format, format == 1 ? k1995 : k2004);
    const std::string hyd = synth::particle_file_bytes(d);
    const std::string head = synth::header_file_bytes(d);
    const std::string name = "format" + std::to_string(format);
    put("fuzz_day32", name, fuzzh::join_day(fuzzh::kCompactHeader, after_index(head), hyd));
    if (format == 2) {
      // The reader of the 16-bit programs reads the format-2 layout.
      put("fuzz_reader16", name, fuzzh::join_day(fuzzh::kCompactHeader, after_index(head), hyd));
      put("fuzz_reader16", name + "_ombrix",
          fuzzh::join_day(fuzzh::kCompactHeader | fuzzh::kOmbrix, after_index(head), hyd));
      put("fuzz_reader16", name + "_narrow",
          fuzzh::join_day(fuzzh::kCompactHeader | fuzzh::kNarrowWindows | fuzzh::kIndexZero,
                          after_index(head), hyd));
      // The whole header file, index included, and a header file that ends
      // inside the index.
      put("fuzz_day32", name + "_fullheader", fuzzh::join_day(0, head, hyd));
      put("fuzz_reader16", name + "_fullheader", fuzzh::join_day(0, head, hyd));
      put("fuzz_header16", "format2", head);
      put("fuzz_header16", "short_index", head.substr(0, 3000));
    }
  }
  // A header file that ends as format 4 after a format-2 header, with the
  // particle file of format 2: the 74-byte reader meets 64-byte headers.
  {
    Day d = small_day(2, k2004);
    MainHeader m4;
    m4.main_time = k2004 + 40000;
    m4.record_len = 74;
    d.header_mains = {m4};
    put("fuzz_day32", "format2_then_4",
        fuzzh::join_day(fuzzh::kCompactHeader, after_index(synth::header_file_bytes(d)),
                        synth::particle_file_bytes(d)));
  }
  // A 16-bit header file whose main headers are listed with a time jump.
  {
    Day d = small_day(2, k2004);
    MainHeader late;
    late.main_time = k2004 + 30000;
    late.gate2 = 1000;
    d.header_mains = {late};
    put("fuzz_header16", "time_jump", synth::header_file_bytes(d));
  }
  // Empty particle file and a header file without main headers.
  put("fuzz_day32", "no_headers", fuzzh::join_day(fuzzh::kCompactHeader, "", ""));
}

std::string settings_line(const char* key, const std::string& value) {
  std::string l = key;
  l.resize(60, ' ');
  return l + value + "\n";
}

void text_seeds() {
  put("fuzz_settings", "sample",
      "NIMBOSCAN camera windows: key in column 1, value from column 61\n" +
          settings_line("USE_LO_A", "50") + settings_line("USE_HI_A", "450") +
          settings_line("USE_LO_B", "50") + settings_line("USE_HI_B", "450"));
  put("fuzz_settings", "odd",
      settings_line("USE_HI_B", "-40000") + "USE_LO_A short line\n" + settings_line("USE_LO_A", "  +12x") +
          std::string(100, '#') + settings_line("USE_HI_A", "99999999999") +
          settings_line("USE_LO_B", "0x10"));
  put("fuzz_settings", "missing_key", settings_line("USE_LO_A", "1") + settings_line("USE_HI_A", "2"));

  put("fuzz_param", "six", "0 56 87 10.0 0.3 3.0\n");
  put("fuzz_param", "five", "56 87 10.0 0.3 3.0\n");
  put("fuzz_param", "odd", "0x1F 017 -3 1e3 nan inf\n");

  put("fuzz_quotus", "table",
      "9   1.0\t2.0\t4.0\n1\t1.0\t2.0\t3.0\n+9\t5\t10\t0\n09\t1\t2\n9.7\t1e30\t1e-30\t7\n"
      "1234567890123456789012345678901234567890\n \t \n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  day_seeds();
  text_seeds();
  return 0;
}
