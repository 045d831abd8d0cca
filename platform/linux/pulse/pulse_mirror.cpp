#include "platform/linux/pulse/pulse_mirror.h"

#include <algorithm>
#include <utility>

#include "platform/linux/identity/host_process.h"
#include "platform/linux/pulse/pulse_connection.h"

namespace platform::pulse {
namespace {

using Clock = std::chrono::steady_clock;

// Changes of one object since the last check after which asking for its
// further changes waits out a pause: a client that comes makes a few (it
// is announced, then its properties), one that changes without end makes
// hundreds.
constexpr unsigned kRestlessAfter = 4;

// Turns between two checks that ask at once, after which every ask but a
// record stream's waits out a pause: many clients that come and go
// (hundreds of connects a second) are each no restless object, but
// together they would otherwise cost a request each. A few recorders that
// start within one second take far fewer.
constexpr unsigned kHurriedTurnsPerCheck = 16;

// What waits is asked for this long after the first of it: a client that
// changes a few hundred times a second costs a request a pause rather than
// one a change.
constexpr std::chrono::milliseconds kPause{50};

// A property's text as the server sent it, up to its end. libpulse's own
// text reading refuses a value that is not UTF-8, and PipeWire passes on a
// native client's binary name as it is: such a client would have no name.
std::optional<std::string_view> propertyView(const Library& pa,
                                             pa_proplist* list,
                                             const char* key) {
  const void* data = nullptr;
  std::size_t size = 0;
  if (pa.pa_proplist_get(list, key, &data, &size) != 0 || data == nullptr) {
    return std::nullopt;
  }
  std::string_view bytes(static_cast<const char*>(data), size);
  return bytes.substr(0, bytes.find('\0'));
}

std::optional<std::string> ownedProperty(const Library& pa, pa_proplist* list,
                                         const char* key) {
  std::optional<std::string_view> value = propertyView(pa, list, key);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// An object as the coalescing and the marks know it: its facility and its
// index.
std::uint64_t objectKey(unsigned facility, std::uint32_t index) {
  return static_cast<std::uint64_t>(facility) << 32 | index;
}

// Filtered as libpulse filters the binary's name that it reports, so that
// every line stays valid UTF-8.
std::optional<std::string> property(const Library& pa, pa_proplist* list,
                                    const char* key) {
  std::optional<std::string_view> value = propertyView(pa, list, key);
  if (!value) return std::nullopt;
  return procfs::utf8Filter(*value);
}

}  // namespace

// The server calls these with one object each and then once with the end of
// its answer (eol 1), or with an error (eol -1) when the object has gone.
struct ServerMirror::Callbacks {
  static void answered(ServerMirror& mirror, int eol) {
    const Connection& connection = mirror.connection_;
    if (eol < 0 && !PA_CONTEXT_IS_GOOD(connection.pa().pa_context_get_state(
                       connection.context()))) {
      mirror.failed_ = true;
    }
    mirror.answered();
  }

  // The watch's own client is not listed, but its securePid names the
  // server's process. It is asked for first, so that every other client is
  // matched knowing that.
  static void ownClient(pa_context*, const pa_client_info* info, int eol,
                        void* data) {
    auto& mirror = *static_cast<ServerMirror*>(data);
    mirror.lastHeard_ = Clock::now();
    if (eol != 0) return answered(mirror, eol);
    std::optional<std::string_view> securePid = propertyView(
        mirror.connection_.pa(), info->proplist, "pipewire.sec.pid");
    mirror.processes_.serverIs(securePid ? procfs::parsePid(*securePid)
                                         : std::nullopt);
  }

