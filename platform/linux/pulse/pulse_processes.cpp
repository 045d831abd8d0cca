#include "platform/linux/pulse/pulse_processes.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform::pulse {
namespace {

struct ClientStreams {
  bool records = false;
  bool capturing = false;
};

struct Process {
  AudioObjectID id;
  std::int32_t pid;
  const ClientInfo* firstClient;
  const ClientInfo* firstCapturing = nullptr;
  const ClientInfo* firstRecording = nullptr;
  bool ownsStream = false;
  bool capturing = false;
  std::vector<std::uint32_t> clients = {};
};

// The client's name for itself, then the kernel's for its process; an
// empty name is none.
std::string bundleId(const ClientInfo& client) {
  for (const auto* name :
       {&client.applicationId, &client.binary, &client.applicationName}) {
    if (*name && !(*name)->empty()) return **name;
  }
  if (!client.executable.empty()) return client.executable;
  return std::string(kNamelessBundle);
}

// The sinks that the server plays input into. A module's streams belong to
// no client (every client's belong to its protocol's module): a loopback's
// two, and the playback streams by which a virtual sink plays on what it is
// played, a combine sink into each of its slaves, a remap sink into its
// master. A module plays input where a stream of its own reads a source of
// input, or where a sink of its own is played input; a sink that is played
// input carries it into its monitor, which a module may read in turn.
// Followed from each source of input as far as it flows, so the order in
// which the server lists them does not matter. Whether a module's streams
// are corked now does not matter: the server uncorks them as it pleases.
std::unordered_set<std::uint32_t> inputSinks(const ServerState& state) {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> sinksOfModule;
  for (const auto& [index, stream] : state.playbackStreams) {
    if (stream.ofAModule()) {
      sinksOfModule[stream.ownerModule].push_back(stream.device);
    }
  }
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>
      readersOfMonitor;
  std::unordered_set<std::uint32_t> playing;
  std::vector<std::uint32_t> toFollow;
  const auto plays = [&](std::uint32_t module) {
    if (module != PA_INVALID_INDEX && playing.insert(module).second) {
      toFollow.push_back(module);
    }
  };
  for (const auto& [index, stream] : state.recordStreams) {
    if (!stream.ofAModule()) continue;
    if (state.monitorSources.contains(stream.device)) {
      readersOfMonitor[stream.device].push_back(stream.ownerModule);
    } else {
      plays(stream.ownerModule);
    }
  }
  std::unordered_map<std::uint32_t, std::uint32_t> monitorOfSink;
  for (const auto& [source, sink] : state.monitorSources) {
    monitorOfSink[sink] = source;
  }
  std::unordered_set<std::uint32_t> sinks;
  while (!toFollow.empty()) {
    const std::uint32_t module = toFollow.back();
    toFollow.pop_back();
    for (std::uint32_t sink : sinksOfModule[module]) {
      if (!sinks.insert(sink).second) continue;
      if (auto owner = state.sinkModules.find(sink);
          owner != state.sinkModules.end()) {
        plays(owner->second);
      }
      if (auto monitor = monitorOfSink.find(sink);
          monitor != monitorOfSink.end()) {
        for (std::uint32_t reader : readersOfMonitor[monitor->second]) {
          plays(reader);
        }
      }
    }
  }
  return sinks;
}

}  // namespace

std::vector<ProcessObject> processObjects(const ServerState& state) {
  const std::unordered_set<std::uint32_t> sinks = inputSinks(state);
  // A monitor captures what is played, which is input only where it came
  // from a source of input.
  const auto carriesInput = [&](std::uint32_t source) {
    auto monitor = state.monitorSources.find(source);
    return monitor == state.monitorSources.end() ||
           sinks.contains(monitor->second);
  };
  std::unordered_map<std::uint32_t, ClientStreams> streamsOfClient;
  for (const auto& [index, stream] : state.recordStreams) {
    ClientStreams& streams = streamsOfClient[stream.client];
    streams.records = true;
    // A stream uncorked at any moment since the last check counts, however
    // briefly it was, by each source it read then.
    if ((!stream.corked && carriesInput(stream.device)) ||
        std::ranges::any_of(stream.uncorkedOn, carriesInput)) {
      streams.capturing = true;
    }
  }
  for (const auto& [index, stream] : state.playbackStreams) {
    streamsOfClient.try_emplace(stream.client);
  }

  // Clients in index order; the server's own streams have no client here.
  std::vector<Process> processes;
  std::unordered_map<std::int32_t, std::size_t> processOfPid;
  std::unordered_map<std::string, std::size_t> unknownOfBundle;
  for (const auto& [index, client] : state.clients) {
    auto streams = streamsOfClient.find(index);
    const bool ownsStream = streams != streamsOfClient.end();
    Process* process;
    if (!client.pid) {
      if (!ownsStream) continue;
      // Clients of one bundle are one object: nothing tells their processes
      // apart.
      auto [entry, isNew] =
          unknownOfBundle.try_emplace(bundleId(client), processes.size());
      if (isNew) {
        processes.push_back(
            {unknownProcessObjectID(index), kUnknownPid, &client});
      }
      process = &processes[entry->second];
    } else {
      auto [entry, isNew] =
          processOfPid.try_emplace(*client.pid, processes.size());
      if (isNew) {
        processes.push_back(
            {processObjectID(*client.pid), *client.pid, &client});
      }
      process = &processes[entry->second];
    }
    if (!ownsStream) continue;
    process->ownsStream = true;
    process->clients.push_back(index);
    process->capturing = process->capturing || streams->second.capturing;
    if (streams->second.capturing && process->firstCapturing == nullptr) {
      process->firstCapturing = &client;
    }
    if (streams->second.records && process->firstRecording == nullptr) {
      process->firstRecording = &client;
    }
  }

  // The bundle identifier comes from the process's first client that
  // captures: another client that names the same process but only holds a
  // corked stream does not name what records. Else from its first client
  // that records, else from its first client.
  std::vector<ProcessObject> objects;
  for (const Process& process : processes) {
    if (!process.ownsStream) continue;
    const ClientInfo* named =
        process.firstCapturing != nullptr   ? process.firstCapturing
        : process.firstRecording != nullptr ? process.firstRecording
                                            : process.firstClient;
    objects.push_back({process.id, process.pid, process.capturing,
                       bundleId(*named), process.clients});
  }
  return objects;
}

}  // namespace platform::pulse
