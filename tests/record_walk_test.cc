// The record walk: kinds, positions and lengths as the readers step; the
// chain check; every cut of a valid day; damage made on purpose at known
// positions, with the walk going on behind it; zero and sparse tails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "record_walk.h"
#include "synthday.h"
#include "record_starts.h"
#include "test_util.h"

namespace {

using nimbo::RecordKind;
using nimbo::RecordWalk;
using nimbo::WalkDamage;

struct Bytes {
  std::string s;
  Bytes& u8(unsigned v) {
    s.push_back(static_cast<char>(v & 0xFF));
    return *this;
  }
  Bytes& u16(unsigned v) { return u8(v).u8(v >> 8); }
  Bytes& zeros(size_t n) {
    s.append(n, '\0');
    return *this;
  }
};

struct Seen {
  RecordKind kind;
  int64_t pos;
  int lead;
  unsigned len_prev;
  int length;
};

struct Walked : RecordWalk::Reporter {
  std::vector<Seen> records;
  std::vector<nimbo::WalkSkip> skips;
  void damage(const nimbo::WalkSkip& d) override { skips.push_back(d); }
};

Walked walk_bytes(const std::string& bytes, RecordWalk::Layout layout = {64, 26}) {
  Walked w;
  RecordWalk walk(bytes.data(), bytes.size(), layout, &w);
  EXPECT_TRUE(walk.ok());
  nimbo::WalkRecord r;
  while (walk.next(&r)) w.records.push_back({r.kind, r.pos, r.lead, r.len_prev, r.length});
  return w;
}

std::string damage_text(const Walked& w) {
  std::string s;
  for (const auto& d : w.skips)
    s += std::string(nimbo::walk_damage_name(d.kind)) + "@" + std::to_string(d.pos) + "+" +
         std::to_string(d.skipped) + " ";
  return s;
}

// ---- kinds, lengths and the chain on records written out byte by byte ------------

TEST(RecordWalk, KindsAndLengthsAsTheReadersStep) {
  Bytes b;
  b.u16(0x10000 - 64).u16(0).zeros(60);                   // 0: main header, 64 bytes
  b.u16(0x10000 - 24).u16(64).zeros(20);                  // 64: quarter marker
  b.u16(30 | 1 << 11).u16(24 | 3 << 11).zeros(26);        // 88: particle, 30 bytes, type 3
  b.u16(0x10000 - 10).u16(30 + 2048).zeros(6);            // 118: other, 10 bytes; len_prev modulo 2048
  b.u16(0).u16(10).zeros(22);                             // 128: particle without data: its 26-byte header
  b.u16(28 | 2 << 11).u16(26).zeros(24);                  // 154: particle, 28 bytes
  b.u16(0x10000 - 72).u16(28).zeros(68);                  // 182: a 72-byte header: other in format 2
  ASSERT_EQ(b.s.size(), 254u);
  Walked w = walk_bytes(b.s);
  EXPECT_EQ(damage_text(w), "");
  const std::vector<Seen> want = {
      {RecordKind::kMainHeader, 0, -64, 0, 64},       {RecordKind::kQuarter, 64, -24, 64, 24},
      {RecordKind::kParticle, 88, 30 | 1 << 11, 24 | 3 << 11, 30}, {RecordKind::kOther, 118, -10, 30 + 2048, 10},
      {RecordKind::kParticle, 128, 0, 10, 26},        {RecordKind::kParticle, 154, 28 | 2 << 11, 26, 28},
      {RecordKind::kOther, 182, -72, 28, 72},
  };
  ASSERT_EQ(w.records.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(w.records[i].kind, want[i].kind) << i;
    EXPECT_EQ(w.records[i].pos, want[i].pos) << i;
    EXPECT_EQ(w.records[i].lead, want[i].lead) << i;
    EXPECT_EQ(w.records[i].len_prev, want[i].len_prev) << i;
    EXPECT_EQ(w.records[i].length, want[i].length) << i;
  }
  // In format 3 the 72-byte record is the main header.
  Walked w3 = walk_bytes(b.s, {72, 26});
  ASSERT_EQ(w3.records.size(), want.size());
  EXPECT_EQ(w3.records.back().kind, RecordKind::kMainHeader);
  EXPECT_EQ(w3.records.front().kind, RecordKind::kOther);
}

// A record of another kind than a particle gives the length before it as
// the readers' backward walk takes it: the signed remainder of len_prev by
// 2048, so a len_prev with its top bit set names no length.
TEST(RecordWalk, NegativeWordRecordsLinkBySignedRemainder) {
  auto day = [](unsigned quarter_len_prev) {
    Bytes b;
    b.u16(0x10000 - 64).u16(0).zeros(60);
    b.u16(0x10000 - 24).u16(quarter_len_prev).zeros(20);  // 64
    for (int i = 0; i < 4; ++i) b.u16(30 | 1 << 11).u16(i == 0 ? 24 : 30).zeros(26);  // 88, 118, 148, 178
    return b.s;
  };
  EXPECT_EQ(damage_text(walk_bytes(day(64))), "");
  EXPECT_EQ(damage_text(walk_bytes(day(64 + 4096))), "");
  // Low 11 bits 64, but negative as a signed word: the link is broken there.
  EXPECT_EQ(damage_text(walk_bytes(day(0x8000 | 64))), "chain_break@64+0 ");
}

// ---- a day of the synthetic writer cut at every byte ---------------------------

synth::Particle drop(double tim, int lines, int width, uint16_t type = 1) {
  synth::Particle p;
  p.tim = tim;
  p.type = type;
  p.eq_diam = 120;
  for (int i = 0; i < lines; ++i) {
    p.runs_a.emplace_back(0, width - (i % 3));
    p.runs_b.emplace_back(1, width);
  }
  return p;
}

synth::Day small_day(int format) {
  synth::Day d;
  d.format = format;
  synth::MainHeader m;
  m.main_time = format == 1 ? 803174400 + 36000 : 1500000000 - 1500000000 % 86400 + 36000;
  d.records.push_back(m);
  const double line0 = 36000 * synth::kNominalLineRate;
  for (int i = 0; i < 12; ++i) {
    if (i == 5) d.records.push_back(synth::Quarter{});
    if (i == 8) {
      // A main header of another length: a record of another kind here.
      synth::MainHeader other = m;
      other.record_len = format == 4 ? 72 : 74;
      d.records.push_back(other);
    }
    synth::Particle p = drop(line0 + 1000 * i, 3 + i % 5, 5 + i);
    // A record of 256 bytes, its data padded with zeros: its first byte is
    // 0, and a cut behind that byte leaves a file ending in zeros.
    if (i == 10) p.data_bytes = 256 - synth::pixel_header_len(format);
    d.records.push_back(p);
  }
  return d;
}

using testutil::record_starts;

RecordWalk::Layout layout_of(int format) {
  return {synth::main_header_len(format), synth::pixel_header_len(format)};
}

TEST(RecordWalk, EveryCutOfAValidDayIsACleanEndOrCutShort) {
  for (int format = 1; format <= 4; ++format) {
    const synth::Day d = small_day(format);
    const std::string full = synth::particle_file_bytes(d);
    const std::vector<int64_t> starts = record_starts(d);
    ASSERT_EQ(starts.back(), static_cast<int64_t>(full.size()));
    for (size_t t = 0; t <= full.size(); ++t) {
      const std::string cut = full.substr(0, t);
      Walked w = walk_bytes(cut, layout_of(format));
      // Records wholly before the cut are yielded at their starts; the one
      // the cut falls into is cut short from its start.
      size_t whole = 0;
      while (whole + 1 < starts.size() && starts[whole + 1] <= static_cast<int64_t>(t)) ++whole;
      ASSERT_EQ(w.records.size(), whole) << "format " << format << " cut " << t;
      for (size_t i = 0; i < whole; ++i) ASSERT_EQ(w.records[i].pos, starts[i]);
      if (starts[whole] == static_cast<int64_t>(t)) {
        ASSERT_EQ(damage_text(w), "") << "format " << format << " cut " << t;
      } else {
        ASSERT_EQ(damage_text(w), "cut_short@" + std::to_string(starts[whole]) + "+" +
                                      std::to_string(static_cast<int64_t>(t) - starts[whole]) + " ")
            << "format " << format << " cut " << t;
      }
    }
  }
}

// ---- damage made on purpose -----------------------------------------------------------

struct Made {
  const char* what;
  std::string bytes;
  std::string damage;            // as damage_text gives it
  std::vector<int64_t> records;  // positions yielded
};

TEST(RecordWalk, GoesOnBehindDamageWhereTheChainIsFoundAgain) {
  const synth::Day d = small_day(2);
  const std::string full = synth::particle_file_bytes(d);
  const std::vector<int64_t> s = record_starts(d);  // 0 main, 1-5 particles, 6 quarter, 7-9, 10 other, 11-14, 15 end
  auto without = [&](std::vector<int64_t> v, std::vector<size_t> drop_idx) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < v.size(); ++i)
      if (std::find(drop_idx.begin(), drop_idx.end(), i) == drop_idx.end()) out.push_back(v[i]);
    return out;
  };
  std::vector<int64_t> all(s.begin(), s.end() - 1);
  auto set16 = [](std::string b, int64_t at, unsigned v) {
    b[static_cast<size_t>(at)] = static_cast<char>(v & 0xFF);
    b[static_cast<size_t>(at + 1)] = static_cast<char>(v >> 8);
    return b;
  };
  auto lead = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(full[s[i]]) |
                                                           static_cast<unsigned char>(full[s[i] + 1]) << 8); };
  std::vector<Made> cases;
  // len_prev of the fourth particle names another length.
  cases.push_back({"len_prev", set16(full, s[4] + 2, 7), "chain_break@" + std::to_string(s[4]) + "+0 ", all});
  // The third particle's length word claims 40 bytes more / 10 bytes fewer.
  for (int delta : {40, -10}) {
    const unsigned l = lead(3);
    cases.push_back({delta > 0 ? "longer" : "shorter", set16(full, s[3], (l & ~0x7FFu) | ((l & 0x7FF) + delta)),
                     "bad_length@" + std::to_string(s[3]) + "+" + std::to_string(s[4] - s[3]) + " ",
                     without(all, {3})});
  }
  // Garbage of 37 bytes between the seventh and eighth records.
  {
    std::string g = full;
    g.insert(static_cast<size_t>(s[7]), std::string(37, '\x5a'));
    std::vector<int64_t> r(all.begin(), all.begin() + 7);
    for (size_t i = 7; i < all.size(); ++i) r.push_back(all[i] + 37);
    cases.push_back({"garbage", g, "chain_break@" + std::to_string(s[7]) + "+37 ", r});
  }
  // 300 zero bytes in place of records 8 and 9 and part of the raw record: found again at 11.
  {
    std::string g = full;
    const int64_t from = s[8], len = s[11] - s[8];
    g.replace(static_cast<size_t>(from), static_cast<size_t>(len), std::string(static_cast<size_t>(len), '\0'));
    cases.push_back({"zeros inside", g, "chain_break@" + std::to_string(from) + "+" + std::to_string(len) + " ",
                     without(all, {8, 9, 10})});
  }
  // Records lost: the second particle's record and the third's cut out.
  {
    std::string g = full;
    g.erase(static_cast<size_t>(s[2]), static_cast<size_t>(s[4] - s[2]));
    std::vector<int64_t> r(all.begin(), all.begin() + 2);
    for (size_t i = 4; i < all.size(); ++i) r.push_back(all[i] - (s[4] - s[2]));
    cases.push_back({"lost records", g, "chain_break@" + std::to_string(s[2]) + "+0 ", r});
  }
  // A zero-filled tail behind a whole day, and zeros in place of the last three records.
  cases.push_back({"zero tail", full + std::string(5000, '\0'),
                   "zero_tail@" + std::to_string(full.size()) + "+5000 ", all});
  {
    std::string g = full;
    g.replace(static_cast<size_t>(s[12]), g.size() - static_cast<size_t>(s[12]), g.size() - static_cast<size_t>(s[12]), '\0');
    cases.push_back({"zeroed end", g, "zero_tail@" + std::to_string(s[12]) + "+" + std::to_string(s[15] - s[12]) + " ",
                     std::vector<int64_t>(all.begin(), all.begin() + 12)});
  }
  // The last record's length word leads past the end of the file.
  cases.push_back({"last too long", set16(full, s[14], (lead(14) & ~0x7FFu) | 2000),
                   "cut_short@" + std::to_string(s[14]) + "+" + std::to_string(s[15] - s[14]) + " ",
                   std::vector<int64_t>(all.begin(), all.begin() + 14)});
  // An early record's length word leads past the end while the day goes on.
  cases.push_back({"too long for the file", set16(full, s[10], 0x10000 - 30000),
                   "bad_length@" + std::to_string(s[10]) + "+" + std::to_string(s[11] - s[10]) + " ",
                   without(all, {10})});
  for (const Made& m : cases) {
    Walked w = walk_bytes(m.bytes);
    EXPECT_EQ(damage_text(w), m.damage) << m.what;
    std::vector<int64_t> got;
    for (const Seen& x : w.records) got.push_back(x.pos);
    EXPECT_EQ(got, m.records) << m.what;
  }
}