  // What the server's answer says about a client.
  static void client(pa_context*, const pa_client_info* info, int eol,
                     void* data) {
    auto& mirror = *static_cast<ServerMirror*>(data);
    mirror.lastHeard_ = Clock::now();
    if (eol != 0) return answered(mirror, eol);
    if (info->index == mirror.ownClient_) return;
    const Library& pa = mirror.connection_.pa();
    mirror.gone_.erase(objectKey(PA_SUBSCRIPTION_EVENT_CLIENT, info->index));
    ClientInfo& client = mirror.state_.clients[info->index];
    client.applicationId = property(pa, info->proplist, PA_PROP_APPLICATION_ID);
    client.binary =
        property(pa, info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    client.applicationName =
        property(pa, info->proplist, PA_PROP_APPLICATION_NAME);
    ++mirror.version_;
    ClientProcesses::Claim claim{
        ownedProperty(pa, info->proplist, "pipewire.sec.pid"),
        ownedProperty(pa, info->proplist, PA_PROP_APPLICATION_PROCESS_ID),
        client.binary,
        ownedProperty(pa, info->proplist,
                      PA_PROP_APPLICATION_PROCESS_MACHINE_ID),
        ownedProperty(pa, info->proplist, PA_PROP_APPLICATION_PROCESS_HOST)};
    mirror.processes_.claimed(info->index, std::move(claim));
  }

  static void recordStream(pa_context*, const pa_source_output_info* info,
                           int eol, void* data) {
    auto& mirror = *static_cast<ServerMirror*>(data);
    mirror.lastHeard_ = Clock::now();
    if (eol != 0) return answered(mirror, eol);
    mirror.gone_.erase(
        objectKey(PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT, info->index));
    auto [entry, first] = mirror.state_.recordStreams.try_emplace(info->index);
    StreamInfo& stream = entry->second;
    // Whether a source is a monitor is asked for when a stream comes to read
    // it, rather than subscribed to: a source changes with every cork of a
    // stream that reads it.
    if (first || stream.device != info->source) {
      mirror.askOnce(objectKey(PA_SUBSCRIPTION_EVENT_SOURCE, info->source));
    }
    // Only an answer tells whether a stream is corked, and only as it is at
    // that moment: an uncorking that one answer shows counts until the
    // next check.
    std::vector<std::uint32_t> uncorkedOn = std::move(stream.uncorkedOn);
    // A client that begins to capture is asked for at once, though it
    // changed without end before: what it is now is what is listed.
    if (info->corked == 0 && uncorkedOn.empty()) {
      mirror.hurry(objectKey(PA_SUBSCRIPTION_EVENT_CLIENT, info->client));
    }
    if (info->corked == 0 &&
        std::ranges::find(uncorkedOn, info->source) == uncorkedOn.end()) {
      uncorkedOn.push_back(info->source);
    }
    stream = {info->client, info->corked != 0, info->source, info->owner_module,
              std::move(uncorkedOn)};
    mirror.processes_.recording(info->client);
    ++mirror.version_;
  }

  static void playbackStream(pa_context*, const pa_sink_input_info* info,
                             int eol, void* data) {
    auto& mirror = *static_cast<ServerMirror*>(data);
    mirror.lastHeard_ = Clock::now();
    if (eol != 0) return answered(mirror, eol);
    mirror.gone_.erase(
        objectKey(PA_SUBSCRIPTION_EVENT_SINK_INPUT, info->index));
    auto [entry, first] =
        mirror.state_.playbackStreams.try_emplace(info->index);
    StreamInfo& stream = entry->second;
    const bool moved = first || stream.device != info->sink;
    stream = {info->client, info->corked != 0, info->sink, info->owner_module};
    // Which module owns a sink is asked for when a module's stream comes to
    // play into it, rather than subscribed to, as for sources: a sink changes
    // with every volume and state change. What a client plays carries no
    // input on, so its sinks are not asked for.
    if (moved && stream.ofAModule()) {
      mirror.askOnce(objectKey(PA_SUBSCRIPTION_EVENT_SINK, info->sink));
    }
    ++mirror.version_;
  }

  static void sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto& mirror = *static_cast<ServerMirror*>(data);
    mirror.lastHeard_ = Clock::now();
    if (eol != 0) return answered(mirror, eol);
    mirror.state_.sinkModules[info->index] = info->owner_module;
    ++mirror.version_;
  }

