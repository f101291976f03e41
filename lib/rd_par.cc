// RD_PAR: the settings file and the opening of a data set.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "nimbo.h"

namespace nimbo {

namespace {

// "%d" of the value text: blanks skipped, optional sign, decimal digits.
// False when no number starts there.
bool scan_int(const char* s, int* v) {
  char* end = nullptr;
  errno = 0;
  long l = std::strtol(s, &end, 10);
  if (end == s) return false;
  // What the C library's "%d" stores for a value beyond int: the low bits
  // of the long it converted.
  *v = static_cast<int>(static_cast<unsigned long>(l));
  return true;
}

}  // namespace

namespace {

// Looks for the first line of f, from where f stands, that begins with code,
// and scans its value from column 61 into *value (kept in 16 bits; a line
// without a readable value leaves *value as it was).  False when no line
// begins with code.  Lines are taken in pieces of at most 79 characters, as
// a line buffer of that size delivers them; a longer line's rest is a line
// of its own.
bool find_setting(FILE* f, const char* code, int16_t* value) {
  char line[82];
  const size_t n = std::strlen(code);
  while (std::fgets(line, 80, f)) {
    if (std::strncmp(line, code, n) == 0) {
      // The value starts in column 61; a shorter line supplies none.
      int v;
      if (std::strlen(line) > 60 && scan_int(line + 60, &v)) *value = static_cast<int16_t>(v);
      return true;
    }
  }
  return false;
}

}  // namespace

void readline(State& st, const char* code, int16_t* value) {
  int err = 0;
  FILE* f = fopen_regular("DROPLIST.SET", &err);
  if (!f) fatal_syserr(st, "*** Readline: PARAMETER_FILE", err);
  if (!find_setting(f, code, value)) {
    std::fclose(f);
    say(st.out, " could not find %s \n", code);
    fatal();
  }
  std::fclose(f);
}

bool read_camera_windows_file(const std::string& path, CameraWindows* w, std::string* error) {
  int err = 0;
  FILE* f = fopen_regular(path.c_str(), &err);
  if (!f) {
    *error = path + ": " + error_text(err);
    return false;
  }
  CameraWindows got = *w;
  const std::pair<const char*, int16_t*> keys[] = {
      {"USE_LO_A", &got.use_lo_a}, {"USE_HI_A", &got.use_hi_a}, {"USE_LO_B", &got.use_lo_b}, {"USE_HI_B", &got.use_hi_b}};
  for (const auto& [code, value] : keys) {
    // Each key from the first line, as readline opens the file anew for it.
    std::rewind(f);
    if (!find_setting(f, code, value)) {
      std::fclose(f);
      *error = path + ": could not find " + code;
      return false;
    }
  }
  std::fclose(f);
  *w = got;
  return true;
}

bool derive_head_name(const std::string& hyd_path, std::string* head_path) {
  if (hyd_path.size() < 3) return false;
  *head_path = hyd_path.substr(0, hyd_path.size() - 3) + "hd";
  return true;
}

void read_camera_windows(State& st) {
  readline(st, "USE_LO_A", &st.use_lo_a);
  readline(st, "USE_HI_A", &st.use_hi_a);
  readline(st, "USE_LO_B", &st.use_lo_b);
  readline(st, "USE_HI_B", &st.use_hi_b);
}

namespace {

// The two files of a day, each with the message of the state's revision
// when it cannot be opened.
void open_particle_file(State& st, const std::string& path) {
  int err = 0;
  if (!st.hyd_fil.open(path, &err)) {
    say(st.out, rules_of(st.rev).cannot_open_particle_file, path.c_str());
    fatal_syserr(st, "", err);
  }
}

// Opened here only to check that the header file exists; the header-file
// walk opens it by name again.
void open_header_file(State& st, const std::string& path) {
  int err = 0;
  st.head_fil = path;
  if (!st.headfil.open(st.head_fil, &err)) {
    say(st.out, rules_of(st.rev).cannot_open_header_file, st.head_fil.c_str());
    fatal_syserr(st, "", err);
  }
}

}  // namespace

void open_day(State& st, const std::string& hyd_path, const std::string& head_path) {
  open_particle_file(st, hyd_path);
  open_header_file(st, head_path);
}

void OpenDataSet(State& st, char** argv) {
  read_camera_windows(st);
  open_particle_file(st, argv[1]);
  std::string head_path;
  if (!derive_head_name(argv[1], &head_path)) {
    say(st.out, "could not derive header file name from %s \n", argv[1]);
    fatal();
  }
  open_header_file(st, head_path);
}

void OpenDataSet16(State& st, const char* hyd_path, const char* head_path) {
  read_camera_windows(st);
  open_day(st, hyd_path, head_path);
}

}  // namespace nimbo
