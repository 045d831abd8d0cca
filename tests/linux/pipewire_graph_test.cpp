// Where input flows through PipeWire's graph, and who captures it, as the
// route's own copy of the registry shows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/linux/pipewire/pipewire_graph.h"
#include "platform/linux/pipewire/pipewire_processes.h"

namespace {

using platform::pipewire::Graph;
using platform::pipewire::GraphState;
using platform::pipewire::kNoId;
using platform::pipewire::Link;
using platform::pipewire::Node;

// Nodes by their role; a case uses those it needs.
enum : std::uint32_t {
  kMic = 1,     // Audio/Source
  kVirtualMic,  // Audio/Source/Virtual, a null sink made a source
  kRecorder,    // a client's Stream/Input/Audio
  kOther,       // a second client's
  kPlayer,      // a client's Stream/Output/Audio
  kSink,        // Audio/Sink, the daemon's
  kLoopIn,      // a loopback's capture half (link group "loop")
  kLoopOut,     // its playback half
  kLoopSink,    // the sink it plays into
  kChainIn,     // a second loopback, from kLoopSink's monitor
  kChainOut,    //   into kChainSink
  kChainSink,
  kFilter,  // a filter-chain's one node
  kJack,    // a JACK client's node, of no media class
};

constexpr std::uint32_t kClient = 100;
constexpr std::uint32_t kOtherClient = 101;

Graph nodes() {
  Graph graph;
  graph.nodes = {
      {kMic, {kNoId, "Audio/Source"}},
      {kVirtualMic, {kNoId, "Audio/Source/Virtual"}},
      {kRecorder, {kClient, "Stream/Input/Audio"}},
      {kOther, {kOtherClient, "Stream/Input/Audio"}},
      {kPlayer, {kOtherClient, "Stream/Output/Audio"}},
      {kSink, {kNoId, "Audio/Sink"}},
      {kLoopIn, {kNoId, "Stream/Input/Audio", "loop"}},
      {kLoopOut, {kNoId, "Stream/Output/Audio", "loop"}},
      {kLoopSink, {kNoId, "Audio/Sink"}},
      {kChainIn, {kNoId, "Stream/Input/Audio", "chain"}},
      {kChainOut, {kNoId, "Stream/Output/Audio", "chain"}},
      {kChainSink, {kNoId, "Audio/Sink"}},
      {kFilter, {kNoId, "Audio/Sink"}},
      {kJack, {kClient, ""}},
  };
  return graph;
}

struct FlowCase {
  const char* name;
  std::vector<Link> links;  // each {from, to, carried}
  std::set<std::uint32_t> taking;
};

const FlowCase kFlows[] = {
    {"SourceIntoAClient", {{kMic, kRecorder, true}}, {kRecorder}},
    {"VirtualSourceIntoAClient", {{kVirtualMic, kRecorder, true}}, {kRecorder}},
    {"SourceIntoAJackClient", {{kMic, kJack, true}}, {kJack}},
    {"LinkThatNeverCarried", {{kMic, kRecorder, false}}, {}},
    {"Loopback",
     {{kMic, kLoopIn, true},
      {kLoopOut, kLoopSink, true},
      {kLoopSink, kRecorder, true}},
     {kLoopIn, kLoopSink, kRecorder}},
    {"LoopbackFromNothing",
     {{kLoopOut, kLoopSink, true}, {kLoopSink, kRecorder, true}},
     {}},
    {"Filter",
     {{kMic, kFilter, true}, {kFilter, kRecorder, true}},
     {kFilter, kRecorder}},
    {"MonitorOfASinkThatOnlyPlays",
     {{kPlayer, kSink, true}, {kSink, kRecorder, true}},
     {}},
    {"MonitorOfASinkThatTakesInput",
     {{kPlayer, kSink, true}, {kMic, kSink, true}, {kSink, kRecorder, true}},
     {kSink, kRecorder}},
    {"Chain",
     {{kMic, kLoopIn, true},
      {kLoopOut, kLoopSink, true},
      {kLoopSink, kChainIn, true},
      {kChainOut, kChainSink, true},
      {kChainSink, kRecorder, true}},
     {kLoopIn, kLoopSink, kChainIn, kChainSink, kRecorder}},
    {"ChainWhoseFirstLinkNeverCarried",
     {{kMic, kLoopIn, false},
      {kLoopOut, kLoopSink, true},
      {kLoopSink, kChainIn, true},
      {kChainOut, kChainSink, true},
      {kChainSink, kRecorder, true}},
     {}},
    {"ClientIntoAClient",
     {{kMic, kRecorder, true}, {kPlayer, kOther, true}},
     {kRecorder}},
};

class Flow : public ::testing::TestWithParam<FlowCase> {};

TEST_P(Flow, TakesInputWhereItFlows) {
  Graph graph = nodes();
  std::uint32_t id = 1000;
  for (const Link& link : GetParam().links) graph.links[id++] = link;
  EXPECT_EQ(platform::pipewire::nodesTakingInput(graph), GetParam().taking);
}

INSTANTIATE_TEST_SUITE_P(Graphs, Flow, ::testing::ValuesIn(kFlows),
                         [](const auto& info) { return info.param.name; });

// Who captures, from the same copy with its clients.
struct Listed {
  std::int32_t pid;
  std::string label;
  bool operator==(const Listed&) const = default;
};

std::vector<Listed> listed(const platform::pipewire::Capture& capture) {
  std::vector<Listed> entries;
  for (const auto& process : capture.processes) {
    EXPECT_TRUE(process.runningInput);
    entries.push_back({process.pid, process.bundleId});
  }
  return entries;
}

GraphState withClients() {
  GraphState state;
  state.graph = nodes();
  state.clients[kClient].named = true;
  state.clients[kOtherClient].named = true;
  state.identities[kClient].pid = 41;
  state.identities[kClient].binary = "pw-cat";
  state.identities[kOtherClient].pid = 42;
  state.identities[kOtherClient].binary = "jack_rec";
  return state;
}

TEST(Capture, ListsTheProcessOfTheNodeThatTakesInput) {
  GraphState state = withClients();
  state.graph.links[1000] = {kMic, kRecorder, true};
  state.graph.links[1001] = {kPlayer, kSink, true};
  EXPECT_EQ(listed(platform::pipewire::capture(state)),
            (std::vector<Listed>{{41, "pw-cat"}}));
}

TEST(Capture, NodesOfNoClientCarryInputButAreNobodys) {
  GraphState state = withClients();
  state.graph.links[1000] = {kMic, kLoopIn, true};
  state.graph.links[1001] = {kLoopOut, kLoopSink, true};
  EXPECT_EQ(listed(platform::pipewire::capture(state)), std::vector<Listed>{});
  state.graph.links[1002] = {kLoopSink, kOther, true};
  EXPECT_EQ(listed(platform::pipewire::capture(state)),
            (std::vector<Listed>{{42, "jack_rec"}}));
}

TEST(Capture, OneEntryPerProcessAndPerLabelWhereNoneIsKnown) {
  GraphState state = withClients();
  state.graph.nodes[kJack].client = kOtherClient;
  state.identities[kOtherClient] = state.identities[kClient];
  state.graph.links[1000] = {kMic, kRecorder, true};
  state.graph.links[1001] = {kMic, kJack, true};
  EXPECT_EQ(listed(platform::pipewire::capture(state)),
            (std::vector<Listed>{{41, "pw-cat"}}));
  state.identities[kClient].pid.reset();
  state.identities[kOtherClient].pid.reset();
  state.identities[kOtherClient].applicationId = "com.example.other";
  EXPECT_EQ(listed(platform::pipewire::capture(state)),
            (std::vector<Listed>{{0, "pw-cat"}, {0, "com.example.other"}}));
}

TEST(Capture, ClientsOfThePulseProtocolAreLeftToThatRoute) {
  GraphState state = withClients();
  state.clients[kClient].ofPulse = true;
  state.clients[kClient].serial = 77;
  state.graph.links[1000] = {kMic, kRecorder, true};
  const auto capture = platform::pipewire::capture(state);
  EXPECT_EQ(listed(capture), std::vector<Listed>{});
  EXPECT_EQ(capture.pulseClients, std::set<std::uint32_t>{77});
}

}  // namespace