  static void source(pa_context*, const pa_source_info* info, int eol,
                     void* data) {
    auto& mirror = *static_cast<ServerMirror*>(data);
    mirror.lastHeard_ = Clock::now();
    if (eol != 0) return answered(mirror, eol);
    mirror.gone_.erase(objectKey(PA_SUBSCRIPTION_EVENT_SOURCE, info->index));
    if (info->monitor_of_sink != PA_INVALID_INDEX) {
      mirror.state_.monitorSources[info->index] = info->monitor_of_sink;
    } else {
      mirror.state_.monitorSources.erase(info->index);
    }
    ++mirror.version_;
  }

  static void server(pa_context*, const pa_server_info*, void* data) {
    auto& mirror = *static_cast<ServerMirror*>(data);
    mirror.lastHeard_ = Clock::now();
    mirror.answered();
  }

  static void subscribed(pa_context*, int success, void* data) {
    auto& mirror = *static_cast<ServerMirror*>(data);
    mirror.lastHeard_ = Clock::now();
    if (!success) mirror.failed_ = true;
    mirror.answered();
  }

  // A change: what went is marked to go at the next check; what came or
  // changed is asked for at once, unless a request for it is on its way:
  // then it is asked for again once that is answered, however often it
  // changed meanwhile. A restless object's changes are read a turn at a
  // time, so a client that changes without end costs a request a turn, not
  // one a change.
  static void changed(pa_context*, pa_subscription_event_type_t event,
                      std::uint32_t index, void* data) {
    auto& mirror = *static_cast<ServerMirror*>(data);
    mirror.lastHeard_ = Clock::now();
    const unsigned facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_CLIENT:
        if ((event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) ==
            PA_SUBSCRIPTION_EVENT_REMOVE) {
          mirror.processes_.went(index);
        }
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        break;
      default:
        return;
    }
    const std::uint64_t object = objectKey(facility, index);
    if ((event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) ==
        PA_SUBSCRIPTION_EVENT_REMOVE) {
      mirror.asked_.erase(object);
      mirror.waiting_.erase(object);
      mirror.urgent_.erase(object);
      mirror.gone_.insert(object);
      return;
    }
    ++mirror.changes_[object];
    auto [asked, first] = mirror.asked_.try_emplace(object, false);
    if (first) {
      // Asked for once the turn has read what is there, in the order of
      // the news, so that a client is known before its streams: one that
      // has gone by then, as a status bar's pactl has, costs no request.
      mirror.arrived_.push_back(object);
    } else {
      asked->second = true;
    }
  }
};

void ServerMirror::request(pa_operation* operation, std::uint64_t object) {
  if (operation == nullptr) {
    failed_ = true;
    return;
  }
  ++sent_;
  unanswered_.push_back(object);
  connection_.pa().pa_operation_unref(operation);
}

void ServerMirror::answered() {
  ++answered_;
  if (unanswered_.empty()) return;
  const std::uint64_t object = unanswered_.front();
  unanswered_.pop_front();
  // What changed while it was asked for may no longer be what the answer
  // said: a stream uncorked just after it was created, a client's
  // properties, which come just after the client is announced.
  auto asked = asked_.find(object);
  if (object == kNoObject || asked == asked_.end()) return;
  if (asked->second) {
    asked->second = false;
    askInTurn(object);
  } else {
    asked_.erase(asked);
  }
}

void ServerMirror::ask(std::uint64_t object) {
  const Library& pa = connection_.pa();
  pa_context* context = connection_.context();
  const auto index = static_cast<std::uint32_t>(object);
  switch (object >> 32) {
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      return request(
          pa.pa_context_get_client_info(
              context, index,
              index == ownClient_ ? Callbacks::ownClient : Callbacks::client,
              this),
          object);
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      return request(pa.pa_context_get_source_output_info(
                         context, index, Callbacks::recordStream, this),
                     object);
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      return request(pa.pa_context_get_sink_input_info(
                         context, index, Callbacks::playbackStream, this),
                     object);
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      return request(pa.pa_context_get_source_info_by_index(
                         context, index, Callbacks::source, this),
                     object);
    case PA_SUBSCRIPTION_EVENT_SINK:
      return request(pa.pa_context_get_sink_info_by_index(
                         context, index, Callbacks::sink, this),
                     object);
    default:
      return;
  }
}

ServerMirror::ServerMirror(Connection& connection) : connection_(connection) {
  connection_.atTurnEnd([this] { return turnEnded(); });
}

bool ServerMirror::turnEnded() {
  for (std::uint64_t object : std::exchange(arrived_, {})) {
    auto asked = asked_.find(object);
    if (asked == asked_.end()) continue;
    // Its changes so far are in the answer to this request.
    asked->second = false;
    askInTurn(object);
  }
  const auto now = Clock::now();
  if (!waiting_.empty() && now >= pauseEnds_) {
    for (std::uint64_t object : std::exchange(waiting_, {})) {
      auto asked = asked_.find(object);
      if (asked == asked_.end()) continue;
      asked->second = false;
      ask(object);
    }
  } else if (!waiting_.empty()) {
    // Served a little early, or served for something else meanwhile.
    connection_.serveAfter(pauseEnds_ - now);
  }
  if (hurried_) ++hurriedTurns_;
  hurried_ = false;
  const bool asked = sent_ != written_;
  written_ = sent_;
  return asked;
}

bool ServerMirror::waits(std::uint64_t object) const {
  if (object >> 32 == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
    // A record stream's news is asked for at once, whatever else came:
    // only its uncorking, once known, has nothing more to tell till the
    // check.
    auto stream = state_.recordStreams.find(static_cast<std::uint32_t>(object));
    return stream != state_.recordStreams.end() &&
           !stream->second.uncorkedOn.empty();
  }
  auto changes = changes_.find(object);
  return (changes != changes_.end() && changes->second > kRestlessAfter) ||
         hurriedTurns_ >= kHurriedTurnsPerCheck;
}

void ServerMirror::hurry(std::uint64_t object) {
  auto asked = asked_.find(object);
  if (asked == asked_.end()) return;
  if (waiting_.erase(object) > 0) {
    asked->second = false;
    ask(object);
  } else if (asked->second) {
    // Asked again at once when its request is answered.
    urgent_.insert(object);
  }
}

void ServerMirror::askInTurn(std::uint64_t object) {
  if (urgent_.erase(object) > 0 || !waits(object)) {
    if (object >> 32 != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) hurried_ = true;
    return ask(object);
  }
  if (waiting_.empty()) {
    pauseEnds_ = Clock::now() + kPause;
    connection_.serveAfter(kPause);
  }
  waiting_.insert(object);
}

void ServerMirror::askOnce(std::uint64_t object) {
  if (asked_.try_emplace(object, false).second) ask(object);
}

void ServerMirror::checked() {
  bool changed = false;
  for (std::uint64_t object : gone_) {
    const auto index = static_cast<std::uint32_t>(object);
    switch (object >> 32) {
      case PA_SUBSCRIPTION_EVENT_CLIENT:
        state_.clients.erase(index);
        processes_.forgetClient(index);
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        state_.recordStreams.erase(index);
        break;
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        state_.playbackStreams.erase(index);
        break;
    }
    changed = true;
  }
  gone_.clear();
  // What a stream does from now on is what it is now.
  for (auto& [index, stream] : state_.recordStreams) {
    std::vector<std::uint32_t> now;
    if (!stream.corked) now.push_back(stream.device);
    if (stream.uncorkedOn != now) {
      stream.uncorkedOn = std::move(now);
      changed = true;
    }
  }
  // A source is known while a record stream reads it: one that a stream
  // comes to read is asked for again, so that what took the index of a
  // source that went is seen for what it is.
  changed |= std::erase_if(state_.monitorSources, [&](const auto& monitor) {
               return std::ranges::none_of(
                   state_.recordStreams, [&](const auto& stream) {
                     return stream.second.device == monitor.first;
                   });
             }) > 0;
  // So is a sink while a module's stream plays into it.
  changed |= std::erase_if(state_.sinkModules, [&](const auto& sink) {
               return std::ranges::none_of(
                   state_.playbackStreams, [&](const auto& stream) {
                     return stream.second.ofAModule() &&
                            stream.second.device == sink.first;
                   });
             }) > 0;
  changes_.clear();
  hurried_ = false;
  hurriedTurns_ = 0;
  // A stream asked for again and not yet answered may have stopped before
  // this check: what it does in the next interval is what its answer says.
  for (std::uint64_t object : unanswered_) {
    if (object >> 32 != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) continue;
    auto stream = state_.recordStreams.find(static_cast<std::uint32_t>(object));
    if (stream == state_.recordStreams.end() ||
        stream->second.uncorkedOn.empty()) {
      continue;
    }
    stream->second.uncorkedOn.clear();
    changed = true;
  }
  if (changed) ++version_;
}

void ServerMirror::forget() {
  mirrored_ = 0;
  ownClient_ = PA_INVALID_INDEX;
  processes_.forget();
  sent_ = 0;
  answered_ = 0;
  unanswered_.clear();
  failed_ = false;
  loaded_ = false;
  asked_.clear();
  arrived_.clear();
  waiting_.clear();
  urgent_.clear();
  written_ = 0;
  gone_.clear();
  changes_.clear();
  hurried_ = false;
  hurriedTurns_ = 0;
  state_ = {};
  ++version_;
}

// Subscribes first, so that no change between the readings and the
// subscription is missed; the server answers in order.
void ServerMirror::load() {
  const Library& pa = connection_.pa();
  pa_context* context = connection_.context();
  mirrored_ = connection_.generation();
  ownClient_ = pa.pa_context_get_index(context);
  // The handshake that just ended is the server's latest answer.
  lastHeard_ = Clock::now();
  pa.pa_context_set_subscribe_callback(context, Callbacks::changed, this);
  request(pa.pa_context_subscribe(
      context,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_CLIENT |
                                          PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                          PA_SUBSCRIPTION_MASK_SINK_INPUT),
      Callbacks::subscribed, this));
  request(pa.pa_context_get_client_info(context, ownClient_,
                                        Callbacks::ownClient, this));
  request(pa.pa_context_get_source_info_list(context, Callbacks::source, this));
  request(pa.pa_context_get_sink_info_list(context, Callbacks::sink, this));
  request(pa.pa_context_get_client_info_list(context, Callbacks::client, this));
  request(pa.pa_context_get_source_output_info_list(
      context, Callbacks::recordStream, this));
  request(pa.pa_context_get_sink_input_info_list(
      context, Callbacks::playbackStream, this));
}

