#include "platform/linux/pulse_processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pulse/def.h>

namespace {

using platform::pulse::ClientInfo;
using platform::pulse::ProcessObject;
using platform::pulse::ServerState;
using platform::pulse::StreamInfo;

constexpr std::uint32_t kMic = 5;
constexpr std::uint32_t kMonitor = 6;

ClientInfo client(std::uint32_t index, std::optional<std::string> pid,
                  std::optional<std::string> applicationId = std::nullopt,
                  std::optional<std::string> binary = "app") {
  return {index, std::move(pid), std::move(applicationId), std::move(binary)};
}

StreamInfo recording(std::uint32_t clientIndex, std::uint32_t source = kMic,
                     bool corked = false) {
  return {clientIndex, true, corked, source};
}

StreamInfo playing(std::uint32_t clientIndex) {
  return {clientIndex, false, false, PA_INVALID_INDEX};
}

// A process object as compact text: "pid:piri:bundle".
std::vector<std::string> describe(const ServerState& state) {
  std::vector<std::string> text;
  for (const ProcessObject& object : platform::pulse::processObjects(state)) {
    EXPECT_EQ(object.id, static_cast<std::uint32_t>(object.pid) + 1);
    text.push_back(std::to_string(object.pid) + ":" +
                   (object.runningInput ? "1" : "0") + ":" +
                   object.bundleId.value_or("(null)"));
  }
  return text;
}

struct Case {
  const char* name;
  ServerState state;
  std::vector<std::string> objects;
};

class ProcessObjects : public ::testing::TestWithParam<Case> {};

TEST_P(ProcessObjects, FollowFromClientsAndStreams) {
  ServerState state = GetParam().state;
  state.monitorSources = {kMonitor};
  EXPECT_EQ(describe(state), GetParam().objects);
}

INSTANTIATE_TEST_SUITE_P(
    States, ProcessObjects,
    ::testing::Values(
        Case{"Recorder", {{client(1, "40")}, {recording(1)}}, {"40:1:app"}},
        Case{"PlayerOwnsAStreamButCapturesNothing",
             {{client(1, "40")}, {playing(1)}},
             {"40:0:app"}},
        Case{"ClientWithoutStreamsIsNoProcess",
             {{client(1, "40"), client(2, "41")}, {recording(2)}},
             {"41:1:app"}},
        Case{"CorkedRecorder",
             {{client(1, "40")}, {recording(1, kMic, true)}},
             {"40:0:app"}},
        Case{"MonitorRecorder",
             {{client(1, "40")}, {recording(1, kMonitor)}},
             {"40:0:app"}},
        Case{"ServerStreamsBelongToNoProcess",
             {{client(1, "40")}, {recording(PA_INVALID_INDEX), playing(1)}},
             {"40:0:app"}},
        Case{"ClientsWithoutAValidProcessId",
             {{client(1, std::nullopt), client(2, "abc"), client(3, "-5"),
               client(4, "0"), client(5, "2147483648"), client(6, "+7"),
               client(7, "12x"), client(8, "")},
              {recording(1), recording(2), recording(3), recording(4),
               recording(5), recording(6), recording(7), recording(8)}},
             {}},
        Case{"ClientsOfOneProcessAreOneObject",
             {{client(1, "40", "com.first"), client(2, "40", "com.second")},
              {playing(1), recording(2, kMonitor), recording(2)}},
             {"40:1:com.second"}},
        Case{"BundleFromTheFirstRecordingClient",
             {{client(3, "40", "com.three"), client(2, "40", "com.two"),
               client(1, "40", "com.one")},
              {recording(3), recording(2)}},
             {"40:1:com.two"}},
        Case{"BundleFromTheFirstClientWithoutRecording",
             {{client(9, "40", "com.nine"), client(4, "40", "com.four")},
              {playing(9)}},
             {"40:0:com.four"}},
        Case{"BinaryWhenNoApplicationId",
             {{client(1, "40", std::nullopt, "recorder")}, {recording(1)}},
             {"40:1:recorder"}},
        Case{"NullWhenNeither",
             {{client(1, "40", std::nullopt, std::nullopt)}, {recording(1)}},
             {"40:1:(null)"}},
        Case{"OrderOfFirstClients",
             {{client(7, "70"), client(2, "20"), client(5, "70")},
              {recording(5), recording(2)}},
             {"20:1:app", "70:1:app"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessObjectID, NeverNamesNoObjectOrTheSystem) {
  EXPECT_EQ(platform::pulse::processObjectID(1), 2u);
  EXPECT_EQ(platform::pulse::processObjectID(2147483647), 2147483648u);
}

}  // namespace
