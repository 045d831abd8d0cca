#include "platform/linux/pulse_processes.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "platform/linux/pulse_connection.h"

namespace platform::pulse {
namespace {

std::optional<std::string> property(const Library& pa, pa_proplist* list,
                                    const char* key) {
  const char* value = pa.pa_proplist_gets(list, key);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// What the list callbacks fill in; each request counts itself done at its
// end of list, or as failed.
struct Reading {
  const Library* pa;
  ServerState state;
  int pending = 4;
  bool failed = false;

  void finish(int eol) {
    if (eol < 0) failed = true;
    --pending;
  }
};

void onClient(pa_context*, const pa_client_info* info, int eol, void* data) {
  auto* reading = static_cast<Reading*>(data);
  if (eol != 0) return reading->finish(eol);
  const Library& pa = *reading->pa;
  reading->state.clients.push_back(
      {info->index,
       property(pa, info->proplist, PA_PROP_APPLICATION_PROCESS_ID),
       property(pa, info->proplist, PA_PROP_APPLICATION_ID),
       property(pa, info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)});
}

void onRecordStream(pa_context*, const pa_source_output_info* info, int eol,
                    void* data) {
  auto* reading = static_cast<Reading*>(data);
  if (eol != 0) return reading->finish(eol);
  reading->state.streams.push_back(
      {info->client, true, info->corked != 0, info->source});
}

void onPlaybackStream(pa_context*, const pa_sink_input_info* info, int eol,
                      void* data) {
  auto* reading = static_cast<Reading*>(data);
  if (eol != 0) return reading->finish(eol);
  reading->state.streams.push_back(
      {info->client, false, info->corked != 0, PA_INVALID_INDEX});
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* reading = static_cast<Reading*>(data);
  if (eol != 0) return reading->finish(eol);
  if (info->monitor_of_sink != PA_INVALID_INDEX) {
    reading->state.monitorSources.insert(info->index);
  }
}

}  // namespace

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

std::optional<ServerState> readServerState(Connection& connection) {
  if (!connection.connect()) return std::nullopt;
  const Library& pa = connection.pa();
  pa_context* context = connection.context();
  Reading reading{&pa};
  pa_operation* operations[] = {
      pa.pa_context_get_client_info_list(context, onClient, &reading),
      pa.pa_context_get_source_output_info_list(context, onRecordStream,
                                                &reading),
      pa.pa_context_get_sink_input_info_list(context, onPlaybackStream,
                                             &reading),
      pa.pa_context_get_source_info_list(context, onSource, &reading),
  };
  bool sent = true;
  for (pa_operation* operation : operations) sent = sent && operation;
  const bool answered =
      sent && connection.runUntil([&] { return reading.pending == 0; });
  for (pa_operation* operation : operations) {
    if (operation == nullptr) continue;
    // A reading given up must not call back into this frame later.
    if (!answered) pa.pa_operation_cancel(operation);
    pa.pa_operation_unref(operation);
  }
  if (!answered) {
    connection.reset();
    return std::nullopt;
  }
  if (reading.failed) return std::nullopt;
  return std::move(reading.state);
}

}  // namespace platform::pulse
