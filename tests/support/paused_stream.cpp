// A native PipeWire capture stream for the tests that links to a source but
// stays paused: it connects as a recorder that starts corked does, active,
// and is made inactive as its format is set. The daemon then shows its link
// active for a moment, though its node never runs, and so nothing reaches
// it. It says "paused" once the daemon has shown a link into its node
// active and then paused again. A line "activate" makes it run, and it says
// "active" once its stream streams; a line "pause" makes it inactive again,
// and it says "paused" once its link is paused. It ends at the end of its
// input.
//
//   velk-test-paused-stream SOURCE
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

struct LinkSeen {
  pw_proxy* proxy = nullptr;
  spa_hook hook{};
  std::uint32_t inputNode = SPA_ID_INVALID;
  bool wasActive = false;
};

pw_main_loop* loop;
pw_stream* stream;
pw_registry* registry;
std::map<std::uint32_t, std::unique_ptr<LinkSeen>> links;
bool formatSet = false;
// What it waits for before it says so: its link paused after it was active
// (or after the stream was paused again), or its stream streaming.
enum class Awaiting { kNothing, kPaused, kActive } awaiting = Awaiting::kPaused;
std::string input;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void linkInfo(void* data, const pw_link_info* info) {
  auto& link = *static_cast<LinkSeen*>(data);
  if ((info->change_mask & PW_LINK_CHANGE_MASK_STATE) == 0 ||
      link.inputNode != pw_stream_get_node_id(stream)) {
    return;
  }
  if (info->state == PW_LINK_STATE_ACTIVE) link.wasActive = true;
  if (awaiting == Awaiting::kPaused && link.wasActive &&
      info->state == PW_LINK_STATE_PAUSED) {
    awaiting = Awaiting::kNothing;
    say("paused");
  }
}

constexpr pw_link_events kLinkEvents = {.version = PW_VERSION_LINK_EVENTS,
                                        .info = linkInfo};

void global(void*, std::uint32_t id, std::uint32_t, const char* type,
            std::uint32_t, const spa_dict* props) {
  if (std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || props == nullptr) {
    return;
  }
  const char* input = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
  if (input == nullptr) return;
  auto link = std::make_unique<LinkSeen>();
  link->inputNode =
      static_cast<std::uint32_t>(std::strtoul(input, nullptr, 10));
  link->proxy = static_cast<pw_proxy*>(
      pw_registry_bind(registry, id, type, PW_VERSION_LINK, 0));
  if (link->proxy == nullptr) return;
  pw_link_add_listener(reinterpret_cast<pw_link*>(link->proxy), &link->hook,
                       &kLinkEvents, link.get());
  links[id] = std::move(link);
}

void globalRemove(void*, std::uint32_t id) {
  auto link = links.find(id);
  if (link == links.end()) return;
  spa_hook_remove(&link->second->hook);
  pw_proxy_destroy(link->second->proxy);
  links.erase(link);
}

constexpr pw_registry_events kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global = global,
    .global_remove = globalRemove};

void stateChanged(void*, pw_stream_state, pw_stream_state state,
                  const char* error) {
  if (state == PW_STREAM_STATE_ERROR) {
    std::fprintf(stderr, "velk-test-paused-stream: %s\n", error);
    pw_main_loop_quit(loop);
  }
  if (awaiting == Awaiting::kActive && state == PW_STREAM_STATE_STREAMING) {
    awaiting = Awaiting::kNothing;
    say("active");
  }
}

void paramChanged(void*, std::uint32_t id, const spa_pod* param) {
  // As its format is set, before its node first runs.
  if (id != SPA_PARAM_Format || param == nullptr || formatSet) return;
  formatSet = true;
  pw_stream_set_active(stream, false);
}

void process(void*) {
  if (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) {
    pw_stream_queue_buffer(stream, buffer);
  }
}

constexpr pw_stream_events kStreamEvents = {.version = PW_VERSION_STREAM_EVENTS,
                                            .state_changed = stateChanged,
                                            .param_changed = paramChanged,
                                            .process = process};

void command(const std::string& line) {
  if (line == "activate") {
    awaiting = Awaiting::kActive;
    pw_stream_set_active(stream, true);
  } else if (line == "pause") {
    // Its link is active while it runs: the next paused state is this one.
    for (auto& [id, link] : links) link->wasActive = true;
    awaiting = Awaiting::kPaused;
    pw_stream_set_active(stream, false);
  }
}

void readable(void*, int fd, std::uint32_t) {
  char bytes[256];
  const ssize_t count = ::read(fd, bytes, sizeof(bytes));
  if (count <= 0) {
    pw_main_loop_quit(loop);
    return;
  }
  input.append(bytes, static_cast<std::size_t>(count));
  for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
    command(input.substr(0, end));
    input.erase(0, end + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velk-test-paused-stream SOURCE\n");
    return 64;
  }
  pw_init(&argc, &argv);
  loop = pw_main_loop_new(nullptr);
  pw_loop* events = pw_main_loop_get_loop(loop);
  pw_context* context = pw_context_new(events, nullptr, 0);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (core == nullptr) {
    std::fprintf(stderr, "velk-test-paused-stream: no daemon\n");
    return 1;
  }
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  spa_hook registryHook{};
  pw_registry_add_listener(registry, &registryHook, &kRegistryEvents, nullptr);
  stream = pw_stream_new(
      core, "velk-test-paused-stream",
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                        "Capture", PW_KEY_TARGET_OBJECT, argv[1], nullptr));
  spa_hook streamHook{};
  pw_stream_add_listener(stream, &streamHook, &kStreamEvents, nullptr);
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_audio_info_raw format{};
  format.format = SPA_AUDIO_FORMAT_F32;
  format.rate = 48000;
  format.channels = 1;
  const spa_pod* params[] = {
      spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
  pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                 PW_STREAM_FLAG_MAP_BUFFERS),
                    params, 1);
  pw_loop_add_io(events, STDIN_FILENO, SPA_IO_IN, false, readable, nullptr);
  pw_main_loop_run(loop);
  for (auto& [id, link] : links) {
    spa_hook_remove(&link->hook);
    pw_proxy_destroy(link->proxy);
  }
  links.clear();
  pw_stream_destroy(stream);
  spa_hook_remove(&registryHook);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(loop);
  pw_deinit();
  return 0;
}
