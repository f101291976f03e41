// The library's walks of the header file over the holes of a sparse file:
// a hole reads as zero words, and stepping over it must leave the walk as
// walking its zeros would.  Each header file is made twice, sparse (holes
// left by writing around them) and dense (the same bytes, zeros written),
// and walked from memory too; a hole past every 32-bit position is walked
// without reading it;
// and the classic programs give the same outputs for both.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "captured_stream.h"
#include "droplist.h"
#include "nimbo.h"
#include "synthday.h"
#include "test_util.h"

namespace {

using testutil::has_hole;
using testutil::bytes_read;

using testutil::read_file;
using testutil::write_file;

constexpr int32_t kDay2017 = 1500000000 - 1500000000 % 86400;  // 2017-07-14 00:00 UTC
constexpr int32_t kDay1995 = 803174400;                        // 1995-06-15 00:00 UTC
constexpr int64_t kMainPos = nimbo::kHeaderMainPos;            // 5770

// The minute index and length word of a header file: every minute unlisted.
std::string index_part() {
  std::string s(static_cast<size_t>(kMainPos), '\0');
  for (int m = 0; m < nimbo::kHeaderMinutes; ++m) {
    const int32_t none = -1;
    std::memcpy(&s[static_cast<size_t>(nimbo::kHeaderIndexPos + 4 * m)], &none, 4);
  }
  return s;
}

// A main header of the given time, in the layout of that many bytes.
std::string main_header(int32_t time, int len = 64) {
  synth::MainHeader m;
  m.main_time = time;
  m.record_len = len;
  return synth::main_header_bytes(m, len == 64 ? 2 : len == 72 ? 3 : 4, 0);
}

// A header file as pieces of bytes at their positions, zeros between them
// and up to size.
struct Layout {
  std::vector<std::pair<int64_t, std::string>> pieces;
  int64_t size = 0;
};

// Written around its zeros: those of whole blocks become holes.
void write_sparse(const Layout& l, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  for (const auto& [at, bytes] : l.pieces)
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::ftruncate(fd, l.size), 0);
  ::close(fd);
}

std::string dense_bytes(const Layout& l) {
  std::string b(static_cast<size_t>(l.size), '\0');
  for (const auto& [at, bytes] : l.pieces) b.replace(static_cast<size_t>(at), bytes.size(), bytes);
  return b;
}