void ServerMirror::checkProcesses() {
  const auto began = Clock::now();
  if (processes_.checking(state_.clients)) ++version_;
  lastHeard_ += Clock::now() - began;
}

bool ServerMirror::refresh() {
  if (!connection_.connect()) {
    forget();
    return false;
  }
  const auto asked = Clock::now();
  if (mirrored_ != connection_.generation()) {
    forget();
    load();
  } else {
    // Every change that the server made before it answers this request has
    // reached the mirror by the time the answer is in, and so have the
    // answers to every request sent before it. What the changes meanwhile
    // ask for is not waited for: under a flood of changes that would never
    // end.
    request(connection_.pa().pa_context_get_server_info(
        connection_.context(), Callbacks::server, this));
  }
  const std::uint64_t awaited = sent_;
  written_ = sent_;
  auto bound = std::chrono::duration_cast<Clock::duration>(kAnswerBound);
  bound = std::min(bound, lastHeard_ + kStallBound - asked);
  if (connection_.runUntil(
          [this, awaited] { return answered_ >= awaited || failed_; }, bound) &&
      !failed_) {
    loaded_ = true;
    checkProcesses();
    return true;
  }
  // Slow is not absent while the server still sends something: its events
  // keep the mirror current.
  if (!failed_ && connection_.connected() &&
      Clock::now() - lastHeard_ < kStallBound) {
    if (loaded_) checkProcesses();
    return loaded_;
  }
  // The callbacks must not reach this mirror from a connection it gave up.
  connection_.reset();
  forget();
  return false;
}

}  // namespace platform::pulse
