#include "outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "day_run.h"

namespace hydnc {

namespace {

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// fsync of what path names; false with errno.
bool sync_path(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  const int e = errno;
  close(fd);
  errno = e;
  return ok;
}

}  // namespace

unsigned creation_mask() {
  // umask can only be read by setting it: done once, before any thread
  // creates files (run() asks first).
  static const mode_t mask = [] {
    const mode_t m = umask(022);
    umask(m);
    return m;
  }();
  return mask;
}

Outputs::~Outputs() { discard(); }

void Outputs::discard() {
  for (auto& f : files_) {
    if (!f->tmp.path().empty()) unlink(f->tmp.path().c_str());
    f->tmp.release();
  }
  files_.clear();
}

bool Outputs::add(const std::string& path, bool replace, std::string* error) {
  auto f = std::make_unique<File>();
  f->path = path;
  f->replace = replace;
  // mkstemp's fresh name: two runs never share one.
  const int fd = f->tmp.create_for(path);
  if (fd < 0) {
    *error = "cannot create a file in " + directory_of(path) + ": " + std::strerror(errno);
    return false;
  }
  // mkstemp makes the file private; the product gets the permissions any
  // new file of the user gets.
  fchmod(fd, 0666 & ~creation_mask());
  close(fd);
  files_.push_back(std::move(f));
  return true;
}

bool Outputs::commit(std::string* error, std::string* exists) {
  exists->clear();
  // The data on the disk before the names: a crash never leaves a file
  // that has the name and not the content.
  for (auto& f : files_) {
    if (!sync_path(f->tmp.path(), O_RDONLY)) {
      *error = "writing " + f->path + ": " + std::strerror(errno);
      discard();
      return false;
    }
  }
  std::vector<std::string> dirs;
  for (size_t k = files_.size(); k-- > 0;) {
    File& f = *files_[k];
    const std::string& tmp = f.tmp.path();
    int r;
    if (f.replace) {
      r = rename(tmp.c_str(), f.path.c_str());
    } else {
      // A link fails where a file is already there: another run's file,
      // committed since this day began, is never replaced.
      r = link(tmp.c_str(), f.path.c_str());
      if (r == 0) unlink(tmp.c_str());
    }
    if (r != 0) {
      if (errno == EEXIST) *exists = f.path;
      else *error = "cannot rename onto " + f.path + ": " + std::strerror(errno);
      discard();
      return false;
    }
    f.tmp.release();
    const std::string dir = directory_of(f.path);
    if (dirs.empty() || dirs.back() != dir) dirs.push_back(dir);
    files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(k));
  }
  // The new names on the disk too.  The files are whole by now; a
  // directory that cannot be synced (some file systems refuse) changes
  // nothing of that.
  for (const std::string& d : dirs) (void)sync_path(d, O_RDONLY | O_DIRECTORY);
  return true;
}

}  // namespace hydnc
