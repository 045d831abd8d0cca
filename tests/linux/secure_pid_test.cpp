// A securePid that PipeWire set names the process that connected, while it
// lives, and nobody from the moment that its exit is known.
#include "platform/linux/identity/secure_pid.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using platform::procfs::ProcessExits;
using platform::procfs::SecurePid;

class SecurePidOfAProcess : public ::testing::Test {
 protected:
  ~SecurePidOfAProcess() override {
    for (pid_t child : children_) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    dispatch_release(queue_);
  }

  pid_t idle() {
    const pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    if (pid < 0) throw std::runtime_error("cannot fork");
    children_.push_back(pid);
    return pid;
  }
  // Killed, and left a zombie until the test ends.
  static void end(pid_t pid) {
    kill(pid, SIGKILL);
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  // Whether the followed process's exit reaches `exits` within 10 s.
  bool exitNoted(pid_t pid) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!exits.exited(pid)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  const platform::procfs::Surroundings here = platform::procfs::thisMachine();
  dispatch_queue_t queue_ = dispatch_queue_create("velk.exits", nullptr);
  ProcessExits exits{queue_};
  std::vector<pid_t> children_;
};

TEST_F(SecurePidOfAProcess, NamesItWhileItLivesAndNobodyOnceItsExitIsKnown) {
  const pid_t connected = idle();
  SecurePid secure(connected, exits, here);
  EXPECT_TRUE(secure.followed());
  EXPECT_EQ(secure.names(exits, here), connected);
  end(connected);
  ASSERT_TRUE(exitNoted(connected));
  EXPECT_EQ(secure.names(exits, here), std::nullopt);
  // Whatever the pid names later.
  exits.unfollow(connected);
  EXPECT_EQ(secure.names(exits, here), std::nullopt);
}

// Past the pidfds, the start time and the state in /proc tell the exit.
TEST_F(SecurePidOfAProcess, BeyondThePidfdsItsExitIsReadInProc) {
  for (std::size_t followed = 0; followed < ProcessExits::kBound; ++followed) {
    ASSERT_TRUE(exits.follow(idle()));
  }
  const pid_t connected = idle();
  SecurePid secure(connected, exits, here);
  EXPECT_FALSE(secure.followed());
  EXPECT_EQ(secure.names(exits, here), connected);
  end(connected);
  EXPECT_EQ(secure.names(exits, here), std::nullopt);
}

TEST_F(SecurePidOfAProcess, OneThatHadExitedWhenFirstSeenIsNeverNamed) {
  const pid_t connected = idle();
  end(connected);
  SecurePid secure(connected, exits, here);
  EXPECT_EQ(secure.names(exits, here), std::nullopt);
}

// Told otherwise, as by a reading that found another process at the pid.
TEST_F(SecurePidOfAProcess, OneThatEndedNamesNobody) {
  const pid_t connected = idle();
  SecurePid secure(connected, exits, here);
  secure.ended();
  EXPECT_EQ(secure.names(exits, here), std::nullopt);
}

}  // namespace