// What a walk leaves: the state it decides, or its messages and end.
struct Walked {
  bool exited = false;
  std::string messages;
  int format = 0, mainh_len = 0, pixh_len = 0;
  double clock = 0;
  std::vector<uint32_t> lines;       // 16-bit: the main headers listed
  std::vector<int32_t> times;
  std::vector<std::pair<int, int32_t>> minutes;  // 16-bit: the minute list
  bool operator==(const Walked&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Walked& w) {
  o << (w.exited ? "exited: " + w.messages : "format " + std::to_string(w.format)) << ", mainh " << w.mainh_len
    << ", pixh " << w.pixh_len << ", clock " << w.clock << ", headers";
  for (size_t i = 0; i < w.lines.size(); ++i) o << " " << w.times[i] << "@" << w.lines[i];
  return o;
}

// The header file at path (or, with bytes, those in memory) walked by the
// 32-bit or the 16-bit revision.
Walked walk(nimbo::Revision rev, const std::string& path, const std::string* bytes = nullptr) {
  Walked w;
  nimbo::CapturedStream cap;
  nimbo::State st(rev);
  st.out = st.err = cap.stream();
  st.head_fil = path;
  if (bytes) st.headfil.open_memory(bytes->data(), bytes->size());
  nimbo::TimeList* tl = nullptr;
  try {
    if (rev == nimbo::Revision::k32)
      nimbo::BuildTimeList(st);
    else
      nimbo::BuildTimeList16(st, &tl);
  } catch (const nimbo::Exit&) {
    w.exited = true;
  }
  w.messages = cap.text();
  w.format = st.data_format;
  w.mainh_len = st.mainh_len;
  w.pixh_len = st.pixh_len;
  w.clock = st.clock_frequ;
  for (const nimbo::list_m_h& n : st.mh_nodes) {
    w.lines.push_back(n.line);
    // Copied out first: the header's fields lie unaligned in its record image.
    const int32_t time = n.m_h.main_time;
    w.times.push_back(time);
  }
  for (const nimbo::TimeList* t = tl; t; t = t->next) w.minutes.emplace_back(t->hour, t->fpos);
  return w;
}

// Line count of a main header's time at the nominal rate, as the library's
// list keeps it.
uint32_t line_of(int32_t time) {
  return static_cast<uint32_t>(static_cast<double>(time % 86400) * synth::kNominalLineRate);
}

constexpr int64_t kMB = int64_t{1} << 20;

// ---- the walks of both revisions, sparse, dense and in memory --------------

TEST(HeaderWalk, HolesWalkAsTheirZeros) {
  const std::string idx = index_part();
  const std::string m95 = main_header(kDay1995 + 36000), m17 = main_header(kDay2017 + 36000);
  const std::string m17b = main_header(kDay2017 + 39600);
  // The 16-bit walk takes 64-byte records from byte 5770: a main header
  // 64 * k bytes behind it is met whole.
  const int64_t aligned = kMainPos + 64 * (kMB / 64);
  struct Case {
    const char* name;
    Layout layout;
    nimbo::Revision rev;  // the walk whose outcome is known
    bool exited;
    const char* message;  // when exited: part of the messages
    int format;           // 32-bit, when not exited
    std::vector<int32_t> times;  // 16-bit, when not exited: the main headers listed
  };
  const Case cases[] = {
      {"a 1995 header, a hole, a 2017 header", {{{0, idx + m95}, {kMB + 6, m17}}, kMB + 6 + 64},
       nimbo::Revision::k32, false, "", 2, {}},
      {"a 1995 header, a hole to the end", {{{0, idx + m95}}, 4 * kMB}, nimbo::Revision::k32, false, "", 1, {}},
      {"a 1995 header, a hole to an odd end", {{{0, idx + m95}}, 4 * kMB + 1}, nimbo::Revision::k32, false, "", 1, {}},
      {"a 1995 header, a hole, a word of no header", {{{0, idx + m95}, {kMB, "\x01\x00"}}, kMB + 2},
       nimbo::Revision::k32, false, "", 1, {}},
      {"a 1995 header, a hole, a header cut short", {{{0, idx + m95}, {kMB, m17.substr(0, 10)}}, kMB + 10},
       nimbo::Revision::k32, true, "could not read main header", 0, {}},
      {"a 2017 header, a hole", {{{0, idx + m17}}, 4 * kMB}, nimbo::Revision::k32, true,
       "could not determine data format", 0, {}},
      {"a hole first", {{{0, idx}, {kMB, m95}}, kMB + 64}, nimbo::Revision::k32, true,
       "could not determine data format", 0, {}},
      {"a hole first, main headers behind it", {{{0, idx}, {aligned, m17 + m17b}}, aligned + 128},
       nimbo::Revision::k16, false, "", 0, {0, kDay2017 + 36000, kDay2017 + 39600}},
      {"a hole first, to the end", {{{0, idx}}, 4 * kMB + 30}, nimbo::Revision::k16, false, "", 0, {0}},
      {"a header, then a hole", {{{0, idx + m17}}, 4 * kMB}, nimbo::Revision::k16, true, "neg. time jump", 0, {}},
      {"a hole first, headers across the 16-bit records", {{{0, idx}, {aligned + 10, m17 + m17b}}, aligned + 138},
       nimbo::Revision::k32, true, "could not determine data format", 0, {}},
  };
  testutil::ScratchDir dir;
  for (const Case& c : cases) {
    write_sparse(c.layout, "sparse.hd");
    if (!has_hole("sparse.hd")) GTEST_SKIP() << "this file system makes no holes";
    const std::string bytes = dense_bytes(c.layout);
    write_file("dense.hd", bytes);
    for (nimbo::Revision rev : {nimbo::Revision::k32, nimbo::Revision::k16}) {
      const Walked plain = walk(rev, "dense.hd");
      EXPECT_EQ(walk(rev, "sparse.hd"), plain) << c.name;
      EXPECT_EQ(walk(rev, "memory", &bytes), plain) << c.name;
      if (rev != c.rev) continue;
      EXPECT_EQ(plain.exited, c.exited) << c.name << ": " << plain;
      if (c.exited) {
        EXPECT_NE(plain.messages.find(c.message), std::string::npos) << c.name << ": " << plain.messages;
      } else if (rev == nimbo::Revision::k32) {
        EXPECT_EQ(plain.format, c.format) << c.name;
        EXPECT_EQ(plain.mainh_len, 64) << c.name;
        EXPECT_EQ(plain.pixh_len, c.format == 1 ? 24 : 26) << c.name;
      } else {
        EXPECT_EQ(plain.times, c.times) << c.name;
      }
    }
  }
}

// A hole past every 32-bit position is stepped over without reading it,
// and gives what the same file with a small hole gives.
TEST(HeaderWalk, LargeHoleIsNotRead) {
  const std::string idx = index_part();
  const std::string m95 = main_header(kDay1995 + 36000), m17 = main_header(kDay2017 + 36000, 74);
  const int64_t big = int64_t{4} << 30;
  struct Case {
    const char* name;
    nimbo::Revision rev;
    Layout large, small;
  };
  const Case cases[] = {
      {"32-bit: a 1995 header, a hole, a 2017 header", nimbo::Revision::k32,
       {{{0, idx + m95}, {big + 6, m17}}, big + 6 + 74},
       {{{0, idx + m95}, {kMB + 6, m17}}, kMB + 6 + 74}},
      {"16-bit: a hole first, a header behind it", nimbo::Revision::k16,
       {{{0, idx}, {kMainPos + 64 * (big / 64), m95}}, kMainPos + 64 * (big / 64) + 64},
       {{{0, idx}, {kMainPos + 64 * (kMB / 64), m95}}, kMainPos + 64 * (kMB / 64) + 64}},
  };
  testutil::ScratchDir dir;
  for (const Case& c : cases) {
    write_sparse(c.large, "large.hd");
    if (!has_hole("large.hd")) GTEST_SKIP() << "this file system makes no holes";
    write_file("small.hd", dense_bytes(c.small));
    const int64_t read_before = bytes_read();
    const auto t0 = std::chrono::steady_clock::now();
    const Walked large = walk(c.rev, "large.hd");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int64_t read_after = bytes_read();
    EXPECT_EQ(large, walk(c.rev, "small.hd")) << c.name;
    EXPECT_FALSE(large.exited) << c.name << ": " << large.messages;
    if (read_before >= 0) {
      EXPECT_LT(read_after - read_before, 16 * kMB) << c.name;
    }
    EXPECT_LT(secs, 30.0) << c.name;
  }
  // What the small files give, from the rules: 2017's 74-byte header last
  // decides format 4; the 16-bit walk lists a header of zeros at line 0,
  // then the 1995 header.
  write_file("small.hd", dense_bytes(cases[0].small));
  EXPECT_EQ(walk(nimbo::Revision::k32, "small.hd").format, 4);
  write_file("small.hd", dense_bytes(cases[1].small));
  EXPECT_EQ(walk(nimbo::Revision::k16, "small.hd").lines, (std::vector<uint32_t>{0, line_of(kDay1995 + 36000)}));
}

// ---- the classic programs on a sparse header file ----------------------------

// DROPLIST (the 32-bit walk) on a format-1 day with a hole behind its main
// headers, GRANDO and OMBRIX (the 16-bit walk) on a format-2 day whose
// main headers lie behind a hole: the same console and files as for the
// same header file with its zeros written.
TEST(HeaderWalk, ClassicProgramsGiveTheSameOutputs) {
  struct Case {
    const char* program;
    int format;
    bool hole_first;  // else behind the main headers
    std::vector<const char*> outputs;
  };
  const Case cases[] = {
      {"droplist", 1, false, {"splot.txt"}},
      {"grando", 2, true, {"splotch.dat"}},
      {"ombrix", 2, true, {"surf.dat", "vse.dat", "info.dat"}},
  };
  testutil::ScratchDir dir;
  for (const Case& c : cases) {
    const std::string fmt = std::to_string(c.format);
    ASSERT_EQ(testutil::run_program("mkday", {"--format", fmt, "--minutes", "3", "m.hyd", "m.hd"}).status, 0);
    const std::string hd = read_file("m.hd");
    const std::string idx = hd.substr(0, static_cast<size_t>(kMainPos)), mains = hd.substr(static_cast<size_t>(kMainPos));
    const int64_t at = kMainPos + 64 * (kMB / 64);
    const Layout l = c.hole_first ? Layout{{{0, idx}, {at, mains}}, at + static_cast<int64_t>(mains.size())}
                                  : Layout{{{0, hd}}, kMB};
    std::string results[2];
    for (int sparse = 0; sparse < 2; ++sparse) {
      const std::string sub = sparse ? "sparse" : "dense";
      std::filesystem::create_directory(sub);
      write_file(sub + "/DROPLIST.SET", testutil::settings_text(50, 450, 50, 450));
      write_file(sub + "/param", "0 56 87 10.0 0.3 3.0\n");
      write_file(sub + "/m.hyd", read_file("m.hyd"));
      if (sparse) {
        write_sparse(l, sub + "/m.hd");
        if (!has_hole(sub + "/m.hd")) GTEST_SKIP() << "this file system makes no holes";
      } else {
        write_file(sub + "/m.hd", dense_bytes(l));
      }
      std::filesystem::current_path(sub);
      testutil::RunResult r;
      if (c.program == std::string("droplist")) {
        // In this process, without the banner's pause.
        nimbo::State st(nimbo::Revision::k32);
        testutil::Capture out, err;
        st.out = out.f;
        st.err = err.f;
        std::string a0 = "droplist", a1 = "m.hyd";
        char* argv[] = {a0.data(), a1.data(), nullptr};
        r.status = droplist::run(st, 2, argv, droplist::Options{false});
        r.out = out.text();
        r.err = err.text();
      } else {
        r = testutil::run_program(c.program, {"m.hyd", "m.hd"}, "\n\n\n\n");
      }
      std::filesystem::current_path("..");
      EXPECT_EQ(r.status, 0) << c.program << " " << sub << ": " << r.out << r.err;
      results[sparse] = std::to_string(r.status) + "\n" + r.out + "\n" + r.err;
      for (const char* f : c.outputs) {
        const std::string out = read_file(sub + "/" + f);
        EXPECT_FALSE(out.empty()) << c.program << " " << sub << ": " << f;
        results[sparse] += std::string("\n") + f + ":\n" + out;
      }
      std::filesystem::remove_all(sub);
    }
    EXPECT_EQ(results[1], results[0]) << c.program;
  }
}

}  // namespace
