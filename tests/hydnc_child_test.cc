// The child processes that write a day: their answers arrive whole, a
// child that dies without answering is told apart, and children that
// answered are reaped although nothing waits for their exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "hydnc.h"

namespace {

// Whether the child pid has ended, without reaping it: 'e' ended and not
// reaped yet, 'r' reaped already (no such child any more), 'l' alive.
char child_state(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD ? 'r' : '?';
  return info.si_pid == pid ? 'e' : 'l';
}

TEST(HydncChild, AnswersArriveWholeWithTheirStatus) {
  // A short text, none, and one far larger than a socket's buffer, which
  // comes in many reads.
  const std::string big(3 << 20, 'x');
  const struct {
    int status;
    std::string text;
  } cases[] = {{0, "written"}, {2, ""}, {1, big}};
  for (const auto& c : cases) {
    hydnc::Child child;
    ASSERT_TRUE(hydnc::start_child(
        [&](std::string* answer) {
          *answer = c.text;
          return c.status;
        },
        &child));
    std::string answer = "left over";
    const hydnc::ChildEnd end = hydnc::end_child(&child, &answer);
    EXPECT_TRUE(end.answered);
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(answer.size(), c.text.size());
    EXPECT_TRUE(answer == c.text);
  }
}

TEST(HydncChild, AChildThatDiesWithoutAnsweringGivesItsWaitStatus) {
  hydnc::Child child;
  ASSERT_TRUE(hydnc::start_child(
      [](std::string*) -> int {
        raise(SIGKILL);
        return 0;
      },
      &child));
  std::string answer;
  const hydnc::ChildEnd end = hydnc::end_child(&child, &answer);
  EXPECT_FALSE(end.answered);
  ASSERT_TRUE(WIFSIGNALED(end.status));
  EXPECT_EQ(WTERMSIG(end.status), SIGKILL);
  EXPECT_TRUE(answer.empty());
  EXPECT_EQ(child.pid, -1);
}

TEST(HydncChild, ChildrenThatAnsweredAreReapedLater) {
  // end_child does not wait for a child that answered; the next child
  // started reaps it, so that a long batch gathers no ended processes.
  hydnc::Child first;
  ASSERT_TRUE(hydnc::start_child([](std::string*) { return 0; }, &first));
  const pid_t pid = first.pid;
  std::string answer;
  ASSERT_TRUE(hydnc::end_child(&first, &answer).answered);
  // Wait until it has ended, at most 60 s (it may have been reaped at
  // once, when it had ended before end_child looked).
  for (int i = 0; i < 6000 && child_state(pid) == 'l'; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(child_state(pid), 'l');
  hydnc::Child second;
  ASSERT_TRUE(hydnc::start_child([](std::string*) { return 0; }, &second));
  EXPECT_EQ(child_state(pid), 'r') << "the first child was not reaped";
  hydnc::end_child(&second, &answer);
}

}  // namespace
