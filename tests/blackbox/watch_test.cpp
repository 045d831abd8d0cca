#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/scenario.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Generous bounds: a tick is due every second, and the tests only fail when
// something is far later than that.
constexpr auto kLineLimit = 5s;
constexpr auto kExitLimit = 5s;

const std::string kEmpty = "{\"event\":\"input_processes\",\"processes\":[]}\n";

#if defined(__linux__)
// The shipped program with no sound server to find, whatever runs here.
ChildOptions shippedWatch(ChildOptions options = {}) {
  options.arguments = {"watch"};
  options.environment["PULSE_SERVER"] = "unix:/nonexistent/velk-audio/native";
  return options;
}
#endif

json process(int id, int pid, const char* bundleId) {
  return {{"id", id}, {"pid", pid}, {"bundleId", bundleId}};
}

std::string line(const std::vector<std::pair<const char*, int>>& processes) {
  std::string text = "{\"event\":\"input_processes\",\"processes\":[";
  for (std::size_t i = 0; i < processes.size(); ++i) {
    if (i > 0) text += ",";
    text += std::string("{\"bundleId\":\"") + processes[i].first +
            "\",\"pid\":" + std::to_string(processes[i].second) + "}";
  }
  return text + "]}\n";
}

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
  return lines;
}

TEST(Watch, WritesTheListAtOnceAndAtEveryChange) {
  const json a = process(10, 100, "com.example.a");
  const json b = process(11, 200, "com.example.b");
  const json bLater = process(12, 201, "com.example.b");
  EXPECT_THAT(
      watchLines(json::array({json::array(), {a, b}, {b, a}, {a, bLater}}), 3),
      ::testing::ElementsAre(
          kEmpty, line({{"com.example.a", 100}, {"com.example.b", 200}}),
          line({{"com.example.a", 100}, {"com.example.b", 201}})));
}

TEST(Watch, ComparesSetsButListsEveryEntry) {
  const json a = process(10, 100, "com.example.a");
  const json aAgain = process(13, 100, "com.example.a");
  EXPECT_THAT(
      watchLines(json::array({{a, aAgain}, {a}, json::array()}), 2),
      ::testing::ElementsAre(
          line({{"com.example.a", 100}, {"com.example.a", 100}}), kEmpty));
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
