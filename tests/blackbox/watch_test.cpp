#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/sanitizer_annotations.h"
#include "tests/support/child_process.h"
#include "tests/support/scenario.h"
#include "tests/support/watch_lines.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Generous bounds: a tick is due every second, and the tests only fail when
// something is far later than that.
constexpr auto kLineLimit = 5s;
constexpr auto kExitLimit = 5s;

const std::string& kEmpty = kEmptyWatchLine;

#if defined(__linux__)
// The shipped program with no sound server to find, whatever runs here.
ChildOptions shippedWatch(ChildOptions options = {}) {
  options.arguments = {"watch"};
  options.environment["PULSE_SERVER"] = "unix:/nonexistent/velk-audio/native";
  return options;
}
#endif

// Runs a watch over the enumerations, one a tick, and reads the lines it
// writes; stdin gets some bytes between them, which must change nothing.
std::vector<std::string> watchLines(const json& enumerations,
                                    std::size_t expectedLines) {
  ScenarioFile scenario(nlohmann::json{{"enumerations", enumerations}});
  Child child(VELK_AUDIO_FAKE_PATH, scenario.options({"watch"}));
  std::vector<std::string> lines;
  while (lines.size() < expectedLines) {
    std::optional<std::string> next = child.readLine(kLineLimit);
    if (!next) break;
    lines.push_back(*next);
    child.write("ignored bytes\n");
  }
  // A moment more for a line that should not come.
  if (std::optional<std::string> extra = child.readLine(1200ms)) {
    lines.push_back(*extra);
  }
  const auto closed = Clock::now();
  child.closeInput();
  const ChildResult result = child.wait(kExitLimit);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(Clock::now() - closed, kExitLimit);
  EXPECT_EQ(result.error, "");
  // The end skips exit handlers and destructors, as the failure line does:
  // a tick may be inside the audio system's libraries at that moment.
  EXPECT_THAT(scenario.callLog({"exit"}), ::testing::ElementsAre("exitNow(0)"));
  return lines;
}

TEST(Watch, WritesTheListAtOnceAndAtEveryChange) {
  const json a = process(10, 100, "com.example.a");
  const json b = process(11, 200, "com.example.b");
  const json bLater = process(12, 201, "com.example.b");
  EXPECT_THAT(
      watchLines(json::array({json::array(), {a, b}, {b, a}, {a, bLater}}), 3),
      ::testing::ElementsAre(
          kEmpty, watchLine({{"com.example.a", 100}, {"com.example.b", 200}}),
          watchLine({{"com.example.a", 100}, {"com.example.b", 201}})));
}

TEST(Watch, ComparesSetsButListsEveryEntry) {
  const json a = process(10, 100, "com.example.a");
  const json aAgain = process(13, 100, "com.example.a");
  EXPECT_THAT(
      watchLines(json::array({{a, aAgain}, {a}, json::array()}), 2),
      ::testing::ElementsAre(
          watchLine({{"com.example.a", 100}, {"com.example.a", 100}}), kEmpty));
}

constexpr std::chrono::milliseconds kFirstLineLimit =
    sanitizer::kInstrumented ? 2000ms : 500ms;

TEST(Watch, TicksAtOnceThenOnceASecond) {
  // A list that differs at every tick, so that every tick writes a line.
  json enumerations = json::array();
  for (int tick = 0; tick < 20; ++tick) {
    enumerations.push_back(
        json::array({process(10, 100 + tick, "com.example.a")}));
  }
  ScenarioFile scenario(json{{"enumerations", enumerations}});
  const auto started = Clock::now();
  Child child(VELK_AUDIO_FAKE_PATH, scenario.options({"watch"}));
  ASSERT_TRUE(child.readLine(kLineLimit));
  EXPECT_LT(Clock::now() - started, kFirstLineLimit);
  // Ticks at 0, 1, 2 and 3 s: four lines in three and a half seconds.
  std::size_t lines = 1;
  const auto end = started + 3500ms;
  while (Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - Clock::now());
    if (child.readLine(left)) ++lines;
  }
  EXPECT_GE(lines, 3u);
  EXPECT_LE(lines, 5u);
  child.closeInput();
  EXPECT_EQ(child.wait(kExitLimit).status, 0);
}

TEST(Watch, EndOfInputAtStartExitsAtOnce) {
  ScenarioFile scenario(json::object());
  const auto started = Clock::now();
  const ChildResult result =
      runChild(VELK_AUDIO_FAKE_PATH, scenario.options({"watch"}));
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(Clock::now() - started, kExitLimit);
  // Whether the first line made it out before the exit is not ordered.
  EXPECT_THAT(result.output, ::testing::AnyOf("", kEmpty));
}

#if defined(__linux__)
// The shipped program on Linux; the macOS workflow runs the macOS one.
TEST(ShippedWatch, ListsNothingOnLinuxAndEndsWithItsInput) {
  Child child(VELK_AUDIO_PATH, shippedWatch());
  EXPECT_EQ(child.readLine(kLineLimit), kEmpty);
  child.closeInput();
  const ChildResult result = child.wait(kExitLimit);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kEmpty);
}

TEST(ShippedWatch, ClosedInputReadsAsEndOfInput) {
  const auto started = Clock::now();
  const ChildResult result =
      runChild(VELK_AUDIO_PATH, shippedWatch({.closeInput = true}));
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(Clock::now() - started, kExitLimit);
}

TEST(ShippedWatch, ANonBlockingInputIsWaitedOnUntilItEnds) {
  // The pipe's writer stays open and writes nothing: every read would block.
  Child child(VELK_AUDIO_PATH, shippedWatch({.nonBlockingInput = true}));
  EXPECT_EQ(child.readLine(kLineLimit), kEmpty);
  child.write("ignored bytes\n");
  // Still watching a tick later: no line (nothing changed), no end.
  EXPECT_EQ(child.readLine(1500ms), std::nullopt);
  const auto closed = Clock::now();
  child.closeInput();
  const ChildResult result = child.wait(kExitLimit);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kEmpty);
  EXPECT_LT(Clock::now() - closed, kExitLimit);
}

TEST(ShippedWatch, AnInputThatCannotBeReadCountsAsEnded) {
  // Reading a directory fails at once, and fails again on every try: the
  // watch must end rather than spin on it.
  const auto started = Clock::now();
  const ChildResult result =
      runChild(VELK_AUDIO_PATH, shippedWatch({.inputPath = "/"}));
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(Clock::now() - started, kExitLimit);
}

TEST(ShippedWatch, AClosedStandardDescriptorGetsTheNullDevice) {
  Child child(VELK_AUDIO_PATH, shippedWatch({.closeError = true}));
  ASSERT_EQ(child.readLine(kLineLimit), kEmpty);
  const std::string descriptor =
      "/proc/" + std::to_string(child.pid()) + "/fd/2";
  EXPECT_EQ(std::filesystem::read_symlink(descriptor), "/dev/null");
  child.closeInput();
  EXPECT_EQ(child.wait(kExitLimit).status, 0);
}
#endif

}  // namespace
