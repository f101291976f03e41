// Child processes that do one job each and send back a text, and what
// the processes of a day say to each other.
#include <malloc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

bool start_child(const std::function<int(std::string*)>& job, Child* c) {
  return fork_connected(
      [&](int fd) {
        std::string answer;
        const int status = job(&answer);
        send_all(fd, answer.data(), answer.size());
        _exit(status);
      },
      c);
}

namespace {

// Appends what the answer has ready (one read); false at its end.
bool read_answer(Child* c, std::string* answer) {
  char buf[4096];
  for (;;) {
    const ssize_t r = read(c->fd, buf, sizeof buf);
    if (r > 0) {
      answer->append(buf, static_cast<size_t>(r));
      return true;
    }
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace

int end_child(Child* c, std::string* answer) {
  while (read_answer(c, answer)) {
  }
  close(c->fd);
  c->fd = -1;
  int status = 0;
  while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
  }
  c->pid = -1;
  return status;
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
