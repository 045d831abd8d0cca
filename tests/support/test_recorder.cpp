// A sound-server client for the tests: records from a device (or plays to
// one), optionally corked and under an application id, says "ready" on
// standard output once its stream runs, and ends at the end of its input.
// A line "cork" or "uncork" on its input corks or uncorks the stream, and it
// says "corked" or "uncorked" once the server has done so. A --property
// sets a client property as it is, an empty value or a false claim too; a
// line "property KEY=VALUE" sets one later, and it says "updated" once the
// server has it.
//   velk-test-recorder [--corked] [--play] [--application-id=ID]
//                      [--property=KEY=VALUE]... DEVICE
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Options {
  bool corked = false;
  bool play = false;
  std::string applicationId;
  std::vector<std::pair<std::string, std::string>> properties;
  std::string device;
};

pa_mainloop* loop;
pa_context* clientContext;
pa_stream* stream;
Options options;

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

void updateProperty(const std::string& setting) {
  const std::size_t equals = setting.find('=');
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, setting.substr(0, equals).c_str(),
                   setting.substr(equals + 1).c_str());
  pa_operation_unref(pa_context_proplist_update(
      clientContext, PA_UPDATE_REPLACE, properties, onUpdated, nullptr));
  pa_proplist_free(properties);
}

void onInput(pa_mainloop_api* api, pa_io_event*, int descriptor,
             pa_io_event_flags_t, void*) {
  char buffer[256];
  const ssize_t count = read(descriptor, buffer, sizeof buffer);
  if (count <= 0) return api->quit(api, 0);
  std::string command(buffer, static_cast<std::size_t>(count));
  if (command.ends_with('\n')) command.pop_back();
  if (stream == nullptr) return;
  static int corkedTag;
  if (command.starts_with("cork")) {
    pa_operation_unref(pa_stream_cork(stream, 1, onCorked, &corkedTag));
  } else if (command.starts_with("uncork")) {
    pa_operation_unref(pa_stream_cork(stream, 0, onCorked, nullptr));
  } else if (command.starts_with("property ")) {
    updateProperty(command.substr(std::strlen("property ")));
  }
}

void onStream(pa_stream* s, void*) {
  if (pa_stream_get_state(s) == PA_STREAM_READY) {
    std::printf("ready\n");
    std::fflush(stdout);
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

void onContext(pa_context* context, void*) {
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      const pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 1};
      stream = pa_stream_new(context, "test stream", &spec, nullptr);
      pa_stream_set_state_callback(stream, onStream, nullptr);
      const auto flags =
          options.corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
      if (options.play) {
        pa_stream_set_write_callback(stream, onWrite, nullptr);
        pa_stream_connect_playback(stream, options.device.c_str(), nullptr,
                                   flags, nullptr, nullptr);
      } else {
        pa_stream_set_read_callback(stream, onRead, nullptr);
        pa_stream_connect_record(stream, options.device.c_str(), nullptr,
                                 flags);
      }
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

}  // namespace

int main(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--corked") {
      options.corked = true;
    } else if (argument == "--play") {
      options.play = true;
    } else if (argument.starts_with("--application-id=")) {
      options.applicationId = argument.substr(std::strlen("--application-id="));
    } else if (argument.starts_with("--property=")) {
      const std::string setting = argument.substr(std::strlen("--property="));
      const std::size_t equals = setting.find('=');
      options.properties.emplace_back(setting.substr(0, equals),
                                      setting.substr(equals + 1));
    } else {
      options.device = argument;
    }
  }
  loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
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
