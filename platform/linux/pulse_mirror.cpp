#include "platform/linux/pulse_mirror.h"

#include "platform/linux/pulse_connection.h"

namespace platform::pulse {
namespace {

std::optional<std::string> property(const Library& pa, pa_proplist* list,
                                    const char* key) {
  const char* value = pa.pa_proplist_gets(list, key);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// The server calls these with one object each and then once with the end of
// its answer (eol 1), or with an error (eol -1) when the object has gone.
struct ServerMirror::Callbacks {
  static void answered(ServerMirror& mirror, int eol) {
    if (eol < 0 &&
        !PA_CONTEXT_IS_GOOD(
            mirror.connection_.pa().pa_context_get_state(mirror.mirrored_))) {
      mirror.failed_ = true;
    }
    --mirror.pending_;
  }

  static void client(pa_context*, const pa_client_info* info, int eol,
                     void* data) {
    auto& mirror = *static_cast<ServerMirror*>(data);
    if (eol != 0) return answered(mirror, eol);
    const Library& pa = mirror.connection_.pa();
    mirror.clients_[info->index] = {
        info->index,
        property(pa, info->proplist, PA_PROP_APPLICATION_PROCESS_ID),
        property(pa, info->proplist, PA_PROP_APPLICATION_ID),
        property(pa, info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)};
  }

  static void recordStream(pa_context*, const pa_source_output_info* info,
                           int eol, void* data) {
    auto& mirror = *static_cast<ServerMirror*>(data);
    if (eol != 0) return answered(mirror, eol);
    mirror.recordStreams_[info->index] = {info->client, true, info->corked != 0,
                                          info->source};
  }

  static void playbackStream(pa_context*, const pa_sink_input_info* info,
                             int eol, void* data) {
    auto& mirror = *static_cast<ServerMirror*>(data);
    if (eol != 0) return answered(mirror, eol);
    mirror.playbackStreams_[info->index] = {
        info->client, false, info->corked != 0, PA_INVALID_INDEX};
  }

  static void source(pa_context*, const pa_source_info* info, int eol,
                     void* data) {
    auto& mirror = *static_cast<ServerMirror*>(data);
    if (eol != 0) return answered(mirror, eol);
    mirror.sourceIsMonitor_[info->index] =
        info->monitor_of_sink != PA_INVALID_INDEX;
  }

  static void server(pa_context*, const pa_server_info*, void* data) {
    --static_cast<ServerMirror*>(data)->pending_;
  }

  static void subscribed(pa_context*, int success, void* data) {
    auto& mirror = *static_cast<ServerMirror*>(data);
    if (!success) mirror.failed_ = true;
    --mirror.pending_;
  }

  // A change: what went is forgotten, what came or changed is asked for.
  static void changed(pa_context* context, pa_subscription_event_type_t event,
                      std::uint32_t index, void* data) {
    auto& mirror = *static_cast<ServerMirror*>(data);
    const Library& pa = mirror.connection_.pa();
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) ==
                         PA_SUBSCRIPTION_EVENT_REMOVE;
    pa_operation* operation = nullptr;
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_CLIENT:
        if (removed)
          mirror.clients_.erase(index);
        else
          operation =
              pa.pa_context_get_client_info(context, index, client, data);
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        if (removed)
          mirror.recordStreams_.erase(index);
        else
          operation = pa.pa_context_get_source_output_info(context, index,
                                                           recordStream, data);
        break;
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        if (removed)
          mirror.playbackStreams_.erase(index);
        else
          operation = pa.pa_context_get_sink_input_info(context, index,
                                                        playbackStream, data);
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (removed)
          mirror.sourceIsMonitor_.erase(index);
        else
          operation = pa.pa_context_get_source_info_by_index(context, index,
                                                             source, data);
        break;
      default:
        return;
    }
    if (operation != nullptr) {
      ++mirror.pending_;
      pa.pa_operation_unref(operation);
    } else if (!removed) {
      mirror.failed_ = true;
    }
  }
};

void ServerMirror::clear() {
  mirrored_ = nullptr;
  pending_ = 0;
  failed_ = false;
  clients_.clear();
  recordStreams_.clear();
  playbackStreams_.clear();
  sourceIsMonitor_.clear();
}

bool ServerMirror::waitForAnswers() {
  return connection_.runUntil([this] { return pending_ == 0 || failed_; }) &&
         !failed_;
}

// Subscribes first, so that no change between the readings and the
// subscription is missed; the server answers in order.
bool ServerMirror::load() {
  const Library& pa = connection_.pa();
  pa_context* context = connection_.context();
  mirrored_ = context;
  pa.pa_context_set_subscribe_callback(context, Callbacks::changed, this);
  pa_operation* operations[] = {
      pa.pa_context_subscribe(
          context,
          static_cast<pa_subscription_mask_t>(
              PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
              PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE),
          Callbacks::subscribed, this),
      pa.pa_context_get_client_info_list(context, Callbacks::client, this),
      pa.pa_context_get_source_output_info_list(context,
                                                Callbacks::recordStream, this),
      pa.pa_context_get_sink_input_info_list(context, Callbacks::playbackStream,
                                             this),
      pa.pa_context_get_source_info_list(context, Callbacks::source, this),
  };
  bool sent = true;
  for (pa_operation* operation : operations) {
    if (operation == nullptr) {
      sent = false;
      continue;
    }
    ++pending_;
    pa.pa_operation_unref(operation);
  }
  return sent && waitForAnswers();
}

std::optional<ServerState> ServerMirror::refresh() {
  if (!connection_.connect()) {
    clear();
    return std::nullopt;
  }
  bool current;
  if (mirrored_ != connection_.context()) {
    clear();
    current = load();
  } else {
    // Every change that the server made before it answers this request has
    // reached the mirror by the time the answer and the requests that the
    // changes caused are in.
    const Library& pa = connection_.pa();
    pa_operation* operation = pa.pa_context_get_server_info(
        connection_.context(), Callbacks::server, this);
    if (operation != nullptr) {
      ++pending_;
      pa.pa_operation_unref(operation);
    }
    current = operation != nullptr && waitForAnswers();
  }
  if (!current) {
    // The callbacks must not reach this mirror from a connection it gave up.
    connection_.reset();
    clear();
    return std::nullopt;
  }

  ServerState state;
  for (const auto& [index, client] : clients_) state.clients.push_back(client);
  for (const auto& [index, stream] : recordStreams_) {
    state.streams.push_back(stream);
  }
  for (const auto& [index, stream] : playbackStreams_) {
    state.streams.push_back(stream);
  }
  for (const auto& [index, isMonitor] : sourceIsMonitor_) {
    if (isMonitor) state.monitorSources.insert(index);
  }
  return state;
}

}  // namespace platform::pulse
