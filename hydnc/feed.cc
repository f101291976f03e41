// The reading side of a fed day: the writing process, started before the
// reading, and the steps handed to it as the reading moves on.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "hydnc.h"

namespace hydnc {

namespace {

// A jump of the intervals further than this is taken for a damaged time:
// the day then goes the plain way, which leaves out what lies far off.
constexpr int64_t kLongestGap = 2 * 86400;

// The intervals a fed day may hold in shared memory: three days of the
// interval length (what the product keeps at most), and a few more.
size_t shared_capacity(const Options& o) { return static_cast<size_t>(3 * 86400 / o.interval + 4); }

}  // namespace

StepFeed::~StepFeed() {
  if (writer_.pid >= 0) {
    bool withdrawn = false;
    std::string error;
    withdraw();
    finish("", &withdrawn, &error);
  }
}

bool StepFeed::start(const std::string& path, const std::string& hyd, const Options& o, int deflate_threads,
                     DayData* d) {
  if (o.drops || !d->shared.map(shared_capacity(o))) return false;
  int feed[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, feed) != 0) return false;
  // The writer's exit status: 0 written, 1 failed (the answer says why),
  // 2 withdrawn (nothing written, nothing to say).
  const bool started = start_child(
      [&](std::string* answer) {
        close(feed[0]);
        bool withdrawn = false;
        const bool ok = write_fed(feed[1], path, hyd, o, d->shared, deflate_threads, &withdrawn, answer);
        if (withdrawn) answer->clear();
        return ok ? 0 : withdrawn ? 2 : 1;
      },
      &writer_);
  close(feed[1]);
  if (!started) {
    close(feed[0]);
    return false;
  }
  fd_ = feed[0];
  shared_ = &d->shared;
  interval_ = o.interval;
  return true;
}

bool StepFeed::send(const FeedMessage& m, const std::string& extra) {
  if (fd_ < 0) return false;
  const bool ok = send_all(fd_, &m, sizeof m) && send_all(fd_, extra.data(), extra.size());
  // A writing process that stopped reading has failed: its answer says why.
  if (!ok) withdrawn_ = true;
  return ok;
}

void StepFeed::begin(int data_format) { send(FeedMessage{FeedMessage::kBegin, data_format, 0}); }

void StepFeed::queue_step(int64_t n, int64_t slot) {
  steps_[queued_++] = FeedMessage{FeedMessage::kStep, n, slot};
  if (queued_ == kStepsAtOnce) flush_steps();
}

bool StepFeed::flush_steps() {
  const size_t n = queued_;
  queued_ = 0;
  if (n == 0 || fd_ < 0) return true;
  const bool ok = send_all(fd_, steps_, n * sizeof steps_[0]);
  if (!ok) withdrawn_ = true;
  return ok;
}

void StepFeed::advance(int64_t n, const dsd::Interval* iv) {
  const int64_t slot = shared_->slot_of(iv);
  if (slot < 0) return withdraw();
  if (have_) {
    if (n < cur_n_ || (n - cur_n_) * interval_ > kLongestGap) return withdraw();
    queue_step(cur_n_, cur_slot_);
    if (withdrawn_) return;
  }
  have_ = true;
  cur_n_ = n;
  cur_slot_ = slot;
}

void StepFeed::withdraw() {
  // The steps not sent yet would be dropped with the file anyway.
  queued_ = 0;
  if (fd_ >= 0 && !withdrawn_) send(FeedMessage{FeedMessage::kWithdraw, 0, 0});
  withdrawn_ = true;
}

bool StepFeed::finish(const std::string& warnings, bool* withdrawn, std::string* error) {
  if (writer_.pid < 0) {
    *withdrawn = true;
    return false;
  }
  if (!withdrawn_) {
    if (have_) queue_step(cur_n_, cur_slot_);
    if (flush_steps()) send(FeedMessage{FeedMessage::kEnd, static_cast<int64_t>(warnings.size()), 0}, warnings);
  }
  // The end of the socket is the end of the feed for the writing process.
  close(fd_);
  fd_ = -1;
  std::string msg;
  const ChildEnd end = end_child(&writer_, &msg);
  *withdrawn = end.answered && end.status == 2;
  if (end.answered && end.status == 0) return true;
  if (!*withdrawn) *error = end.answered && !msg.empty() ? msg : ended_abnormally("writing", end.status);
  return false;
}

}  // namespace hydnc
