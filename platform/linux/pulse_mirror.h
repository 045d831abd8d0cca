// A copy of the sound server's clients, streams and sources, kept up to
// date through the server's change events.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/pulse_library.h"

namespace platform::pulse {

class Connection;

struct ClientInfo {
  std::uint32_t index;
  std::optional<std::string> processId;  // "application.process.id"
  std::optional<std::string> applicationId;
  std::optional<std::string> binary;  // "application.process.binary"
};

struct StreamInfo {
  std::uint32_t client;  // PA_INVALID_INDEX for the server's own streams
  bool record;
  bool corked;
  std::uint32_t source;  // what a record stream captures
};

struct ServerState {
  std::vector<ClientInfo> clients;
  std::vector<StreamInfo> streams;
  std::set<std::uint32_t> monitorSources;  // sources that are sink monitors
};

// A copy of the server's clients, streams and sources, kept up to date
// through the server's change events, so that bringing it up to date costs
// one round trip and a request for each object that changed.
class ServerMirror {
 public:
  explicit ServerMirror(Connection& connection) : connection_(connection) {}
  ServerMirror(const ServerMirror&) = delete;
  ServerMirror& operator=(const ServerMirror&) = delete;

  // The server's state now. On a new connection everything is read once and
  // the changes are subscribed to; afterwards one round trip flushes the
  // changes since the last call. Nothing when no server answers in time;
  // the mirror then starts afresh on the next call.
  std::optional<ServerState> refresh();

 private:
  struct Callbacks;

  bool load();
  bool waitForAnswers();
  void clear();

  Connection& connection_;
  pa_context* mirrored_ = nullptr;  // the context the events come from
  int pending_ = 0;                 // requests still unanswered
  bool failed_ = false;
  std::map<std::uint32_t, ClientInfo> clients_;
  std::map<std::uint32_t, StreamInfo> recordStreams_;
  std::map<std::uint32_t, StreamInfo> playbackStreams_;
  std::map<std::uint32_t, bool> sourceIsMonitor_;
};

}  // namespace platform::pulse
