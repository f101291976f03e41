#include "quotus.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quotus {

namespace {

static_assert(std::numeric_limits<double>::is_iec559,
              "the ratio of a zero divisor relies on IEEE division");

// Fields are separated by runs of tabs and blanks; the line end is not a
// separator and stays with the last field.
constexpr const char* kSeparators = "\t ";

// One read takes at most 29 characters of a line; longer lines arrive in
// pieces and every piece counts as a line of its own.
constexpr int kLineBuffer = 30;

// The counter is raised before each read; reading stops when it reaches
// this value, so at most 998 lines are read.
constexpr int kLineLimit = 999;

constexpr int kWantedClass = 9;

// Integer conversion of the class field: leading white space, an optional
// sign and the leading digits; the rest of the field is ignored.  A value
// beyond the range of int cannot be the wanted class, so it is clamped.
int to_class(const char* field) {
  long v = std::strtol(field, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Decimal conversion of a number field, kept in single precision.
float to_value(const char* field) {
  return static_cast<float>(std::strtod(field, nullptr));
}

void report(std::FILE* err, const char* heading, int code) {
  std::fprintf(err, "%s: %s\n", heading, std::strerror(code));
}

// fopen(path, "r") for a regular file only: a FIFO would hold the open
// until a writer came and a device may never end.  Not a regular file
// fails with *what = "not a regular file", otherwise *what is the system's
// description of the failure.
std::FILE* open_regular(const char* path, const char** what) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat sb;
  if (fd < 0 || ::fstat(fd, &sb) != 0) {
    *what = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(sb.st_mode)) {
    *what = "not a regular file";
    ::close(fd);
    return nullptr;
  }
  // The flag only served the open: reads of a regular file wait as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  std::FILE* f = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? ::fdopen(fd, "r") : nullptr;
  if (!f) {
    *what = std::strerror(errno);
    ::close(fd);
  }
  return f;
}

}  // namespace

int quotus_convert(std::FILE* in, std::FILE* out, const char* out_name,
                   std::FILE* err) {
  char line[kLineBuffer];
  float radek[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int tadlo = 0;

  for (;;) {
    ++tadlo;
    if (tadlo == kLineLimit) break;
    if (std::fgets(line, kLineBuffer, in) == nullptr) {
      if (std::ferror(in)) {
        report(err, "splotch.txt", errno);
        return 1;
      }
      break;
    }

    char* save = nullptr;
    const char* field = strtok_r(line, kSeparators, &save);
    if (field == nullptr) break;  // only tabs and blanks, not even a line end
    int trida = to_class(field);

    // A line with fewer than four fields has no ratio to give.
    bool complete = true;
    for (int i = 1; i <= 3; ++i) {
      field = strtok_r(nullptr, kSeparators, &save);
      if (field == nullptr) {
        complete = false;
        break;
      }
      radek[i] = to_value(field);
    }

    if (trida == kWantedClass && complete) {
      // The two single-precision values divided in double precision, and the
      // double printed: rounding the quotient to float first would move a
      // value close to a half across it (3 / 20 would print 0.2, not 0.1).
      // A zero divisor gives the IEEE infinity or NaN, printed as the C
      // library prints it.
      const double ratio = static_cast<double>(radek[2]) / radek[3];
      if (std::fprintf(out, "%6.1f\n", ratio) < 0) {
        report(err, out_name, errno);
        return 1;
      }
    }
  }

  if (std::fflush(out) != 0 || std::ferror(out)) {
    report(err, out_name, errno);
    return 1;
  }
  return 0;
}

int quotus_main(std::FILE* err) {
  const char* what = nullptr;
  std::FILE* in = open_regular("splotch.txt", &what);
  if (in == nullptr) {
    std::fprintf(err, "%s: %s\n", "could not open splotch.txt", what);
    return 1;
  }
  std::FILE* out = std::fopen("quotus.dat", "w");
  if (out == nullptr) {
    report(err, "could not open quotus.dat", errno);
    std::fclose(in);
    return 1;
  }

  int status = quotus_convert(in, out, "quotus.dat", err);
  std::fclose(in);
  if (std::fclose(out) != 0 && status == 0) {
    report(err, "quotus.dat", errno);
    status = 1;
  }
  return status;
}

}  // namespace quotus
