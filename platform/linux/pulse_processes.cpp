#include "platform/linux/pulse_processes.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

namespace platform::pulse {

std::optional<std::int32_t> parseProcessId(const std::string& text) {
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [rest, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || text[0] == '-' || text[0] == '+' ||
      error != std::errc() || rest != end || value <= 0) {
    return std::nullopt;
  }
  return value;
}

std::vector<ProcessObject> processObjects(const ServerState& state) {
  std::vector<ClientInfo> clients = state.clients;
  std::sort(clients.begin(), clients.end(),
            [](const ClientInfo& a, const ClientInfo& b) {
              return a.index < b.index;
            });

  std::map<std::uint32_t, std::int32_t> pidOfClient;
  for (const ClientInfo& client : clients) {
    if (!client.processId) continue;
    if (auto pid = parseProcessId(*client.processId)) {
      pidOfClient[client.index] = *pid;
    }
  }

  struct Streams {
    bool any = false;
    bool capturing = false;
  };
  std::map<std::int32_t, Streams> streamsOfPid;
  std::set<std::uint32_t> recordingClients;
  for (const StreamInfo& stream : state.streams) {
    auto owner = pidOfClient.find(stream.client);
    if (owner == pidOfClient.end()) continue;
    Streams& streams = streamsOfPid[owner->second];
    streams.any = true;
    if (stream.record) {
      recordingClients.insert(stream.client);
      // A monitor captures what is played, not input.
      if (!stream.corked && !state.monitorSources.contains(stream.source)) {
        streams.capturing = true;
      }
    }
  }

  std::vector<ProcessObject> objects;
  std::map<std::int32_t, std::size_t> objectOfPid;
  for (const ClientInfo& client : clients) {
    auto pid = pidOfClient.find(client.index);
    if (pid == pidOfClient.end() || !streamsOfPid.contains(pid->second)) {
      continue;
    }
    auto [entry, isNew] = objectOfPid.try_emplace(pid->second, objects.size());
    if (isNew) {
      objects.push_back({processObjectID(pid->second), pid->second,
                         streamsOfPid[pid->second].capturing, std::nullopt});
    }
  }
  // The bundle identifier comes from the process's first client that
  // records, else from its first client.
  for (ProcessObject& object : objects) {
    const ClientInfo* chosen = nullptr;
    for (const ClientInfo& client : clients) {
      auto pid = pidOfClient.find(client.index);
      if (pid == pidOfClient.end() || pid->second != object.pid) continue;
      if (chosen == nullptr) chosen = &client;
      if (recordingClients.contains(client.index)) {
        chosen = &client;
        break;
      }
    }
    object.bundleId =
        chosen->applicationId ? chosen->applicationId : chosen->binary;
  }
  return objects;
}

}  // namespace platform::pulse
