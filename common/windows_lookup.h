// The camera windows of a day for the tools that read a day from anywhere
// (hydnc, hydinfo, hydplot): DROPLIST.SET of the working directory, as the
// classic programs read it, else the one kept beside the day.  The classic
// programs themselves read the working directory's file only.
#pragma once

#include <cstdint>
#include <string>

namespace nimbo {

// Where the camera windows of a day come from and what they are.
struct FoundWindows { std::string path; int16_t lo_a = 0, hi_a = 0, lo_b = 0, hi_b = 0; };
// DROPLIST.SET of the working directory, else the one beside the day (the directory of day_path).
// false with *error (naming the file) when neither exists or the found one gives no windows.
// w->path is the file found, also when it gives no windows; empty when neither exists.
bool find_camera_windows(const std::string& day_path, FoundWindows* w, std::string* error);

// Why camera windows select nothing, naming `source` (a file, or
// "--windows"); empty when each window's low edge lies below its high edge.
// windows: use_lo_a, use_hi_a, use_lo_b, use_hi_b.
std::string windows_problem(const int16_t windows[4], const std::string& source);

}  // namespace nimbo
