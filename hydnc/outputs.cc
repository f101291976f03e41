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

bool Outputs::add(const std::string& path, std::string* error) {
  auto f = std::make_unique<File>();
  f->path = path;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // mkstemp's fresh name: two runs never share one.
  const int fd = f->tmp.create(dir + "." + base + ".tmp.XXXXXX");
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

bool Outputs::commit(bool replace, std::string* error, bool* exists) {
  *exists = false;
  // The data on the disk before the names: a crash never leaves a file
  // that has the name and not the content.
  for (auto& f : files_) {
    const int fd = open(f->tmp.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    const bool synced = fsync(fd) == 0;
    const int e = errno;
    close(fd);
    if (!synced) {
      *error = "writing " + f->path + ": " + std::strerror(e);
      discard();
      return false;
    }
  }
  for (size_t k = files_.size(); k-- > 0;) {
    File& f = *files_[k];
    const std::string& tmp = f.tmp.path();
    int r;
    if (replace) {
      r = rename(tmp.c_str(), f.path.c_str());
    } else {
      r = link(tmp.c_str(), f.path.c_str());
      if (r == 0) unlink(tmp.c_str());
    }
    if (r != 0) {
      *exists = errno == EEXIST;
      *error = *exists ? f.path + " exists; kept (--force replaces it)"
                       : "cannot rename onto " + f.path + ": " + std::strerror(errno);
      discard();
      return false;
    }
    f.tmp.release();
    files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return true;
}

}  // namespace hydnc
