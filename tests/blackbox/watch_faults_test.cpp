// The watch when its surroundings fail: the reader of its output gone, a
// record that the writer refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/scenario.h"
#include "tests/support/watch_lines.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A list that changes at every tick for a while, so that every tick writes.
json changingEveryTick() {
  json enumerations = json::array();
  for (int tick = 0; tick < 30; ++tick) {
    // json::array, since braces around one value make an array with g++ but
    // a copy of the value with clang.
    enumerations.push_back(
        json::array({process(10, 100 + tick, "com.example.a")}));
  }
  return enumerations;
}

#if defined(__linux__)
// The CPU time that a process has used so far.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stol(field);
    if (index == 15) break;
  }
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// The CPU time that a process uses while this test sleeps for `span`.
std::chrono::milliseconds cpuTimeOver(pid_t pid,
                                      std::chrono::milliseconds span) {
  const auto before = cpuTime(pid);
  std::this_thread::sleep_for(span);
  return cpuTime(pid) - before;
}
#endif

TEST(WatchFaults, ReaderGoneEndsTheWatchThroughSigpipe) {
  ScenarioFile scenario(json{{"enumerations", changingEveryTick()}});
  Child watch(VELK_AUDIO_FAKE_PATH, scenario.options({"watch"}));
  ASSERT_TRUE(watch.readLine(5s));
  watch.closeOutput();
  const ChildResult result = watch.wait(5s);
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.status, SIGPIPE);
}

#if defined(__linux__)
// Reads the child's CPU time and signal mask from /proc.
TEST(WatchFaults, ReaderGoneWithSigpipeIgnoredTheWatchGoesOnQuietly) {
  ScenarioFile scenario(json{{"enumerations", changingEveryTick()}});
  Child watch(VELK_AUDIO_FAKE_PATH, [&] {
    ChildOptions options = scenario.options({"watch"});
    options.ignorePipeSignal = true;
    return options;
  }());
  ASSERT_TRUE(watch.readLine(5s));
  // The program leaves the dispositions as it found them: it ignores what
  // this test process ignores, SIGPIPE included, and nothing else.
  EXPECT_EQ(statusField(watch.pid(), "SigIgn"),
            statusField(getpid(), "SigIgn"));
  watch.closeOutput();
  // Two or three failed writes, not a loop around them.
  EXPECT_LT(cpuTimeOver(watch.pid(), 2500ms), 500ms);
  watch.closeInput();
  const ChildResult result = watch.wait(5s);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error, "");
  // The ticks went on at one a second after the reader had gone.
  EXPECT_GE(scenario.callLog({"AudioObjectGetPropertyDataSize"}).size(), 3u);
}
#endif

#if defined(__linux__)
// The shipped program's own read of standard input: a non-blocking one
// that has nothing yet is waited on, never read again at once in a loop.
TEST(WatchFaults, AnIdleNonBlockingInputCostsNoCpuTime) {
  ChildOptions options;
  options.arguments = {"watch"};
  options.environment["PULSE_SERVER"] = "unix:/nonexistent/velk-audio/native";
  options.nonBlockingInput = true;
  Child watch(VELK_AUDIO_PATH, options);
  ASSERT_TRUE(watch.readLine(5s));
  // Two ticks without a server (measured: under 10 ms, the clock's step),
  // not a core spent on reads that would block (measured: 2400 ms).
  EXPECT_LT(cpuTimeOver(watch.pid(), 2500ms), 500ms);
  watch.closeInput();
  const ChildResult result = watch.wait(5s);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
}
#endif

TEST(WatchFaults, ARefusedRecordIsSkippedAndTheWatchGoesOn) {
  ScenarioFile scenario(
      json{{"enumerations",
            {{process(10, 100, "com.example.a")},
             {process(10, 100, "com.example.a"),
              {{"id", 11}, {"pid", 101}, {"bundleIdHex", "626164ff"}}},
             {process(12, 102, "com.example.c")}}}});
  // The second list holds a bundle identifier that is not UTF-8.
  Child watch(VELK_AUDIO_FAKE_PATH, scenario.options({"watch"}));
  EXPECT_EQ(watch.readLine(5s), watchLine({{"com.example.a", 100}}));
  EXPECT_EQ(watch.readLine(5s), watchLine({{"com.example.c", 102}}));
  watch.closeInput();
  EXPECT_EQ(watch.wait(5s).status, 0);
}

}  // namespace
