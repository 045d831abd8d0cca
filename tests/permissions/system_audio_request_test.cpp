#include <algorithm>
#include <nlohmann/json.hpp>

#include "output/json_line.h"
#include "permissions/permissions.h"
#include "tests/support/fake_platform_test.h"

namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The record as a JSON value, so that a test compares all of it at once.
nlohmann::json asJson(const EventRecord& record) {
  return nlohmann::json::parse(jsonLine(record).value());
}

std::string statusDetail(int status) {
  return "Error Domain=NSOSStatusErrorDomain Code=" + std::to_string(status) +
         " \"(null)\"";
}

std::vector<platform::OSStatus> failures(int count, int first = -1) {
  std::vector<platform::OSStatus> statuses;
  for (int i = 0; i < count; ++i) statuses.push_back(first - i);
  return statuses;
}

std::ptrdiff_t indexOf(const std::vector<std::string>& log,
                       const std::string& prefix, bool last = false) {
  auto matches = [&](const std::string& entry) {
    return entry.starts_with(prefix);
  };
  auto found = last ? std::find_if(log.rbegin(), log.rend(), matches).base() - 1
                    : std::find_if(log.begin(), log.end(), matches);
  return found - log.begin();
}

class RequestTest : public FakePlatformTest {
 protected:
  void TearDown() override {
    // Whatever happened, the probe's objects are gone after the request.
    EXPECT_EQ(fake::liveAudioObjects(), 0u);
    FakePlatformTest::TearDown();
  }
};

struct FinalStatusCase {
  const char* name;
  fake::ConsentLibrary library;
  std::int32_t consent;
  bool granted;
  const char* word;
};

class RequestFirstStartSucceeds
    : public RequestTest,
      public ::testing::WithParamInterface<FinalStatusCase> {};

