// hydinfo: what a measuring day holds and whether it is whole.
//
// One pass over the day: the particles through the library's particle
// stream, the particle file's records through the record walk beside it,
// and the header file's minute index and main headers.  The result is a
// Report, printed as text or as one JSON object.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hydinfo {

// Exit statuses.
constexpr int kClean = 0;
constexpr int kDamaged = 1;
constexpr int kUnreadable = 2;  // also every usage error

// A problem of the day, at the byte position of the record where it starts.
struct Damage {
  std::string kind;  // chain_break, cut_short, zero_tail, before_main_header,
                     // time_backwards, unlisted_main_header, bad_length,
                     // read_error, readers_stop
  int64_t position = 0;
  int64_t skipped = 0;  // bytes the record walk skipped from there
  std::string detail;
};

// What the report shows of one main header.
struct MainHeaderInfo {
  int64_t position = 0;  // in its file
  int length = 0;        // 64, 72 or 74
  int32_t main_time = 0;
  double line_frequ = 0;
  float delta_h[3] = {0, 0, 0};
  int16_t half_width = 0, gate1 = 0, gate2 = 0, oeu_nr = 0;
};

// One step of the header file's walk as the format decision takes it.
struct Evidence {
  int64_t position = 0;
  int16_t lead = 0;
  int32_t main_time = 0;  // the time the step decides by
  bool whole = true;      // a main header cut short by the end decides nothing
  int decides = 0;        // the data format this step gives, 0 for none
};

// A change of line rate or gates from one main header of the header file
// to the next.
struct Change {
  int32_t main_time = 0;
  std::string what;  // "line_rate" or "gates"
  std::string from, to;
};

struct Report {
  std::string hyd_path, hd_path;
  // Set when the day could not be read at all (exit status 2).
  std::string unreadable;

  // Data format.
  int format = 0;
  int mainh_len = 0, pixh_len = 0;
  double clock_frequ = 0;
  std::vector<Evidence> evidence;
  uint64_t unknown_words = 0;  // words of no main header in the header file's walk

  // Header file.
  int64_t hd_size = -1;
  std::vector<int> minutes_listed;  // minute index entries that are not negative
  std::vector<MainHeaderInfo> hd_mains;
  std::vector<Change> changes;

  // Particle file.
  int64_t hyd_size = -1;
  uint64_t records[4] = {0, 0, 0, 0};  // by nimbo::RecordKind
  uint64_t particles = 0;              // read by the stream and counted
  uint64_t off_chain = 0;              // read by the stream from damaged bytes, not counted
  std::map<int, uint64_t> per_hour;
  std::vector<int> minutes_with_particles;
  std::optional<int64_t> first_ms, last_ms;  // clock time of the day, ms
  std::optional<uint64_t> in_windows;        // with DROPLIST.SET
  uint64_t valid = 0;                        // kept by OMBRIX's default validity test
  int64_t skipped_bytes = 0;

  std::vector<Damage> damage;  // in file order
  std::vector<std::string> notes;
  // The readers' messages, as they gave them.
  std::string reader_messages;
  std::optional<int64_t> readers_stop;

  int status() const { return !unreadable.empty() ? kUnreadable : damage.empty() ? kClean : kDamaged; }
  std::string verdict() const;
};

// Inspects the day.  hd_path empty: derived from hyd_path as DROPLIST
// derives it.  DROPLIST.SET is looked for in the working directory.
Report inspect(const std::string& hyd_path, const std::string& hd_path);

void print_text(FILE* out, const Report& r);
std::string to_json(const Report& r);  // one object, no line end

// The whole program: arguments without the program name; returns the exit
// status.  Reports go to out, usage errors to err.
int run(const std::vector<std::string>& args, FILE* out, FILE* err);

}  // namespace hydinfo
