// The small files a product's settings come from (the station file,
// OMBRIX's param file), the checks of the validity limits, and the text a
// product may hold: one set of rules for hydnc and the Python module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "day.h"

namespace nimbo {

// The settings files are small text files: anything larger is not one (a
// device, a wrong name) and is refused before it is read.
inline constexpr size_t kMostSettingsFileBytes = 64 * 1024;

// The file at path into *text: a regular file only (a FIFO would hold the
// reader at its opening, a device such as /dev/zero never ends) of at most
// kMostSettingsFileBytes.  False with *why, which does not name the file;
// *open_errno (when given) is the errno of a failed opening, else 0.
bool read_settings_file(const std::string& path, std::string* text, std::string* why, int* open_errno = nullptr);

// The station file's keys, in the order the usage names them: a text
// field, or a number with its range.
struct StationKey {
  const char* name;
  std::string Station::*text;
  double Station::*number;
  double lo, hi;  // a number's range (infinite: any finite number)
  bool needed;
};
inline constexpr size_t kStationKeyCount = 19;
extern const StationKey kStationKeys[kStationKeyCount];
// The key of that name; nullptr when there is none.
const StationKey* station_key(const std::string& name);
// The keys' names, comma-separated.
std::string station_key_list();
// "no KEYS (station_name, ... are needed)" for the needed keys not given
// (given[k] for kStationKeys[k]); empty when none is missing.
std::string missing_station_keys(const bool given[kStationKeyCount]);

// The station file's text: `key = value` lines, blank lines and lines
// starting with # skipped.  `name` stands for the file in the messages,
// each of which names the line.  False with *error.
bool parse_station(const std::string& text, const std::string& name, Station* st, std::string* error);

// OMBRIX's parameter file read as OMBRIX reads it ("%i %i %i %f %f %f",
// up to the first value that does not convert): which of flim, oliml and
// olimu it gives (bits 1, 2, 4 of *given) and their values.  False only
// when the text could not be opened as a stream.
bool parse_param(const std::string& text, float* flim, float* oliml, float* olimu, unsigned* given);

// Where each validity limit came from, for the messages; an empty one is
// not named.
struct LimitSources {
  std::string flim, oliml, olimu;
  bool flim_from_param = false;  // flim is the param file's fourth value
};
// Why the validity limits let no particle through, or are no numbers;
// empty when they are sound.
std::string limits_problem(float flim, float oliml, float olimu, const LimitSources& sources = {});

// The code point of the UTF-8 sequence at s[i] and its length; length 0
// when the byte there starts no valid sequence (a stray continuation
// byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
uint32_t decode_utf8(const std::string& s, size_t i, size_t* len);
// The characters XML 1.0 text can hold.
bool xml_char(uint32_t cp);

// Where the first byte lies that makes s not valid UTF-8 text of
// characters XML allows (tab, line feed, carriage return and the
// printable ones), with *why; std::string::npos when there is none.
size_t first_bad_text_byte(const std::string& s, std::string* why);

// Text put into a product: file names with every byte that is not part
// of valid UTF-8, and every character XML text cannot hold, written as
// \xNN.  Names keep no control character (a line break included); other
// text keeps its line breaks and tabs.
std::string escape_name(const std::string& s);
std::string escape_text(const std::string& s);

// The library's messages as one line each, without the blank lines and
// the blanks around them that its console texts carry.
std::string message_lines(const std::string& s);

}  // namespace nimbo