TEST_P(RequestFirstStartSucceeds, ReportsOneAttemptAndTheFinalStatus) {
  scenario().consentLibrary = GetParam().library;
  scenario().consentResults = {GetParam().consent};
  EXPECT_EQ(asJson(Permissions::requestSystemAudio()),
            nlohmann::json({{"attempts", 1},
                            {"granted", GetParam().granted},
                            {"systemAudio", GetParam().word}}));
  EXPECT_THAT(fake::callLog({"sleep"}), IsEmpty());
  // One consent read, the final one: none comes before a start succeeds.
  EXPECT_EQ(fake::callLog({"dlopen"}).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    FinalStatuses, RequestFirstStartSucceeds,
    ::testing::Values(FinalStatusCase{"Authorized",
                                      fake::ConsentLibrary::present, 0, true,
                                      "authorized"},
                      FinalStatusCase{"Denied", fake::ConsentLibrary::present,
                                      1, false, "denied"},
                      FinalStatusCase{"Unknown", fake::ConsentLibrary::present,
                                      2, true, "unknown"},
                      FinalStatusCase{"Unavailable",
                                      fake::ConsentLibrary::missing, 0, true,
                                      "preflight_unavailable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestTest, DeniedConsentAfterAFailedStartEndsTheAttempts) {
  scenario().statuses = {{"AudioHardwareCreateProcessTap", {-50}}};
  scenario().consentResults = {1};
  EXPECT_EQ(asJson(Permissions::requestSystemAudio()),
            nlohmann::json({{"attempts", 1},
                            {"granted", false},
                            {"systemAudio", "denied"},
                            {"detail", statusDetail(-50)}}));
  EXPECT_THAT(fake::callLog({"sleep"}), IsEmpty());
  // The consent check after the failure, then the fresh final read.
  EXPECT_EQ(fake::callLog({"TCCAccessPreflight"}).size(), 2u);
}

struct ConsentByServiceCase {
  const char* name;
  std::int32_t audioCapture;
  std::int32_t screenCapture;
  int attempts;
  const char* systemAudio;
};

class RequestConsentByService
    : public RequestTest,
      public ::testing::WithParamInterface<ConsentByServiceCase> {};

// The retries end on the audio-capture consent alone: the screen-capture
// one says nothing about system audio from 14.2 on.
TEST_P(RequestConsentByService, OnlyADeniedAudioCaptureConsentEndsTheRetries) {
  scenario().statuses = {{"AudioHardwareCreateProcessTap", failures(10)}};
  scenario().consentResultsByService = {
      {"kTCCServiceAudioCapture", {GetParam().audioCapture}},
      {"kTCCServiceScreenCapture", {GetParam().screenCapture}}};
  const nlohmann::json record = asJson(Permissions::requestSystemAudio(2.5));
  EXPECT_EQ(record["attempts"], GetParam().attempts);
  EXPECT_EQ(record["granted"], false);
  EXPECT_EQ(record["systemAudio"], GetParam().systemAudio);
  EXPECT_THAT(fake::callLog({"TCCAccessPreflight"}),
              Each(::testing::StartsWith(
                  "TCCAccessPreflight(kTCCServiceAudioCapture,")));
}

INSTANTIATE_TEST_SUITE_P(
    Consents, RequestConsentByService,
    ::testing::Values(
        ConsentByServiceCase{"AudioDeniedScreenAuthorized", 1, 0, 1, "denied"},
        ConsentByServiceCase{"AudioDeniedScreenUnknown", 1, 2, 1, "denied"},
        ConsentByServiceCase{"AudioAuthorizedScreenDenied", 0, 1, 4,
                             "authorized"}),
    [](const auto& info) { return std::string(info.param.name); });

class RequestWithoutTime : public RequestTest,
                           public ::testing::WithParamInterface<double> {};

TEST_P(RequestWithoutTime, MakesExactlyOneAttempt) {
  scenario().statuses = {{"AudioHardwareCreateProcessTap", failures(10)}};
  EXPECT_EQ(asJson(Permissions::requestSystemAudio(GetParam())),
            nlohmann::json({{"attempts", 1},
                            {"granted", false},
                            {"systemAudio", "authorized"},
                            {"detail", statusDetail(-1)}}));
  EXPECT_THAT(fake::callLog({"sleep"}), IsEmpty());
  // Even with no time, the failed start is judged by the consent first, and
  // the deadline (the last boot-clock read) only then; the record's status
  // is a read of its own.
  const std::vector<std::string> log = fake::callLog();
  EXPECT_EQ(fake::callLog({"TCCAccessPreflight"}).size(), 2u);
  EXPECT_LT(indexOf(log, "TCCAccessPreflight"),
            indexOf(log, "bootClock", true));
}

INSTANTIATE_TEST_SUITE_P(Timeouts, RequestWithoutTime,
                         ::testing::Values(0.0, -5.0));

TEST_F(RequestTest, RetriesOnceASecondUntilTheDeadline) {
  scenario().statuses = {{"AudioHardwareCreateProcessTap", failures(10)}};
  EXPECT_EQ(asJson(Permissions::requestSystemAudio(2.5)),
            nlohmann::json({{"attempts", 4},
                            {"granted", false},
                            {"systemAudio", "authorized"},
                            {"detail", statusDetail(-4)}}));
  EXPECT_THAT(
      fake::callLog({"sleep"}),
      ElementsAre("sleepForTimeInterval(1.000)", "sleepForTimeInterval(1.000)",
                  "sleepForTimeInterval(1.000)"));
  // The deadline is fixed once, then compared after each failed start, on
  // the boot clock: the date, which can be set, is never read.
  EXPECT_EQ(fake::callLog({"bootClock"}).size(), 5u);
  // The consent after each of the four failed starts, the last one too,
  // and the final read.
  EXPECT_EQ(fake::callLog({"TCCAccessPreflight"}).size(), 5u);
  EXPECT_THAT(fake::callLog({"currentDate"}), IsEmpty());
  EXPECT_EQ(fake::clock() - 1000.0, 3.0);
  // The minute counts from the request's start: a first attempt that is
  // slow (a consent prompt, a server that answers late) is part of it.
  const std::vector<std::string> log = fake::callLog();
  EXPECT_LT(indexOf(log, "bootClock"),
            indexOf(log, "AudioHardwareCreateProcessTap"));
}

TEST_F(RequestTest, SuccessAfterFailuresHasNoDetail) {
  scenario().statuses = {{"AudioHardwareCreateProcessTap", failures(2)}};
  scenario().consentResults = {2};
  EXPECT_EQ(
      asJson(Permissions::requestSystemAudio()),
      nlohmann::json(
          {{"attempts", 3}, {"granted", true}, {"systemAudio", "unknown"}}));
}

TEST_F(RequestTest, DeviceStartRetriedUntilItRuns) {
  scenario().statuses = {{"AudioDeviceStart", failures(2)}};
  EXPECT_EQ(asJson(Permissions::requestSystemAudio())["attempts"], 3);
  // Only the first attempt built anything.
  EXPECT_EQ(fake::callLog({"AudioHardwareCreateProcessTap"}).size(), 1u);
  EXPECT_EQ(fake::callLog({"AudioDeviceStart"}).size(), 3u);
}

TEST_F(RequestTest, DetaillessFailureGivesTheRecordsTextForm) {
  scenario().tapUIDNull = true;
  scenario().consentResults = {1};
  EXPECT_EQ(asJson(Permissions::requestSystemAudio())["detail"],
            "CaptureError(code: \"system_audio_unavailable\", detail: nil)");
}

TEST_F(RequestTest, AFailureThatIsNoCaptureErrorIsOneMoreFailedAttempt) {
  scenario().throws = {{"AudioHardwareCreateProcessTap", "out of memory"}};
  scenario().consentResults = {1};
  EXPECT_EQ(asJson(Permissions::requestSystemAudio()),
            nlohmann::json({{"attempts", 1},
                            {"granted", false},
                            {"systemAudio", "denied"},
                            {"detail", "out of memory"}}));
}

TEST_F(RequestTest, StopsTheProbeOnceAfterTheFinalRead) {
  Permissions::requestSystemAudio();
  const std::vector<std::string> log = fake::callLog();
  EXPECT_EQ(fake::callLog({"AudioDeviceStop"}).size(), 1u);
  EXPECT_LT(indexOf(log, "TCCAccessPreflight", true),
            indexOf(log, "AudioDeviceStop"));
  EXPECT_EQ(log.back(), "AudioHardwareDestroyProcessTap(100)");
}

struct OlderSystemCase {
  const char* name;
  bool request;
  bool preflight;
  std::int32_t consent;
  bool granted;
  const char* word;
};

class RequestOnOlderSystem
    : public RequestTest,
      public ::testing::WithParamInterface<OlderSystemCase> {};

TEST_P(RequestOnOlderSystem, AsksForScreenCaptureOnce) {
  scenario().version = {14, 1, 0};
  scenario().screenCaptureRequest = GetParam().request;
  scenario().screenCapturePreflight = GetParam().preflight;
  scenario().consentResults = {GetParam().consent};
  EXPECT_EQ(asJson(Permissions::requestSystemAudio(0.0)),
            nlohmann::json({{"attempts", 1},
                            {"granted", GetParam().granted},
                            {"systemAudio", GetParam().word}}));
  EXPECT_THAT(fake::callLog({"Audio", "currentDate", "sleep"}), IsEmpty());
  EXPECT_EQ(indexOf(fake::callLog(), "CGRequestScreenCaptureAccess"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RequestOnOlderSystem,
    ::testing::Values(OlderSystemCase{"GrantedWhileConsentSaysDenied", true,
                                      false, 1, true, "denied"},
                      OlderSystemCase{"RefusedWhilePreflightSaysYes", false,
                                      true, 1, false, "authorized"},
                      OlderSystemCase{"RefusedAndUnknown", false, false, 5,
                                      false, "unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
