#include "temporary_files.h"

#include <dirent.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace nimbo {

namespace {

// A slot is free (0), being filled in (1) or guards the file it names (2).
// The handler reads only slots in state 2, whose name is complete.
struct Slot {
  std::atomic<int> state{0};
  char path[PATH_MAX];
};
Slot slots[kMostHeld];
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots");

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_and_end(int sig) {
  for (Slot& s : slots)
    if (s.state.load() == 2) unlink(s.path);
  // The handler was reset on entry: the signal, raised again, ends the
  // process as soon as the handler returns.
  raise(sig);
}

// The three signals held off in the calling thread while a slot changes.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &before_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_;
};

}  // namespace

void remove_temporaries_on_signal() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  for (int sig : kSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) continue;
    // A signal the run was started to ignore (nohup, a background job of a
    // shell without job control) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = remove_and_end;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, nullptr);
  }
}

int HeldTemporary::create(const std::string& pattern) {
  release();
  path_.clear();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  SignalsHeld held;
  int slot = -1;
  if (name.size() <= PATH_MAX) {
    for (int i = 0; i < kMostHeld && slot < 0; ++i) {
      int expected = 0;
      if (slots[i].state.compare_exchange_strong(expected, 1)) slot = i;
    }
  }
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    const int e = errno;
    if (slot >= 0) slots[slot].state.store(0);
    errno = e;
    return -1;
  }
  path_ = name.data();
  if (slot >= 0) {
    std::memcpy(slots[slot].path, name.data(), name.size());
    slots[slot].state.store(2);
    slot_ = slot;
  }
  return fd;
}

int HeldTemporary::create_for(const std::string& final_path) { return create(temporary_pattern(final_path)); }

void HeldTemporary::release() {
  if (slot_ >= 0) slots[slot_].state.store(0);
  slot_ = -1;
}

namespace {

// The directory part of a path, with its slash ("" for a bare name), and
// the name.
void split_path(const std::string& path, std::string* dir, std::string* name) {
  const size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr char kTmp[] = ".tmp.";
constexpr size_t kRandomLetters = 6;  // mkstemp's XXXXXX

// Every file in dir that is a temporary file of this host, with the
// process that made it, to `take`.
template <typename F>
void each_temporary(const std::string& dir, F take) {
  const std::string d = dir.empty() ? "." : dir;
  DIR* h = opendir(d.c_str());
  if (!h) return;
  const std::string prefix = dir.empty() ? "" : (dir.back() == '/' ? dir : dir + "/");
  while (const dirent* e = readdir(h)) {
    pid_t pid = 0;
    if (!temporary_of_this_host(e->d_name, &pid)) continue;
    const std::string path = prefix + e->d_name;
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    take(path, pid);
  }
  closedir(h);
}

}  // namespace

std::string temporary_host() {
  static const std::string host = [] {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
    std::string h;
    for (const char* c = buf; *c && h.size() < 64; ++c) {
      const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                         *c == '-' || *c == '.';
      h += plain ? *c : '_';
    }
    return h.empty() ? std::string("host") : h;
  }();
  return host;
}

std::string temporary_pattern(const std::string& final_path) {
  std::string dir, name;
  split_path(final_path, &dir, &name);
  long name_max = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  const size_t most = static_cast<size_t>(name_max);
  std::string host = temporary_host();
  const std::string pid = std::to_string(getpid());
  // "." name ".tmp." host "." pid "." XXXXXX
  const auto fixed = [&] { return 1 + (sizeof kTmp - 1) + host.size() + 1 + pid.size() + 1 + kRandomLetters; };
  // Only a name limit far below the usual 255 shortens the host (never to
  // nothing: the name must still say which host made it).
  if (fixed() > most && host.size() > 1) host.resize(std::max<size_t>(1, host.size() - (fixed() - most)));
  if (fixed() + name.size() > most) {
    size_t keep = most > fixed() ? most - fixed() : 0;
    // Cut at a character's start, so that a UTF-8 name stays UTF-8.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return dir + "." + name + kTmp + host + "." + pid + "." + std::string(kRandomLetters, 'X');
}

bool temporary_of_this_host(const std::string& name, pid_t* pid) {
  // From the end: the random letters, the process id, the host.
  if (name.size() < kRandomLetters + 2 || name[0] != '.') return false;
  size_t end = name.size() - kRandomLetters - 1;
  if (name[end] != '.') return false;
  size_t start = end;
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  if (start == end || end - start > 9 || start == 0 || name[start - 1] != '.') return false;
  const pid_t p = static_cast<pid_t>(std::stol(name.substr(start, end - start)));
  const std::string rest = name.substr(0, start - 1);  // up to the host
  const std::string host = temporary_host();
  // The host as written, whole or shortened (see temporary_pattern).
  for (size_t len = host.size(); len >= 1; --len) {
    const std::string tail = kTmp + host.substr(0, len);
    if (rest.size() > tail.size() && rest.compare(rest.size() - tail.size(), tail.size(), tail) == 0) {
      *pid = p;
      return p > 0;
    }
  }
  return false;
}

void remove_temporaries_of(const std::string& dir, pid_t pid, std::vector<std::string>* removed) {
  each_temporary(dir, [&](const std::string& path, pid_t p) {
    if (p == pid && unlink(path.c_str()) == 0) removed->push_back(path);
  });
}

void remove_stale_temporaries(const std::string& dir, std::vector<StaleTemporary>* removed) {
  const pid_t self = getpid();
  each_temporary(dir, [&](const std::string& path, pid_t p) {
    // Gone: no such process.  A process of another user answers EPERM
    // and is there.
    if (p == self || kill(p, 0) == 0 || errno != ESRCH) return;
    if (unlink(path.c_str()) == 0) removed->push_back({path, p});
  });
}

}  // namespace nimbo
