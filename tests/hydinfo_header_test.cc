// hydinfo's walk of the header file: memory that does not grow with the
// file (a header file of a gigabyte of hole, one of thousands of main
// headers), and holes counted as the zero words they read as.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "byte_file.h"
#include "header_walk.h"
#include "hydinfo.h"
#include "nimbo.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using testutil::has_hole;

using testutil::read_file;
using testutil::write_file;

constexpr double kRate = synth::kNominalLineRate;
constexpr int32_t kDay2017 = 1500000000 - 1500000000 % 86400;  // 2017-07-14 00:00 UTC
constexpr int32_t kDay1995 = 803174400;                        // 1995-06-15 00:00 UTC
constexpr int64_t kMainPos = 5770;

synth::Particle drop(double tim) {
  synth::Particle p;
  p.tim = tim;
  p.eq_diam = 150;
  p.diff_lins = 100;
  for (int i = 0; i < 4; ++i) {
    p.runs_a.emplace_back(0, 4);
    p.runs_b.emplace_back(0, 4);
  }
  return p;
}

// A day of one main header at 10:00 and five particles.
synth::Day small_day(int format) {
  synth::Day d;
  d.format = format;
  synth::MainHeader m;
  m.main_time = (format == 1 ? kDay1995 : kDay2017) + 36000;
  d.records.push_back(m);
  for (int i = 0; i < 5; ++i) d.records.push_back(drop(std::ceil(36000 * kRate) + i * 8523));
  return d;
}

struct Measured {
  int status = -1;
  std::string out;
  long max_rss_kb = 0;
  double seconds = 0;
};

