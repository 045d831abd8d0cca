#include "platform/linux/pulse/pulse_processes.h"

#include <algorithm>
#include <unordered_map>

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

// The monitors that carry input. A monitor carries what is played into its
// sink, which is input where the server itself plays there what it takes
// from a source of input: a loopback, whose record stream and playback
// stream belong to no client and to one module (every client's streams
// belong to its protocol's module). A loopback from such a monitor carries
// input on, however long the chain. Whether a loopback's streams are corked
// now does not matter: the server uncorks them as it pleases.
std::unordered_set<std::uint32_t> inputMonitors(const ServerState& state) {
  std::unordered_map<std::uint32_t, std::uint32_t> monitorOfSink;
  for (const auto& [source, sink] : state.monitorSources) {
    monitorOfSink[sink] = source;
  }
  struct Loopback {
    std::vector<std::uint32_t> sources;
    std::vector<std::uint32_t> sinks;
  };
  std::unordered_map<std::uint32_t, Loopback> loopbacks;
  for (const auto& [index, stream] : state.recordStreams) {
    if (stream.client != PA_INVALID_INDEX ||
        stream.ownerModule == PA_INVALID_INDEX) {
      continue;
    }
    loopbacks[stream.ownerModule].sources.push_back(stream.device);
  }
  for (const auto& [index, stream] : state.playbackStreams) {
    if (stream.client != PA_INVALID_INDEX) continue;
    auto loopback = loopbacks.find(stream.ownerModule);
    if (loopback != loopbacks.end()) {
      loopback->second.sinks.push_back(stream.device);
    }
  }
  std::unordered_set<std::uint32_t> monitors;
  const auto carriesInput = [&](std::uint32_t source) {
    return !state.monitorSources.contains(source) || monitors.contains(source);
  };
  // Each round carries input one loopback further, until none does.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [module, loopback] : loopbacks) {
      if (std::ranges::none_of(loopback.sources, carriesInput)) continue;
      for (std::uint32_t sink : loopback.sinks) {
        auto monitor = monitorOfSink.find(sink);
        if (monitor != monitorOfSink.end() &&
            monitors.insert(monitor->second).second) {
          grew = true;
        }
      }
    }
  }
  return monitors;
}

}  // namespace

std::vector<ProcessObject> processObjects(const ServerState& state) {
  const std::unordered_set<std::uint32_t> monitors = inputMonitors(state);
  std::unordered_map<std::uint32_t, ClientStreams> streamsOfClient;
  for (const auto& [index, stream] : state.recordStreams) {
    ClientStreams& streams = streamsOfClient[stream.client];
    streams.records = true;
    // A monitor captures what is played, which is input only where it came
    // from a source of input. A stream uncorked at any moment since the last
    // check counts, however briefly it was, by each source it read then.
    const auto carriesInput = [&](std::uint32_t source) {
      return !state.monitorSources.contains(source) ||
             monitors.contains(source);
    };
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
