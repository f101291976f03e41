// hydinfo: what a measuring day holds and whether it is whole.
//
// One pass over the day: the header file's minute index and main headers
// as it is walked, then the particle file, read once and taken both by the
// library's particle stream and by the record walk beside it.  The result
// is a Report, printed as text or as one line of JSON; inspect() and
// to_json() print nothing, for use from a library.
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
  bool has_time = false;  // false: no main header before it gave a time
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
  // The steps of the header file's walk listed: the main headers and the
  // first words of no main header, at most the first and the last few of
  // them (header_walk.h); omitted_steps were left out between.
  std::vector<Evidence> evidence;
  uint64_t omitted_steps = 0;
  uint64_t unknown_words = 0;  // words of no main header in the header file's walk
  int64_t undecided_at = -1;   // the first step that decides no format (the library stops there)

  // Header file.
  int64_t hd_size = -1;
  std::vector<int> minutes_listed;  // minute index entries that are not negative
  uint64_t hd_main_count = 0;
  std::optional<MainHeaderInfo> hd_first, hd_last;
  std::vector<Change> changes;  // the first ones
  uint64_t omitted_changes = 0;

  // Particle file.
  int64_t hyd_size = -1;
  uint64_t records[4] = {0, 0, 0, 0};  // by nimbo::RecordKind
  uint64_t particles = 0;              // read by the stream and counted
  uint64_t off_chain = 0;              // read by the stream from damaged bytes, not counted
  std::map<int, uint64_t> per_hour;
  std::vector<int> minutes_with_particles;
  std::optional<int64_t> first_ms, last_ms;  // clock time of the day, ms
  // The times of the main headers the first and the last particle fall
  // under: their UTC dates are the particles' days.
  std::optional<int32_t> first_main_time, last_main_time;
  std::optional<uint64_t> in_windows;        // with camera windows
  std::string windows_file;                  // the DROPLIST.SET that gave them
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
// derives it.  The camera windows come from DROPLIST.SET of the working
// directory, else the one beside the day.  Prints nothing.
// reference: the reading library's plain way (ParticleStream::Options).
Report inspect(const std::string& hyd_path, const std::string& hd_path, bool reference = false);

void print_text(FILE* out, const Report& r);
// One JSON object on one line, without the line end; times in ISO 8601.
std::string to_json(const Report& r);

// The whole program: arguments without the program name; returns the exit
// status, the worst of the days'.  Reports go to out, usage errors to err.
int run(const std::vector<std::string>& args, FILE* out, FILE* err);

}  // namespace hydinfo
