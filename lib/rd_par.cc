// RD_PAR: the settings file and the opening of a data set.
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

void readline(State& st, const char* code, int16_t* voidpnt) {
  int err = 0;
  FILE* f = fopen_regular("DROPLIST.SET", &err);
  if (!f) fatal_syserr(st, "*** Readline: PARAMETER_FILE", err);
  // Lines are taken in pieces of at most 79 characters, as a line buffer of
  // that size delivers them; a longer line's rest is a line of its own.
  char line[82];
  size_t n = std::strlen(code);
  bool found = false;
  while (std::fgets(line, 80, f)) {
    if (std::strncmp(line, code, n) == 0) {
      found = true;
      break;
    }
  }
  if (!found) {
    std::fclose(f);
    say(st.out, " could not find %s \n", code);
    fatal();
  }
  // The value starts in column 61; a shorter line supplies none.
  int v;
  if (std::strlen(line) > 60 && scan_int(line + 60, &v)) *voidpnt = static_cast<int16_t>(v);
  std::fclose(f);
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

void OpenDataSet(State& st, char** argv) {
  read_camera_windows(st);
  int err = 0;
  if (!st.hyd_fil.open(argv[1], &err)) {
    say(st.out, "could not open %s \n", argv[1]);
    fatal_syserr(st, "", err);
  }
  if (!derive_head_name(argv[1], &st.head_fil)) {
    say(st.out, "could not derive header file name from %s \n", argv[1]);
    fatal();
  }
  // Opened here only to check that the header file exists; BuildTimeList
  // opens it by name again.
  if (!st.headfil.open(st.head_fil, &err)) {
    say(st.out, "could not open %s \n", st.head_fil.c_str());
    fatal_syserr(st, "", err);
  }
}

void open_day(State& st, const std::string& hyd_path, const std::string& head_path) {
  int err = 0;
  if (!st.hyd_fil.open(hyd_path, &err)) {
    say(st.out, "could not open %s \n", hyd_path.c_str());
    fatal_syserr(st, "", err);
  }
  st.head_fil = head_path;
  if (!st.headfil.open(st.head_fil, &err)) {
    say(st.out, "could not open %s \n", st.head_fil.c_str());
    fatal_syserr(st, "", err);
  }
}

void OpenDataSet16(State& st, const char* hyd_path, const char* head_path) {
  read_camera_windows(st);
  int err = 0;
  if (!st.hyd_fil.open(hyd_path, &err)) {
    say(st.out, "could not open %s (1)\n", hyd_path);
    fatal_syserr(st, "", err);
  }
  st.head_fil = head_path;
  if (!st.headfil.open(st.head_fil, &err)) {
    say(st.out, "could  not open %s (2)\n", head_path);
    fatal_syserr(st, "", err);
  }
}

}  // namespace nimbo
