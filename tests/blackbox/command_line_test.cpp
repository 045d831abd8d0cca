#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/scenario.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kUsage =
    "usage: velk-audio check | permissions | request-system-audio | watch\n";

ChildOptions withArguments(std::vector<std::string> arguments) {
  ChildOptions options;
  options.arguments = std::move(arguments);
  return options;
}

void expectLine(const ChildResult& result, const std::string& error,
                int status = 0) {
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, status);
  EXPECT_EQ(result.error, error);
  EXPECT_EQ(result.output, "");
}

TEST(UsageText, Is69Bytes) { EXPECT_EQ(kUsage.size(), 69u); }

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, AnythingButACommandWordGetsTheUsageText) {
  expectLine(runChild(VELK_AUDIO_PATH, withArguments(GetParam().arguments)),
             kUsage, 64);
}

INSTANTIATE_TEST_SUITE_P(
    Words, Usage,
    ::testing::Values(UsageCase{"NoArgument", {}}, UsageCase{"Empty", {""}},
                      UsageCase{"OtherCase", {"Check"}},
                      UsageCase{"LeadingSpace", {" check"}},
                      UsageCase{"TrailingSpace", {"check "}},
                      UsageCase{"Prefix", {"permission"}},
                      UsageCase{"Abbreviation", {"request-sy"}},
                      UsageCase{"Unknown", {"help"}},
                      UsageCase{"CommandSecond", {"x", "check"}}),
    [](const auto& info) { return std::string(info.param.name); });

#if defined(__linux__)
// The shipped program on Linux, which stands in for a system with every
// service, grants audio capture and has no consent library. On macOS the
// answers are the machine's own; the macOS workflow checks their form.
TEST(ShippedProgram, Permissions) {
  expectLine(runChild(VELK_AUDIO_PATH, withArguments({"permissions"})),
             "{\"microphone\":\"granted\",\"systemAudio\":"
             "\"preflight_unavailable\"}\n");
}

TEST(ShippedProgram, Check) {
  expectLine(runChild(VELK_AUDIO_PATH, withArguments({"check"})),
             "{\"microphone\":\"granted\",\"systemAudio\":\"supported\"}\n");
}

TEST(ShippedProgram, ExtraArgumentsChangeNothing) {
  expectLine(runChild(VELK_AUDIO_PATH,
                      withArguments({"check", "permissions", "--help"})),
             "{\"microphone\":\"granted\",\"systemAudio\":\"supported\"}\n");
}
#endif

struct CheckCase {
  const char* version;
  const char* systemAudio;
};

class CheckOnSystem : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckOnSystem, SupportedFromSystem14) {
  ScenarioFile scenario(
      nlohmann::json{{"version", GetParam().version}, {"microphone", 2}});
  expectLine(runChild(VELK_AUDIO_FAKE_PATH, scenario.options({"check"})),
             std::string("{\"microphone\":\"denied\",\"systemAudio\":\"") +
                 GetParam().systemAudio + "\"}\n");
}

INSTANTIATE_TEST_SUITE_P(Versions, CheckOnSystem,
                         ::testing::Values(CheckCase{"13.6.1", "unsupported"},
                                           CheckCase{"14.0.0", "supported"},
                                           CheckCase{"14.1.2", "supported"},
                                           CheckCase{"15.0.0", "supported"}));

TEST(Check, AsksTheVersionThenTheMicrophoneAndNoConsent) {
  ScenarioFile scenario(nlohmann::json{{"version", "13.0.0"}});
  runChild(VELK_AUDIO_FAKE_PATH, scenario.options({"check"}));
  const std::vector<std::string> log = scenario.callLog();
  std::vector<std::string> probes;
  for (const std::string& entry : log) {
    if (!entry.starts_with("writeData") && !entry.starts_with("open") &&
        !entry.starts_with("exit")) {
      probes.push_back(entry);
    }
  }
  EXPECT_THAT(probes, ElementsAre("isOperatingSystemAtLeastVersion(14.0.0)",
                                  "authorizationStatusForMediaType(audio)"));
  EXPECT_EQ(log.back(), "exit(0)");
}

TEST(Permissions, WritesThe52ByteLine) {
  ScenarioFile scenario(nlohmann::json{{"microphone", 3}, {"consent", {0}}});
  const ChildResult result =
      runChild(VELK_AUDIO_FAKE_PATH, scenario.options({"permissions"}));
  expectLine(result,
             "{\"microphone\":\"granted\",\"systemAudio\":"
             "\"authorized\"}\n");
  EXPECT_EQ(result.error.size(), 52u);
}

TEST(Watch, OnAnOlderSystemGivesTheVersionMessage) {
  ScenarioFile scenario(nlohmann::json{{"version", "13.9.9"}});
  const ChildResult result =
      runChild(VELK_AUDIO_FAKE_PATH, scenario.options({"watch"}));
  expectLine(result, "velk-audio watch requires macOS 14\n", 69);
  EXPECT_EQ(result.error.size(), 35u);
  EXPECT_THAT(scenario.callLog(),
              ElementsAre("openMissingStandardDescriptors()",
                          "isOperatingSystemAtLeastVersion(14.0.0)",
                          "writeData(standardError, 35, com.apple.main-thread)",
                          "exit(69)"));
}

}  // namespace
