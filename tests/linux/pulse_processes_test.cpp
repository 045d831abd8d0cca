#include "platform/linux/pulse/pulse_processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pulse/def.h>

namespace {

using platform::pulse::ClientInfo;
using platform::pulse::ProcessObject;
using platform::pulse::ServerState;
using platform::pulse::StreamInfo;

// Sources, and the sinks whose monitors some of them are.
constexpr std::uint32_t kMic = 5;
constexpr std::uint32_t kSink = 1;
constexpr std::uint32_t kMonitor = 6;  // of kSink
constexpr std::uint32_t kLoopSink = 2;
constexpr std::uint32_t kLoopMonitor = 7;  // of kLoopSink
constexpr std::uint32_t kChainSink = 3;
constexpr std::uint32_t kChainMonitor = 8;  // of kChainSink
// Virtual sinks, whose modules play on what they are played: a combine sink
// into each of its slaves, a remap sink into its master.
constexpr std::uint32_t kCombineSink = 12;
constexpr std::uint32_t kCombineMonitor = 14;  // of kCombineSink
constexpr std::uint32_t kRemapSink = 13;
constexpr std::uint32_t kRemapMonitor = 15;  // of kRemapSink
constexpr std::uint32_t kCombine = 30;       // the module of kCombineSink
constexpr std::uint32_t kRemap = 31;         // the module of kRemapSink
// The module of the native protocol, which owns every client's streams.
constexpr std::uint32_t kProtocol = 11;

struct Client {
  std::uint32_t index;
  std::optional<pid_t> pid;  // the process established for it
  std::optional<std::string> applicationId = std::nullopt;
  std::optional<std::string> binary = "app";
  std::optional<std::string> applicationName = std::nullopt;
  std::string executable = "";
};

struct Stream {
  std::uint32_t client;
  bool record = true;
  std::uint32_t device = kMic;  // the source read, or the sink played into
  bool corked = false;
  bool uncorkedSinceCheck = false;
  std::uint32_t ownerModule = kProtocol;
};

// A record stream that is corked now but was uncorked since the last check.
constexpr Stream capturedThenCorked(std::uint32_t client) {
  return {client, true, kMic, true, true};
}

constexpr Stream playing(std::uint32_t client, std::uint32_t sink = kSink) {
  return {client, false, sink};
}

// The two streams of a loopback that `module` made from `source` to `sink`.
constexpr Stream loopbackReading(std::uint32_t module, std::uint32_t source) {
  return {PA_INVALID_INDEX, true, source, false, false, module};
}
constexpr Stream loopbackPlaying(std::uint32_t module, std::uint32_t sink) {
  return {PA_INVALID_INDEX, false, sink, false, false, module};
}
// A stream by which the virtual sink of `module` plays into `sink`.
constexpr Stream virtualSinkPlaying(std::uint32_t module, std::uint32_t sink) {
  return loopbackPlaying(module, sink);
}

struct Case {
  const char* name;
  std::vector<Client> clients;
  std::vector<Stream> streams;
  std::vector<std::string> objects;  // "pid:piri:bundle"
};

ServerState serverState(const Case& test) {
  ServerState state;
  state.monitorSources = {{kMonitor, kSink},
                          {kLoopMonitor, kLoopSink},
                          {kChainMonitor, kChainSink},
                          {kCombineMonitor, kCombineSink},
                          {kRemapMonitor, kRemapSink}};
  // The null sinks are their modules' too, which play nothing.
  state.sinkModules = {{kSink, 32},
                       {kLoopSink, 33},
                       {kChainSink, 34},
                       {kCombineSink, kCombine},
                       {kRemapSink, kRemap}};
  for (const Client& client : test.clients) {
    state.clients[client.index] = {client.pid, client.executable,
                                   client.applicationId, client.binary,
                                   client.applicationName};
  }
  std::uint32_t index = 100;
  for (const Stream& stream : test.streams) {
    (stream.record ? state.recordStreams : state.playbackStreams)[index++] = {
        stream.client, stream.corked, stream.device, stream.ownerModule,
        stream.uncorkedSinceCheck ? std::vector{stream.device}
                                  : std::vector<std::uint32_t>{}};
  }
  return state;
}

// A process object as "pid:piri:bundle", an unknown process's pid as "?"
// and its first client's index.
std::vector<std::string> describe(const ServerState& state) {
  using platform::pulse::kFirstUnknownProcessObject;
  std::vector<std::string> text;
  for (const ProcessObject& object : platform::pulse::processObjects(state)) {
    std::string pid;
    if (object.id < kFirstUnknownProcessObject) {
      EXPECT_EQ(object.id, static_cast<std::uint32_t>(object.pid) + 1);
      pid = std::to_string(object.pid);
    } else {
      // Its 'ppid' reads 0, which no process has.
      EXPECT_EQ(object.pid, 0);
      pid = "?" + std::to_string(object.id - kFirstUnknownProcessObject);
    }
    text.push_back(pid + ":" + (object.runningInput ? "1" : "0") + ":" +
                   object.bundleId);
  }
  return text;
}

class ProcessObjects : public ::testing::TestWithParam<Case> {};

TEST_P(ProcessObjects, FollowFromClientsAndStreams) {
  EXPECT_EQ(describe(serverState(GetParam())), GetParam().objects);
}

INSTANTIATE_TEST_SUITE_P(
    States, ProcessObjects,
    ::testing::Values(
        Case{"Recorder", {{1, 40}}, {{1}}, {"40:1:app"}},
        Case{"PlayerOwnsAStreamButCapturesNothing",
             {{1, 40}},
             {playing(1)},
             {"40:0:app"}},
        Case{"ClientWithoutStreamsIsNoProcess",
             {{1, 40}, {2, 41}},
             {{2}},
             {"41:1:app"}},
        Case{
            "CorkedRecorder", {{1, 40}}, {{1, true, kMic, true}}, {"40:0:app"}},
        Case{"MonitorRecorder", {{1, 40}}, {{1, true, kMonitor}}, {"40:0:app"}},
        Case{"ServerStreamsBelongToNoProcess",
             {{1, 40}},
             {{PA_INVALID_INDEX}, playing(1)},
             {"40:0:app"}},
        // Clients whose process is unknown are one object per bundle: their
        // entries would be equal, and nothing tells their processes apart.
        Case{"ClientsWhoseProcessIsUnknown",
             {{1, std::nullopt, "com.one"},
              {2, 42},
              {3, std::nullopt},
              {4, std::nullopt, "com.one"},
              {5, std::nullopt, "com.two"}},
             {{1, true, kMic, true}, {2}, {4}, {5, true, kMic, true}},
             {"?1:1:com.one", "42:1:app", "?5:0:com.two"}},
        Case{"UnknownProcessBesideAKnownOneOfItsBundle",
             {{1, std::nullopt, "com.one"}, {2, 42, "com.one"}},
             {{1}, {2}},
             {"?1:1:com.one", "42:1:com.one"}},
        Case{"UnknownProcessesWithoutANameAreOne",
             {{1, std::nullopt, std::nullopt, std::nullopt},
              {2, std::nullopt, std::nullopt, std::nullopt}},
             {{1}, {2}},
             {"?1:1:unknown"}},
        // A later client that does not capture changes nothing.
        Case{"CapturingWhereAnyClientCaptures",
             {{1, 40, "com.first"}, {2, 40, "com.second"}},
             {{1}, {2, true, kMic, true}},
             {"40:1:com.first"}},
        Case{"ClientsOfOneProcessAreOneObject",
             {{1, 40, "com.first"}, {2, 40, "com.second"}},
             {playing(1), {2, true, kMonitor}, {2}},
             {"40:1:com.second"}},
        // Two namespaced apps that both claim pid 2 are two processes here.
        Case{"ClientsOfTwoProcessesAreTwoObjects",
             {{1, 700, "com.first"}, {2, 800, "com.second"}},
             {{1}, {2}},
             {"700:1:com.first", "800:1:com.second"}},
        // A capture since the last check counts, however briefly it was.
        Case{"CorkedNowButCapturedSinceTheLastCheck",
             {{1, 40}},
             {capturedThenCorked(1)},
             {"40:1:app"}},
        // The entry is named after what captures, not after another client
        // that claims the same process with a corked stream.
        Case{
            "BundleFromTheFirstCapturingClient",
            {{1, 40, "com.corked"}, {2, 40, "com.monitor"}, {3, 40, "com.rec"}},
            {{1, true, kMic, true}, {2, true, kMonitor}, {3}},
            {"40:1:com.rec"}},
        Case{"BundleFromAClientThatCapturedSinceTheLastCheck",
             {{1, 40, "com.corked"}, {2, 40, "com.was"}},
             {{1, true, kMic, true}, capturedThenCorked(2)},
             {"40:1:com.was"}},
        Case{"BundleFromTheFirstRecordingClient",
             {{3, 40, "com.three"}, {2, 40, "com.two"}, {1, 40, "com.one"}},
             {{3}, {2}},
             {"40:1:com.two"}},
        Case{"BundleFromTheFirstClientWithoutRecording",
             {{9, 40, "com.nine"}, {4, 40, "com.four"}},
             {playing(9)},
             {"40:0:com.four"}},
        Case{"BinaryWhenNoApplicationId",
             {{1, 40, std::nullopt, "recorder"}},
             {{1}},
             {"40:1:recorder"}},
        Case{"BinaryWhenTheApplicationIdIsEmpty",
             {{1, 40, "", "recorder"}},
             {{1}},
             {"40:1:recorder"}},
        Case{"ApplicationNameWhenNoBinary",
             {{1, 40, std::nullopt, "", "Recorder"}},
             {{1}},
             {"40:1:Recorder"}},
        Case{"ExecutableWhenNoName",
             {{1, 40, std::nullopt, std::nullopt, "", "pacat"}},
             {{1}},
             {"40:1:pacat"}},
        Case{"AFixedWordWhenNothingNamesIt",
             {{1, 40, std::nullopt, std::nullopt}},
             {{1}},
             {"40:1:unknown"}},
        // A monitor carries input where the server plays into its sink what
        // it takes from a source of input, along a chain of loopbacks too.
        Case{"AMonitorFedByALoopback",
             {{1, 40}},
             {loopbackReading(20, kMic),
              loopbackPlaying(20, kLoopSink),
              {1, true, kLoopMonitor}},
             {"40:1:app"}},
        Case{"AMonitorAtTheEndOfAChainOfLoopbacks",
             {{1, 40}},
             {loopbackReading(21, kLoopMonitor),
              loopbackPlaying(21, kChainSink),
              loopbackReading(20, kMic),
              loopbackPlaying(20, kLoopSink),
              {1, true, kChainMonitor}},
             {"40:1:app"}},
        Case{"AMonitorAtTheEndOfAChainListedFromItsStart",
             {{1, 40}},
             {loopbackReading(21, kMic),
              loopbackPlaying(21, kLoopSink),
              loopbackReading(20, kLoopMonitor),
              loopbackPlaying(20, kChainSink),
              {1, true, kChainMonitor}},
             {"40:1:app"}},
        Case{"ACorkedRecorderOfAMonitorFedByALoopback",
             {{1, 40}},
             {loopbackReading(20, kMic),
              loopbackPlaying(20, kLoopSink),
              {1, true, kLoopMonitor, true}},
             {"40:0:app"}},
        Case{"AMonitorOfASinkThatOnlyPlays",
             {{1, 40}, {2, 41}},
             {playing(2, kLoopSink), {1, true, kLoopMonitor}},
             {"40:0:app", "41:0:app"}},
        // A loopback from a monitor of what is only played carries no input.
        Case{"AMonitorFedByALoopbackOfPlayedSound",
             {{1, 40}, {2, 41}},
             {playing(2),
              loopbackReading(20, kMonitor),
              loopbackPlaying(20, kLoopSink),
              {1, true, kLoopMonitor}},
             {"40:0:app", "41:0:app"}},
        // The loopback's streams are the server's: nobody's process.
        Case{"ALoopbackWithoutARecorder",
             {{1, 40}},
             {loopbackReading(20, kMic), loopbackPlaying(20, kLoopSink),
              playing(1)},
             {"40:0:app"}},
        // Every client's streams share the protocol's module: a client that
        // records the microphone and plays into a sink is no loopback.
        Case{"AClientThatRecordsAndPlaysIsNoLoopback",
             {{1, 40}, {2, 41}},
             {{2}, playing(2, kLoopSink), {1, true, kLoopMonitor}},
             {"40:0:app", "41:1:app"}},
        Case{"TheHalvesOfTwoModulesAreNoLoopback",
             {{1, 40}},
             {loopbackReading(20, kMic),
              loopbackPlaying(22, kLoopSink),
              {1, true, kLoopMonitor}},
             {"40:0:app"}},
        // A virtual sink's module plays on what it is played: into each
        // slave of a combine sink, into the master of a remap sink.
        Case{"ASlaveOfACombineSinkFedByALoopback",
             {{1, 40}},
             {loopbackReading(20, kMic),
              loopbackPlaying(20, kCombineSink),
              virtualSinkPlaying(kCombine, kLoopSink),
              virtualSinkPlaying(kCombine, kChainSink),
              {1, true, kChainMonitor}},
             {"40:1:app"}},
        Case{"ACombineSinkFedByALoopback",
             {{1, 40}},
             {loopbackReading(20, kMic),
              loopbackPlaying(20, kCombineSink),
              virtualSinkPlaying(kCombine, kLoopSink),
              {1, true, kCombineMonitor}},
             {"40:1:app"}},
        Case{"TheMasterOfARemapSinkFedByALoopback",
             {{1, 40}},
             {loopbackReading(20, kMic),
              loopbackPlaying(20, kRemapSink),
              virtualSinkPlaying(kRemap, kSink),
              {1, true, kMonitor}},
             {"40:1:app"}},
        // Through a remap sink, its master's monitor, a second loopback and
        // a combine sink, listed from the end.
        Case{"TheEndOfAChainOfVirtualSinksAndLoopbacks",
             {{1, 40}},
             {{1, true, kChainMonitor},
              virtualSinkPlaying(kCombine, kChainSink),
              loopbackPlaying(21, kCombineSink),
              loopbackReading(21, kMonitor),
              virtualSinkPlaying(kRemap, kSink),
              loopbackPlaying(20, kRemapSink),
              loopbackReading(20, kMic)},
             {"40:1:app"}},
        Case{"AVirtualSinkThatOnlyPlays",
             {{1, 40}, {2, 41}, {3, 42}},
             {playing(2, kRemapSink),
              virtualSinkPlaying(kRemap, kSink),
              {1, true, kMonitor},
              playing(3, kCombineSink),
              virtualSinkPlaying(kCombine, kLoopSink),
              {1, true, kLoopMonitor}},
             {"40:0:app", "41:0:app", "42:0:app"}},
        // Once the combine sink's stream into a slave has gone, that slave
        // is played no input, though the other one still is.
        Case{"ASlaveOfACombineSinkWhoseStreamWent",
             {{1, 40}},
             {loopbackReading(20, kMic),
              loopbackPlaying(20, kCombineSink),
              virtualSinkPlaying(kCombine, kLoopSink),
              {1, true, kChainMonitor}},
             {"40:0:app"}},
        // The server's streams of no module (as pipewire-pulse shows those
        // of PipeWire's own programs) are not one module's halves.
        Case{"TheServersStreamsOfNoModuleAreNoLoopback",
             {{1, 40}},
             {loopbackReading(PA_INVALID_INDEX, kMic),
              loopbackPlaying(PA_INVALID_INDEX, kLoopSink),
              {1, true, kLoopMonitor}},
             {"40:0:app"}},
        Case{"OrderOfFirstClients",
             {{7, 70}, {2, 20}, {5, 70}},
             {{5}, {2}},
             {"20:1:app", "70:1:app"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessObjectID, NeverNamesNoObjectOrTheSystem) {
  EXPECT_EQ(platform::pulse::processObjectID(1), 2u);
  EXPECT_EQ(platform::pulse::processObjectID(2147483647), 2147483648u);
}

}  // namespace
