// A sound-server client for the tests: records from a device (or plays to
// one), optionally corked and under an application id, says "ready" on
// standard output once its stream runs, and ends at the end of its input.
// A line "cork" or "uncork" on its input corks or uncorks the stream, and it
// says "corked" or "uncorked" once the server has done so. A --property
// sets a client property as it is, an empty value or a false claim too; a
// line "property KEY=VALUE" sets one later, and it says "updated" once the
// server has it. A line "close" closes the stream while the client stays
// connected, and it says "closed" once the server has closed it. A line
// "disconnect" ends its connection while the process goes on, and it says
// "disconnected" once the connection is closed. A line
// "hand-over" leaves the connection to a child that holds it alone and
// does nothing more, says "handed" and ends (a child of a pid namespace's
// first process goes with the namespace). A line "share" leaves a copy of
// the connection to a child that goes when this client does, says
// "shared PID" and names the child as its process ("updated"), as a client
// that sends its descriptor to another process can. A
// --remove-property takes a client property away once the client is connected,
// before its stream is made.
//
// What a misbehaving client does over time, each asked for on the command
// line and told of by no line:
//   --cork-cycle=CORKED,UNCORKED[,MIDDLE]  corks the stream for CORKED ms
//       and uncorks it for UNCORKED ms, over and over; a corked span has its
//       middle at MIDDLE, a CLOCK_MONOTONIC time in ms (for corked spans
//       around someone else's moments), or else begins when the stream is
//       made.
//   --record-for=MS  ends MS ms after its stream runs.
//   --uncork-at=TIME,MS  starts corked, and is uncorked once, from TIME (a
//       CLOCK_MONOTONIC time in ms) for MS ms.
//   --flood=RATE     once its stream runs, sets the client property
//       velk.test.update to a new value RATE times a second, without waiting
//       for the server's answers.
//
//   velk-test-recorder [--corked] [--play] [--application-id=ID]
//                      [--property=KEY=VALUE]... [--remove-property=KEY]...
//                      [--cork-cycle=CORKED,UNCORKED[,MIDDLE]]
//                      [--record-for=MS] [--uncork-at=TIME,MS]
//                      [--flood=RATE] DEVICE
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

struct CorkCycle {
  std::int64_t corked;
  std::int64_t uncorked;
  std::optional<std::int64_t> start;
};

struct Options {
  bool corked = false;
  bool play = false;
  std::string applicationId;
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<std::string> removedProperties;
  std::optional<CorkCycle> corkCycle;
  std::optional<std::int64_t> recordFor;
  std::optional<std::pair<std::int64_t, std::int64_t>> uncorkAt;
  std::optional<std::int64_t> floodRate;
  std::string device;
};

pa_mainloop* loop;
pa_mainloop_api* api;
pa_context* clientContext;
pa_stream* stream;
Options options;

std::int64_t monotonicMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// A time event `milliseconds` from now; the main loop's clock is the wall
// clock, so only the distance is taken from the monotonic one.
timeval inMilliseconds(std::int64_t milliseconds) {
  timeval when;
  pa_gettimeofday(&when);
  return *pa_timeval_add(&when, static_cast<pa_usec_t>(milliseconds) * 1000);
}

void onCorked(pa_stream*, int success, void* corked) {
  if (!success) pa_mainloop_quit(loop, 2);
  std::printf(corked != nullptr ? "corked\n" : "uncorked\n");
  std::fflush(stdout);
}

void onUpdated(pa_context*, int success, void*) {
  if (!success) pa_mainloop_quit(loop, 2);
  std::printf("updated\n");
  std::fflush(stdout);
}

void updateProperty(const std::string& setting, pa_context_success_cb_t done) {
  const std::size_t equals = setting.find('=');
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, setting.substr(0, equals).c_str(),
                   setting.substr(equals + 1).c_str());
  pa_operation* operation = pa_context_proplist_update(
      clientContext, PA_UPDATE_REPLACE, properties, done, nullptr);
  if (operation != nullptr) pa_operation_unref(operation);
  pa_proplist_free(properties);
}

void onStreamClosed(pa_stream* s, void*) {
  if (pa_stream_get_state(s) != PA_STREAM_TERMINATED) return;
  pa_stream_unref(s);
  std::printf("closed\n");
  std::fflush(stdout);
}

