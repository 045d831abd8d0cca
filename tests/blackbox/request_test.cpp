#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/scenario.h"

namespace {

TEST(RequestSystemAudio, SucceedsOnTheThirdAttempt) {
  ScenarioFile scenario(nlohmann::json{
      {"consent", {0}}, {"statuses", {{"AudioDeviceStart", {-50, -50}}}}});
  const ChildResult result = runChild(
      VELK_AUDIO_FAKE_PATH, scenario.options({"request-system-audio"}));
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(
      result.error,
      "{\"attempts\":3,\"granted\":true,\"systemAudio\":\"authorized\"}\n");
  EXPECT_EQ(result.output, "");
  EXPECT_THAT(scenario.callLog({"sleep"}),
              ::testing::ElementsAre("sleepForTimeInterval(1.000)",
                                     "sleepForTimeInterval(1.000)"));
}

TEST(RequestSystemAudio, ReportsEveryFailedAttemptUntilTheDeadline) {
  // Sixty seconds of failed starts on the virtual clock: attempts at 0 to 60.
  ScenarioFile scenario(
      nlohmann::json{{"consent", {2}},
                     {"statuses",
                      {{"AudioHardwareCreateProcessTap",
                        std::vector<int>(100, 0x756E6F70)}}}});
  const ChildResult result = runChild(
      VELK_AUDIO_FAKE_PATH, scenario.options({"request-system-audio"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error,
            "{\"attempts\":61,\"detail\":\"Error Domain=NSOSStatusErrorDomain "
            "Code=1970171760 \\\"(null)\\\"\",\"granted\":false,"
            "\"systemAudio\":\"unknown\"}\n");
}

}  // namespace
