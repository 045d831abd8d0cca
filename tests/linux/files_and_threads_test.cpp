// The real layer's UUIDs and sleeps, which the fake layer stands in for in
// every other test.
#include <errno.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "platform/files_and_threads.h"
#include "tests/support/program_copy.h"
#include "tests/support/skips.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(RandomUUID, IsVersionFourInUpperCaseAndNeverRepeats) {
  // Version 4 in the third group, the RFC 4122 variant (8, 9, A or B)
  // leading the fourth.
  const std::regex form(
      "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = platform::createUUIDString();
    ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(SleepForTimeInterval, SleepsAtLeastTheWholeAndTheFraction) {
  const auto start = Clock::now();
  platform::sleepForTimeInterval(1.25);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1250));
}

TEST(SleepForTimeInterval, ReturnsAtOnceForNothingToWait) {
  for (double seconds : {0.0, -1.0, -0.0}) {
    const auto start = Clock::now();
    platform::sleepForTimeInterval(seconds);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << seconds;
  }
}

// The threads of this process, the calling one among them.
std::size_t threadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// In a child of its own, as a user that nothing else runs as: RLIMIT_NPROC
// counts that user's tasks, the child itself among them. Each count gets
// room for exactly count threads once (the trial passes), then for count - 1
// threads kRepeats times (it must fail every time). Only a gate that holds
// every trial thread until the last has started makes the trial exact: a
// thread that ended early would leave its room to the next. Without the
// gate, a trial passed 2 to 20 times in 100 at count 2, 22 to 77 at count 3
// and 75 to 98 at count 16 (measured over six runs of 200 each): the chance
// that 200 repeats of count 3 alone all miss it is below (1 - 0.22)^200, or
// 3e-22.
constexpr int kRepeats = 200;

int trialsInAChild(uid_t user) {
  if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) {
    return 10;
  }
  // ThreadSanitizer starts a thread of its own at the first thread start:
  // once it runs, the tasks of the child beside the trial's are counted.
  pid_t first = 0;
  std::thread([&first] { first = gettid(); }).join();
  const std::string firstTask = "/proc/self/task/" + std::to_string(first);
  while (std::filesystem::exists(firstTask)) std::this_thread::yield();
  const std::size_t own = threadCount();
  // The threads of the trial before are gone, room and all.
  const auto settle = [own] {
    while (threadCount() > own) std::this_thread::yield();
  };
  // The soft limit only: a user that is not root cannot raise the hard one
  // again.
  const auto room = [own](rlim_t threads) {
    rlimit limit;
    getrlimit(RLIMIT_NPROC, &limit);
    limit.rlim_cur = own + threads;
    return setrlimit(RLIMIT_NPROC, &limit) == 0;
  };
  for (const rlim_t count : {2, 3, 16}) {
    settle();
    if (!room(count) || platform::tryThreads(count) != 0) return 11;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      settle();
      if (!room(count - 1)) return 12;
      const int error = platform::tryThreads(static_cast<int>(count));
      if (error == 0) return 20 + static_cast<int>(count);
      if (error != EAGAIN) return 13;
    }
  }
  return 0;
}

TEST(TryThreads, FailsEveryTimeWithRoomForOneThreadLess) {
  if (geteuid() != 0) {
    SKIP_REFUSED("needs root, to run the trials as a user of their own");
  }
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) _exit(trialsInAChild(unusedUserId()));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 11: count threads could not be had with room for them; 20 + count: the
  // trial passed with room for one less.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
