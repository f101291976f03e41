// Child processes that do one job each and send back a text, and what
// the processes of a day say to each other.
#include <malloc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "hydnc.h"

namespace hydnc {

bool fork_connected(const std::function<void(int)>& run, Child* c) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  if (pid == 0) {
    close(sv[0]);
    run(sv[1]);
    _exit(1);  // run ends the process itself
  }
  close(sv[1]);
  c->pid = pid;
  c->fd = sv[0];
  return true;
}

namespace {

// An answer goes as its status, its length and its text.
struct AnswerHead {
  int64_t status;
  uint64_t length;
};

// Children that answered but had not ended yet.  Their exit takes a few
// milliseconds (it gives back the memory of the process, the netCDF
// libraries' pages among it), and nothing waits for it: they are reaped
// later, or by the system once this process ends.
std::vector<pid_t> g_ending;

void reap_ended() {
  for (size_t i = 0; i < g_ending.size();) {
    int status = 0;
    const pid_t r = waitpid(g_ending[i], &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) {
      ++i;
      continue;
    }
    g_ending[i] = g_ending.back();
    g_ending.pop_back();
  }
}

}  // namespace

bool start_child(const std::function<int(std::string*)>& job, Child* c) {
  reap_ended();
  return fork_connected(
      [&](int fd) {
        std::string answer;
        const int status = job(&answer);
        const AnswerHead head{status, answer.size()};
        send_all(fd, &head, sizeof head);
        send_all(fd, answer.data(), answer.size());
        _exit(status);
      },
      c);
}

ChildEnd end_child(Child* c, std::string* answer) {
  ChildEnd end;
  AnswerHead head{};
  if (read_exact(c->fd, &head, sizeof head)) {
    answer->resize(head.length);
    end.answered = read_exact(c->fd, answer->data(), answer->size());
    end.status = static_cast<int>(head.status);
  }
  if (!end.answered) answer->clear();
  close(c->fd);
  c->fd = -1;
  if (end.answered) {
    // Its job is done and its answer whole: the rest of its exit need
    // not be waited for.
    g_ending.push_back(c->pid);
    reap_ended();
  } else {
    int status = 0;
    while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
    }
    end.status = status;
  }
  c->pid = -1;
  return end;
}

bool send_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_exact(int fd, void* to, size_t n) {
  char* p = static_cast<char*>(to);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The compression allocates and frees buffers of some hundred kB for
// every chunk it writes, and a day's intervals are 22 kB each.  By default
// the C library maps blocks that large afresh each time and gives freed
// memory at the top of the heap back to the system, so each chunk, and
// each day a process takes after another, cost a round of page faults and
// zeroed pages (6000 of the 17000 page faults of writing a
// 2-million-particle day).  With these limits the same memory is used
// again; the peak stays what the largest day needs.
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

std::string ended_abnormally(const char* what, int status) {
  return std::string("the process ") + what + " the day ended abnormally (status " + std::to_string(status) + ")";
}

}  // namespace hydnc