void runCommand(const std::string& command) {
  if (stream == nullptr) return;
  static int corkedTag;
  if (command == "close") {
    pa_stream_set_state_callback(stream, onStreamClosed, nullptr);
    pa_stream_disconnect(stream);
    stream = nullptr;
  } else if (command == "hand-over") {
    if (fork() == 0) {
      for (;;) pause();
    }
    std::printf("handed\n");
    std::fflush(stdout);
    // Without closing the connection, which the child now holds alone.
    _exit(0);
  } else if (command == "share") {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      for (;;) pause();
    }
    std::printf("shared %d\n", static_cast<int>(child));
    std::fflush(stdout);
    updateProperty("application.process.id=" + std::to_string(child),
                   onUpdated);
  } else if (command == "disconnect") {
    pa_context_set_state_callback(clientContext, nullptr, nullptr);
    pa_context_disconnect(clientContext);
    stream = nullptr;
    std::printf("disconnected\n");
    std::fflush(stdout);
  } else if (command.starts_with("cork")) {
    pa_operation_unref(pa_stream_cork(stream, 1, onCorked, &corkedTag));
  } else if (command.starts_with("uncork")) {
    pa_operation_unref(pa_stream_cork(stream, 0, onCorked, nullptr));
  } else if (command.starts_with("property ")) {
    updateProperty(command.substr(std::strlen("property ")), onUpdated);
  }
}

void onInput(pa_mainloop_api*, pa_io_event*, int descriptor,
             pa_io_event_flags_t, void*) {
  char buffer[256];
  const ssize_t count = read(descriptor, buffer, sizeof buffer);
  if (count <= 0) return api->quit(api, 0);
  std::string command(buffer, static_cast<std::size_t>(count));
  if (command.ends_with('\n')) command.pop_back();
  runCommand(command);
}

// Where the cork cycle stands at `now`: whether the stream is corked, and
// how many ms are left until that changes.
std::pair<bool, std::int64_t> cyclePhase(const CorkCycle& cycle,
                                         std::int64_t now) {
  const std::int64_t period = cycle.corked + cycle.uncorked;
  std::int64_t into = (now - *cycle.start) % period;
  if (into < 0) into += period;
  if (into < cycle.corked) return {true, cycle.corked - into};
  return {false, period - into};
}

void onCycle(pa_mainloop_api*, pa_time_event* event, const timeval*, void*) {
  const auto [corked, left] =
      cyclePhase(*options.corkCycle, monotonicMilliseconds());
  pa_operation* operation =
      pa_stream_cork(stream, corked ? 1 : 0, nullptr, nullptr);
  if (operation != nullptr) pa_operation_unref(operation);
  const timeval next = inMilliseconds(left);
  api->time_restart(event, &next);
}

// Uncorks the stream, then corks it again once its time is up.
void onUncorkTime(pa_mainloop_api*, pa_time_event* event, const timeval*,
                  void* uncorked) {
  pa_operation* operation =
      pa_stream_cork(stream, uncorked != nullptr ? 1 : 0, nullptr, nullptr);
  if (operation != nullptr) pa_operation_unref(operation);
  if (uncorked != nullptr) return;
  static int tag;
  api->time_free(event);
  const timeval end = inMilliseconds(options.uncorkAt->second);
  api->time_new(api, &end, onUncorkTime, &tag);
}

void onRecordedLongEnough(pa_mainloop_api*, pa_time_event*, const timeval*,
                          void*) {
  pa_mainloop_quit(loop, 0);
}

// Updates are sent in batches, as many as the rate owes since the flood
// began, so that a high rate does not need a timer as fast.
void onFlood(pa_mainloop_api*, pa_time_event* event, const timeval*, void*) {
  static const std::int64_t began = monotonicMilliseconds();
  static std::int64_t sent = 0;
  const std::int64_t owed =
      (monotonicMilliseconds() - began) * *options.floodRate / 1000;
  for (; sent < owed; ++sent) {
    updateProperty("velk.test.update=" + std::to_string(sent), nullptr);
  }
  const timeval next = inMilliseconds(5);
  api->time_restart(event, &next);
}

void onStream(pa_stream* s, void*) {
  if (pa_stream_get_state(s) == PA_STREAM_READY) {
    std::printf("ready\n");
    std::fflush(stdout);
    if (options.corkCycle) {
      const timeval now = inMilliseconds(0);
      api->time_new(api, &now, onCycle, nullptr);
    }
    if (options.floodRate) {
      const timeval now = inMilliseconds(0);
      api->time_new(api, &now, onFlood, nullptr);
    }
    if (options.uncorkAt) {
      const timeval at = inMilliseconds(std::max<std::int64_t>(
          0, options.uncorkAt->first - monotonicMilliseconds()));
      api->time_new(api, &at, onUncorkTime, nullptr);
    }
    if (options.recordFor) {
      const timeval end = inMilliseconds(*options.recordFor);
      api->time_new(api, &end, onRecordedLongEnough, nullptr);
    }
  } else if (pa_stream_get_state(s) == PA_STREAM_FAILED) {
    pa_mainloop_quit(loop, 2);
  }
}

void onRead(pa_stream* s, std::size_t, void*) {
  const void* data;
  std::size_t size;
  while (pa_stream_peek(s, &data, &size) == 0 && size > 0) pa_stream_drop(s);
}

