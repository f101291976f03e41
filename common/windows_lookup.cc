#include "windows_lookup.h"

#include <sys/stat.h>

#include <cerrno>

#include "nimbo.h"

namespace nimbo {

namespace {

constexpr char kSettingsName[] = "DROPLIST.SET";

// Whether there is something at path to read settings from.  Anything but
// "no such file" counts: a file that is there but cannot be read is an
// error of that file, not a reason to look elsewhere.
bool present(const std::string& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// The settings file in the directory of day_path; empty for a day named
// without a directory, which lies in the working directory.
std::string beside(const std::string& day_path) {
  const size_t slash = day_path.rfind('/');
  if (slash == std::string::npos) return "";
  return day_path.substr(0, slash + 1) + kSettingsName;
}

}  // namespace

bool find_camera_windows(const std::string& day_path, FoundWindows* w, std::string* error) {
  std::string path = kSettingsName;
  if (!present(path)) {
    path = beside(day_path);
    if (path.empty() || !present(path)) {
      w->path.clear();
      *error = std::string("no ") + kSettingsName + " in the working directory" + (path.empty() ? "" : ", nor " + path);
      return false;
    }
  }
  // Named even when it gives no windows: the caller may tell the file
  // that is wrong from there being none.
  w->path = path;
  CameraWindows cw;
  if (!read_camera_windows_file(path, &cw, error)) return false;
  w->lo_a = cw.use_lo_a;
  w->hi_a = cw.use_hi_a;
  w->lo_b = cw.use_lo_b;
  w->hi_b = cw.use_hi_b;
  return true;
}

std::string windows_problem(const int16_t w[4], const std::string& source) {
  for (int cam = 0; cam < 2; ++cam) {
    const int lo = w[2 * cam], hi = w[2 * cam + 1];
    if (lo < hi) continue;
    return std::string("camera window ") + (cam ? "B" : "A") + " of " + source + " selects nothing: its low edge " +
           std::to_string(lo) + " is not below its high edge " + std::to_string(hi);
  }
  return "";
}

}  // namespace nimbo