// Runs hydinfo with args, its standard output into a file; its peak
// resident memory from the system's account of the ended process.
Measured run_measured(const std::vector<std::string>& args) {
  Measured m;
  const std::string path = testutil::bin("hydinfo");
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open("measured.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(127);
    dup2(fd, 1);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int ws = 0;
  struct rusage ru {};
  wait4(pid, &ws, 0, &ru);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  m.max_rss_kb = ru.ru_maxrss;
  m.out = read_file("measured.out");
  return m;
}

// ---- a header file of a gigabyte of hole ----------------------------------------

// A header file made long by a hole behind its main header: memory and time
// stay those of a small day, and the hole counts as the zero words it
// reads as: one word each two bytes from behind the main header.
TEST(HydinfoHeader, AGigabyteOfHoleInBoundedMemory) {
  constexpr int64_t kSize = int64_t{1} << 30;
  struct Case {
    const char* name;
    int format;
    int status;
    const char* verdict;  // its start
  };
  const Case cases[] = {
      {"a 2017 header, then the hole", 2, hydinfo::kUnreadable, "unreadable: the reading library cannot open the day: could not determine data format"},
      {"a 1995 header, then the hole", 1, hydinfo::kClean, "clean"},
  };
  for (const Case& c : cases) {
    testutil::ScratchDir dir;
    synth::write_day(small_day(c.format), "d.hyd", "d.hd");
    ASSERT_EQ(std::filesystem::file_size("d.hd"), static_cast<uintmax_t>(kMainPos + 64));
    ASSERT_EQ(::truncate("d.hd", kSize), 0);
    if (!has_hole("d.hd")) GTEST_SKIP() << "this file system makes no holes";
    const Measured m = run_measured({"--json", "d.hyd"});
    ASSERT_EQ(m.status, c.status) << c.name << ": " << m.out;
    const nlohmann::json j = nlohmann::json::parse(m.out);
    EXPECT_EQ(j.at("verdict").get<std::string>().rfind(c.verdict, 0), 0u) << c.name << ": " << j.at("verdict");
    EXPECT_EQ(j.at("header_file").at("size"), kSize) << c.name;
    const auto& ev = j.at("format_evidence");
    EXPECT_EQ(ev.at("unknown_words"), (kSize - kMainPos - 64) / 2) << c.name;
    // The main header and the first eight zero words.
    ASSERT_EQ(ev.at("steps").size(), 9u) << c.name;
    EXPECT_EQ(ev.at("steps")[8].at("position"), kMainPos + 64 + 14) << c.name;
    EXPECT_EQ(ev.at("stops_at"), c.format == 1 ? nlohmann::json(nullptr) : nlohmann::json(kMainPos + 64)) << c.name;
    EXPECT_LT(m.max_rss_kb, 256 * 1024) << c.name;
    EXPECT_LT(m.seconds, 30.0) << c.name;
  }
}

// ---- holes walked as their zeros --------------------------------------------------

// A header file with holes against the same bytes written out: the same
// steps, counts and main headers.
TEST(HydinfoHeader, HolesCountAsTheirZeroWords) {
  synth::MainHeader m95, m17;
  m95.main_time = kDay1995 + 36000;
  m17.main_time = kDay2017 + 36000;
  const std::string h95 = synth::main_header_bytes(m95, 2, 0), h17 = synth::main_header_bytes(m17, 2, 0);
  std::string idx(static_cast<size_t>(kMainPos), '\0');
  constexpr int64_t kMB = int64_t{1} << 20;
  struct Piece {
    int64_t at;
    std::string bytes;
  };
  // The words of no main header: those between the main headers, the last
  // byte of an odd end not a word.
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    int64_t size;
    int64_t unknown_words;
    uint64_t main_headers;
  };
  const Case cases[] = {
      {"a hole first", {{0, idx}, {kMB, h95}}, kMB + 64, (kMB - kMainPos) / 2, 1},
      {"1995, a hole, 2017", {{0, idx + h95}, {kMB + 6, h17}}, kMB + 70, (kMB + 6 - kMainPos - 64) / 2, 2},
      {"2017, a hole to an odd end", {{0, idx + h17}}, 3 * kMB + 1, (3 * kMB - kMainPos - 64) / 2, 1},
      {"1995, two holes, a header cut short",
       {{0, idx + h95}, {kMB + 2, h95}, {3 * kMB, h17.substr(0, 9)}},
       3 * kMB + 9,
       (kMB + 2 - kMainPos - 64) / 2 + (3 * kMB - kMB - 2 - 64) / 2,
       2},
  };
  for (const Case& c : cases) {
    testutil::ScratchDir dir;
    std::string dense(static_cast<size_t>(c.size), '\0');
    const int fd = ::open("sparse.hd", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (const Piece& p : c.pieces) {
      ASSERT_EQ(::pwrite(fd, p.bytes.data(), p.bytes.size(), p.at), static_cast<ssize_t>(p.bytes.size()));
      dense.replace(static_cast<size_t>(p.at), p.bytes.size(), p.bytes);
    }
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    ::close(fd);
    if (!has_hole("sparse.hd")) GTEST_SKIP() << "this file system makes no holes";
    write_file("dense.hd", dense);
    hydinfo::Report walked[2];
    for (int sparse = 0; sparse < 2; ++sparse) {
      nimbo::ByteFile f;
      int err = 0;
      ASSERT_TRUE(f.open(sparse ? "sparse.hd" : "dense.hd", &err));
      nimbo::FileHoles holes(sparse ? "sparse.hd" : "dense.hd");
      hydinfo::MainHeaderKeys keys;
      hydinfo::walk_header_file(f, [&holes](int64_t p) { return holes.zeros_to(p); }, &walked[sparse], &keys);
    }
    const hydinfo::Report &a = walked[0], &b = walked[1];
    EXPECT_EQ(b.unknown_words, a.unknown_words) << c.name;
    EXPECT_EQ(b.undecided_at, a.undecided_at) << c.name;
    EXPECT_EQ(b.hd_main_count, a.hd_main_count) << c.name;
    EXPECT_EQ(b.omitted_steps, a.omitted_steps) << c.name;
    ASSERT_EQ(b.evidence.size(), a.evidence.size()) << c.name;
    for (size_t i = 0; i < a.evidence.size(); ++i) {
      EXPECT_EQ(b.evidence[i].position, a.evidence[i].position) << c.name << " step " << i;
      EXPECT_EQ(b.evidence[i].decides, a.evidence[i].decides) << c.name << " step " << i;
      EXPECT_EQ(b.evidence[i].whole, a.evidence[i].whole) << c.name << " step " << i;
    }
    EXPECT_EQ(a.unknown_words, static_cast<uint64_t>(c.unknown_words)) << c.name;
    EXPECT_EQ(a.hd_main_count, c.main_headers) << c.name;
  }
}

// ---- thousands of main headers ------------------------------------------------------

// A header file of 6000 main headers, the line rate changing at each: the
// count, the first and the last are told, the steps and changes listed are
// the first and last few, and the particle file's main header, beyond the
// distinct ones kept, is not called unlisted but said to be unchecked.
TEST(HydinfoHeader, ThousandsOfMainHeadersKeepAFewOfThem) {
  testutil::ScratchDir dir;
  constexpr int kHeaders = 6000;
  constexpr int kMet = 5000;  // the particle file's main header
  synth::Day d;
  d.format = 2;
  d.header_mains_from_records = false;
  for (int i = 0; i < kHeaders; ++i) {
    synth::MainHeader m;
    m.main_time = kDay2017 + 3600 + i;
    m.line_frequ = i % 2 ? kRate + 1 : kRate;
    d.header_mains.push_back(m);
  }
  d.records.push_back(d.header_mains[kMet]);
  for (int i = 0; i < 3; ++i) d.records.push_back(drop(std::ceil((3600 + kMet + 1) * kRate) + i * 8523));
  synth::write_day(d, "d.hyd", "d.hd");
  const hydinfo::Report r = hydinfo::inspect("d.hyd", "");
  EXPECT_EQ(r.verdict(), "clean");
  EXPECT_EQ(r.format, 2);
  EXPECT_EQ(r.hd_main_count, static_cast<uint64_t>(kHeaders));
  ASSERT_TRUE(r.hd_first && r.hd_last);
  EXPECT_EQ(r.hd_first->main_time, kDay2017 + 3600);
  EXPECT_EQ(r.hd_last->main_time, kDay2017 + 3600 + kHeaders - 1);
  EXPECT_EQ(r.hd_last->position, kMainPos + 64 * (kHeaders - 1));
  ASSERT_EQ(r.evidence.size(), hydinfo::kHeadSteps + hydinfo::kTailSteps);
  EXPECT_EQ(r.omitted_steps, kHeaders - hydinfo::kHeadSteps - hydinfo::kTailSteps);
  for (size_t i = 0; i < hydinfo::kTailSteps; ++i)
    EXPECT_EQ(r.evidence[hydinfo::kHeadSteps + i].position,
              kMainPos + 64 * static_cast<int64_t>(kHeaders - hydinfo::kTailSteps + i));
  EXPECT_EQ(r.evidence[hydinfo::kHeadSteps - 1].position, kMainPos + 64 * static_cast<int64_t>(hydinfo::kHeadSteps - 1));
  // Every header after the first changes the line rate.
  ASSERT_EQ(r.changes.size(), hydinfo::kMostChanges);
  EXPECT_EQ(r.omitted_changes, kHeaders - 1 - hydinfo::kMostChanges);
  EXPECT_EQ(r.changes[0].main_time, kDay2017 + 3601);
  bool told = false;
  for (const std::string& n : r.notes) told |= n.find("not compared") != std::string::npos;
  EXPECT_TRUE(told);

  // The text names the count of steps left out.
  testutil::Capture text;
  hydinfo::print_text(text.f, r);
  EXPECT_NE(text.text().find("... " + std::to_string(kHeaders - 6) + " more"), std::string::npos);
}

}  // namespace