void onWrite(pa_stream* s, std::size_t size, void*) {
  std::string silence(size, '\0');
  pa_stream_write(s, silence.data(), size, nullptr, 0, PA_SEEK_RELATIVE);
}

void connectStream(pa_context* context) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 1};
  stream = pa_stream_new(context, "test stream", &spec, nullptr);
  pa_stream_set_state_callback(stream, onStream, nullptr);
  bool corked = options.corked || options.uncorkAt.has_value();
  if (options.corkCycle) {
    if (!options.corkCycle->start) {
      options.corkCycle->start = monotonicMilliseconds();
    }
    corked = cyclePhase(*options.corkCycle, monotonicMilliseconds()).first;
  }
  const auto flags = corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
  if (options.play) {
    pa_stream_set_write_callback(stream, onWrite, nullptr);
    pa_stream_connect_playback(stream, options.device.c_str(), nullptr, flags,
                               nullptr, nullptr);
  } else {
    pa_stream_set_read_callback(stream, onRead, nullptr);
    pa_stream_connect_record(stream, options.device.c_str(), nullptr, flags);
  }
}

void onRemoved(pa_context* context, int success, void*) {
  if (!success) {
    std::fprintf(stderr, "velk-test-recorder: removal refused: %s\n",
                 pa_strerror(pa_context_errno(context)));
    return pa_mainloop_quit(loop, 2);
  }
  connectStream(context);
}

void onContext(pa_context* context, void*) {
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      if (options.removedProperties.empty()) return connectStream(context);
      std::vector<const char*> keys;
      for (const std::string& key : options.removedProperties) {
        keys.push_back(key.c_str());
      }
      keys.push_back(nullptr);
      pa_operation_unref(
          pa_context_proplist_remove(context, keys.data(), onRemoved, nullptr));
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      pa_mainloop_quit(loop, 2);
      break;
    default:
      break;
  }
}

std::optional<std::string> valueOf(const std::string& argument,
                                   const char* option) {
  if (!argument.starts_with(option)) return std::nullopt;
  return argument.substr(std::strlen(option));
}

CorkCycle corkCycle(const std::string& text) {
  CorkCycle cycle;
  char* end;
  cycle.corked = std::strtoll(text.c_str(), &end, 10);
  cycle.uncorked = std::strtoll(end + (*end == ',' ? 1 : 0), &end, 10);
  if (*end == ',') {
    cycle.start = std::strtoll(end + 1, &end, 10) - cycle.corked / 2;
  }
  if (cycle.corked <= 0 || cycle.uncorked <= 0) {
    std::fprintf(stderr, "velk-test-recorder: bad cork cycle %s\n",
                 text.c_str());
    std::exit(64);
  }
  return cycle;
}

}  // namespace

int main(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--corked") {
      options.corked = true;
    } else if (argument == "--play") {
      options.play = true;
    } else if (auto id = valueOf(argument, "--application-id=")) {
      options.applicationId = *id;
    } else if (auto setting = valueOf(argument, "--property=")) {
      const std::size_t equals = setting->find('=');
      options.properties.emplace_back(setting->substr(0, equals),
                                      setting->substr(equals + 1));
    } else if (auto key = valueOf(argument, "--remove-property=")) {
      options.removedProperties.push_back(*key);
    } else if (auto cycle = valueOf(argument, "--cork-cycle=")) {
      options.corkCycle = corkCycle(*cycle);
    } else if (auto time = valueOf(argument, "--record-for=")) {
      options.recordFor = std::atoll(time->c_str());
    } else if (auto span = valueOf(argument, "--uncork-at=")) {
      char* end;
      const std::int64_t at = std::strtoll(span->c_str(), &end, 10);
      options.uncorkAt.emplace(
          at, std::strtoll(end + (*end == ',' ? 1 : 0), nullptr, 10));
    } else if (auto rate = valueOf(argument, "--flood=")) {
      options.floodRate = std::atoll(rate->c_str());
    } else {
      options.device = argument;
    }
  }
  loop = pa_mainloop_new();
  api = pa_mainloop_get_api(loop);
  pa_proplist* properties = pa_proplist_new();
  if (!options.applicationId.empty()) {
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID,
                     options.applicationId.c_str());
  }
  for (const auto& [key, value] : options.properties) {
    pa_proplist_sets(properties, key.c_str(), value.c_str());
  }
  clientContext =
      pa_context_new_with_proplist(api, "velk-test-recorder", properties);
  pa_proplist_free(properties);
  pa_context_set_state_callback(clientContext, onContext, nullptr);
  pa_context_connect(clientContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  api->io_new(api, STDIN_FILENO, PA_IO_EVENT_INPUT, onInput, nullptr);
  int result = 0;
  pa_mainloop_run(loop, &result);
  return result;
}
