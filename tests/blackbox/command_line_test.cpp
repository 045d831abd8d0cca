#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/child_process.h"
#include "tests/support/scenario.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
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
                      UsageCase{"PermissionsTrailingSpace", {"permissions "}},
                      UsageCase{"RequestTrailingSpace",
                                {"request-system-audio "}},
                      UsageCase{"WatchTrailingSpace", {"watch "}},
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
  EXPECT_THAT(
      scenario.callLog({"isOperatingSystem", "authorization", "dlopen", "TCC"}),
      ElementsAre("isOperatingSystemAtLeastVersion(14.0.0)",
                  "authorizationStatusForMediaType(audio)"));
  EXPECT_EQ(scenario.callLog().back(), "exit(0)");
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

// With no thread to be had, a command ends before it depends on one, and
// before it has asked the system anything: the output channel, and the
// trial of its thread, come first.
struct SystemFailureCase {
  const char* name;
  const char* command;
  json scenario;
  const char* message;
};

class SystemFailure : public ::testing::TestWithParam<SystemFailureCase> {};

TEST_P(SystemFailure, EndsWith71AndOnePlainLineAskingNothing) {
  ScenarioFile scenario(GetParam().scenario);
  expectLine(runChild(VELK_AUDIO_FAKE_PATH,
                      scenario.options({GetParam().command}), "", 5s),
             GetParam().message, 71);
  EXPECT_THAT(scenario.callLog({"authorization", "dlopen", "AudioHardware",
                                "AudioObject", "writeData(standardOutput"}),
              IsEmpty());
  EXPECT_EQ(scenario.callLog().back(), "exitNow(71)");
}

const char* const kNoThread =
    "velk-audio: cannot start a thread: Resource temporarily unavailable\n";
const char* const kNoDescriptor =
    "velk-audio: cannot open a file descriptor: Too many open files\n";
const char* const kNoMemory =
    "velk-audio: cannot reserve memory: Cannot allocate memory\n";

INSTANTIATE_TEST_SUITE_P(
    Commands, SystemFailure,
    ::testing::Values(
        SystemFailureCase{"Check",
                          "check",
                          {{"threadErrors", {{"trial", EAGAIN}}}},
                          kNoThread},
        SystemFailureCase{"Permissions",
                          "permissions",
                          {{"threadErrors", {{"trial", EAGAIN}}}},
                          kNoThread},
        SystemFailureCase{"Request",
                          "request-system-audio",
                          {{"threadErrors", {{"trial", EAGAIN}}}},
                          kNoThread},
        SystemFailureCase{"Watch",
                          "watch",
                          {{"threadErrors", {{"trial", EAGAIN}}}},
                          kNoThread},
        // The trial passed, and then the end-of-input thread found none.
        SystemFailureCase{"WatchEndOfInputThread",
                          "watch",
                          {{"threadErrors", {{"detached", EAGAIN}}}},
                          kNoThread},
        SystemFailureCase{"RequestDescriptors",
                          "request-system-audio",
                          {{"descriptorError", EMFILE}},
                          kNoDescriptor},
        SystemFailureCase{"WatchDescriptors",
                          "watch",
                          {{"descriptorError", EMFILE}},
                          kNoDescriptor},
        SystemFailureCase{"RequestAddressSpace",
                          "request-system-audio",
                          {{"addressSpaceError", ENOMEM}},
                          kNoMemory},
        SystemFailureCase{"WatchAddressSpace",
                          "watch",
                          {{"addressSpaceError", ENOMEM}},
                          kNoMemory}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the layer catches a thread that cannot be started, check and
// permissions have it caught instead of trying for one at every start; the
// request and the watch still try first.
TEST(SystemFailure, OnlyTheReadingCommandsLeaveTheirThreadToBeCaught) {
  struct Case {
    const char* command;
    bool caught;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"check", true, {"endOnThreadShortage()"}},
      {"permissions", true, {"endOnThreadShortage()"}},
      {"check", false, {"endOnThreadShortage()", "tryThreads(1)"}},
      {"permissions", false, {"endOnThreadShortage()", "tryThreads(1)"}},
      {"request-system-audio", true, {"tryThreads(1)"}},
      {"watch", true, {"tryThreads(3)"}},
  };
  for (const Case& c : cases) {
    ScenarioFile scenario(
        json{{"consent", {0}}, {"threadErrors", {{"caught", c.caught}}}});
    const ChildResult result =
        runChild(VELK_AUDIO_FAKE_PATH, scenario.options({c.command}));
    EXPECT_EQ(result.status, 0) << c.command;
    EXPECT_EQ(scenario.callLog({"endOnThreadShortage", "tryThreads"}), c.log)
        << c.command << (c.caught ? ", caught" : "");
  }
}

TEST(SystemFailure, TheTrialComesBeforeTheFirstProbe) {
  for (const char* command : {"check", "permissions", "request-system-audio"}) {
    ScenarioFile scenario(json{{"consent", {0}}});
    runChild(VELK_AUDIO_FAKE_PATH, scenario.options({command}));
    const std::vector<std::string> log = scenario.callLog(
        {"tryThreads", "authorization", "dlopen", "AudioHardware"});
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "tryThreads(1)") << command;
  }
}