TEST(RecordWalk, EmptyAndTinyFiles) {
  EXPECT_EQ(damage_text(walk_bytes("")), "");
  EXPECT_EQ(walk_bytes("").records.size(), 0u);
  EXPECT_EQ(damage_text(walk_bytes(std::string(1, '\x40'))), "cut_short@0+1 ");
  EXPECT_EQ(damage_text(walk_bytes(std::string(4096, '\0'))), "zero_tail@0+4096 ");
}

// A file that ends in a hole of a gigabyte: the tail is told from the
// file's data regions, not read (a file system without holes writes the
// zeros, and the walk then reads them in large blocks).
TEST(RecordWalk, SparseTailOfAFile) {
  testutil::ScratchDir dir;
  const synth::Day d = small_day(2);
  const std::string full = synth::particle_file_bytes(d);
  testutil::write_file("d.hyd", full);
  const int fd = ::open("d.hyd", O_WRONLY);
  ASSERT_GE(fd, 0);
  const off_t big = static_cast<off_t>(full.size()) + (off_t{1} << 30);
  ASSERT_EQ(::ftruncate(fd, big), 0);
  ::close(fd);
  Walked w;
  RecordWalk walk("d.hyd", {64, 26}, &w);
  ASSERT_TRUE(walk.ok());
  EXPECT_EQ(walk.zero_from(), static_cast<int64_t>(full.size()));
  nimbo::WalkRecord r;
  size_t n = 0;
  while (walk.next(&r)) ++n;
  EXPECT_EQ(n, record_starts(d).size() - 1);
  EXPECT_EQ(damage_text(w), "zero_tail@" + std::to_string(full.size()) + "+" + std::to_string(off_t{1} << 30) + " ");
}

TEST(RecordWalk, MissingFileIsNotOk) {
  testutil::ScratchDir dir;
  RecordWalk walk("none.hyd", {64, 26}, nullptr);
  EXPECT_FALSE(walk.ok());
  EXPECT_NE(walk.open_error(), 0);
  nimbo::WalkRecord r;
  EXPECT_FALSE(walk.next(&r));
}

}  // namespace
