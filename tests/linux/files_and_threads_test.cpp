// The real layer's UUIDs and sleeps, which the fake layer stands in for in
// every other test.
#include <gmock/gmock.h>

#include <chrono>
#include <regex>
#include <set>

#include "platform/files_and_threads.h"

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

}  // namespace
