#include "platform/linux/pulse_processes.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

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

// The pids that more clients name than their process holds connections to
// the server: which of those clients is the process's is open, so none is.
std::unordered_set<std::int32_t> overclaimedPids(const ServerState& state) {
  struct Claims {
    std::size_t clients = 0;
    std::size_t connections = 0;
  };
  std::unordered_map<std::int32_t, Claims> claims;
  for (const auto& [index, client] : state.clients) {
    if (!client.pid || !client.connections) continue;
    Claims& entry = claims[*client.pid];
    ++entry.clients;
    // Read as each client came: the latest reading counts them all.
    entry.connections = std::max(entry.connections, *client.connections);
  }
  std::unordered_set<std::int32_t> overclaimed;
  for (const auto& [pid, entry] : claims) {
    if (entry.clients > entry.connections) overclaimed.insert(pid);
  }
  return overclaimed;
}

}  // namespace

std::vector<ProcessObject> processObjects(const ServerState& state) {
  std::unordered_map<std::uint32_t, ClientStreams> streamsOfClient;
  for (const auto& [index, stream] : state.recordStreams) {
    ClientStreams& streams = streamsOfClient[stream.client];
    streams.records = true;
    // A monitor captures what is played, not input. A stream uncorked at
    // any moment since the last check counts, however briefly it was.
    if (!state.monitorSources.contains(stream.device) &&
        (stream.uncorkedSinceCheck || !stream.corked)) {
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
  const std::unordered_set<std::int32_t> overclaimed = overclaimedPids(state);
  for (const auto& [index, client] : state.clients) {
    auto streams = streamsOfClient.find(index);
    const bool ownsStream = streams != streamsOfClient.end();
    Process* process;
    if (!client.pid || overclaimed.contains(*client.pid)) {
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
    objects.push_back(
        {process.id, process.pid, process.capturing, bundleId(*named)});
  }
  return objects;
}

}  // namespace platform::pulse
