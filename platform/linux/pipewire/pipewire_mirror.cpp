#include "platform/linux/pipewire/pipewire_mirror.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/sanitizer_annotations.h"

namespace platform::pipewire {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> text(const spa_dict* props, const char* key) {
  if (props == nullptr) return std::nullopt;
  const char* value = spa_dict_lookup(props, key);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Whether something listens at the socket, without a context: a daemon
// that is not there costs a tick one connect, not a context's making.
bool listening(const std::string& path) {
  // Where no file is, one call says so.
  if (::access(path.c_str(), F_OK) != 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int knock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (knock < 0) return false;
  const bool answered =
      ::connect(knock, reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) == 0;
  ::close(knock);
  return answered;
}

// Whether the process runs the daemon's binary: the file name of its
// executable, as the kernel shows it, is "pipewire".
bool runsTheDaemon(const std::string& pid) {
  if (!procfs::parsePid(pid)) return false;
  std::error_code error;
  const std::filesystem::path executable =
      std::filesystem::read_symlink("/proc/" + pid + "/exe", error);
  return !error && executable.filename() == "pipewire";
}

}  // namespace

std::optional<std::string> daemonSocket() {
  const char* remote = ::getenv("PIPEWIRE_REMOTE");
  const std::string name =
      remote != nullptr && *remote != '\0' ? remote : PW_DEFAULT_REMOTE;
  if (name.starts_with('/')) return name;
  for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
    const char* folder = ::getenv(variable);
    if (folder != nullptr && *folder != '\0') {
      return std::string(folder) + "/" + name;
    }
  }
  return std::nullopt;
}

// What a proxy's events need to find their object.
struct GraphMirror::Bound {
  GraphMirror* mirror;
  std::uint32_t key;
  pw_proxy* proxy = nullptr;
  spa_hook hook{};
};

struct GraphMirror::Events {
  static GraphMirror& of(void* data) {
    GraphMirror& mirror = *static_cast<GraphMirror*>(data);
    mirror.lastHeard_ = Clock::now();
    return mirror;
  }
  static void done(void* data, std::uint32_t id, int seq) {
    GraphMirror& mirror = of(data);
    if (id == PW_ID_CORE && seq == mirror.syncSent_) mirror.awaiting_ = false;
  }
  static void error(void* data, std::uint32_t id, int, int res, const char*) {
    // The connection's end. Others (an object bound as it went, and its
    // proxy destroyed then) change nothing.
    if (id == PW_ID_CORE && res == -EPIPE) of(data).failed_ = true;
  }
  static void global(void* data, std::uint32_t id, std::uint32_t,
                     const char* type, std::uint32_t, const spa_dict* props) {
    of(data).global(id, type, props);
  }
  static void globalRemove(void* data, std::uint32_t id) {
    of(data).globalRemove(id);
  }
  static void nodeInfo(void* data, const pw_node_info* info) {
    auto& bound = *static_cast<Bound*>(data);
    of(bound.mirror).nodeInfo(bound.key, info);
  }
  static void linkInfo(void* data, const pw_link_info* info) {
    auto& bound = *static_cast<Bound*>(data);
    of(bound.mirror).linkInfo(bound.key, info);
  }
  static void clientInfo(void* data, const pw_client_info* info) {
    auto& bound = *static_cast<Bound*>(data);
    of(bound.mirror).clientInfo(bound.key, info);
  }

  static constexpr pw_core_events kCore = {
      .version = PW_VERSION_CORE_EVENTS, .done = done, .error = error};
  static constexpr pw_registry_events kRegistry = {
      .version = PW_VERSION_REGISTRY_EVENTS,
      .global = global,
      .global_remove = globalRemove};
  static constexpr pw_node_events kNode = {.version = PW_VERSION_NODE_EVENTS,
                                           .info = nodeInfo};
  static constexpr pw_link_events kLink = {.version = PW_VERSION_LINK_EVENTS,
                                           .info = linkInfo};
  static constexpr pw_client_events kClient = {
      .version = PW_VERSION_CLIENT_EVENTS, .info = clientInfo};
};

// What a read source's handlers get: the mirror, and what the source reads,
// which its cancellation frees, since libdispatch wants a source's
// descriptor open until then.
struct GraphMirror::Reader {
  GraphMirror* mirror;
  const Library* pw = nullptr;
  pw_loop* loop = nullptr;  // the loop whose descriptor it reads
  int descriptor = -1;      // else a descriptor of the mirror's own
};

GraphMirror::GraphMirror(const Library& pw, dispatch_queue_t queue)
    : pw_(pw), queue_(queue) {}

GraphMirror::~GraphMirror() {
  reset();
  for (dispatch_source_t source : {source_, noticeSource_}) {
    if (source == nullptr) continue;
    dispatch_source_cancel(source);
    dispatch_release(source);
  }
}

dispatch_source_t GraphMirror::readSource(int descriptor,
                                          void (*handler)(void*),
                                          Reader* reader) {
  dispatch_source_t source = dispatch_source_create(
      DISPATCH_SOURCE_TYPE_READ, static_cast<std::uintptr_t>(descriptor), 0,
      queue_);
  if (source == nullptr) {
    cancelled(reader);
    return nullptr;
  }
  dispatch_set_context(source, reader);
  dispatch_source_set_event_handler_f(source, handler);
  dispatch_source_set_cancel_handler_f(source, cancelled);
  sanitizer::handOver(reader);
  dispatch_resume(source);
  return source;
}

void GraphMirror::cancelled(void* data) {
  sanitizer::takeOver(data);
  auto* reader = static_cast<Reader*>(data);
  if (reader->loop != nullptr) reader->pw->pw_loop_destroy(reader->loop);
  if (reader->descriptor >= 0) ::close(reader->descriptor);
  delete reader;
}

bool GraphMirror::mayAnswer(const std::string& socket) {
  if (notices_ < 0 && noticeSource_ == nullptr) {
    const std::string folder =
        std::filesystem::path(socket).parent_path().string();
    notices_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notices_ >= 0 &&
        ::inotify_add_watch(notices_, folder.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_ATTRIB) >= 0) {
      noticeSource_ =
          readSource(notices_, noticed,
                     new Reader{.mirror = this, .descriptor = notices_});
      // Without a source the descriptor is closed, and every tick knocks.
      if (noticeSource_ == nullptr) notices_ = -1;
    } else if (notices_ >= 0) {
      // Not watched: every tick knocks.
      ::close(notices_);
      notices_ = -1;
    }
  }
  if (noticeSource_ != nullptr && knocks_ == 0) return false;
  if (listening(socket)) return true;
  if (knocks_ > 0) --knocks_;
  return false;
}

void GraphMirror::noticed(void* reader) {
  sanitizer::takeOver(reader);
  auto& self = *static_cast<Reader*>(reader)->mirror;
  sanitizer::takeOver(&self);
  char events[4096];
  while (::read(self.notices_, events, sizeof(events)) > 0) {
  }
  // The socket's file may come before the daemon listens at it.
  self.knocks_ = kKnocksAfterANotice;
  sanitizer::handOver(&self);
  // The cancellation frees the reader, perhaps on another thread.
  sanitizer::handOver(reader);
}

bool GraphMirror::connect() {
  const std::optional<std::string> socket = daemonSocket();
  if (!socket || !mayAnswer(*socket)) return false;
  if (loop_ == nullptr) {
    loop_ = pw_.pw_loop_new(nullptr);
    if (loop_ == nullptr) return false;
    // What the daemon sends between checks is read as it arrives.
    source_ = readSource(pw_loop_get_fd(loop_), serve,
                         new Reader{.mirror = this, .pw = &pw_, .loop = loop_});
    if (source_ == nullptr) {
      loop_ = nullptr;
      return false;
    }
  }
  // No configuration, which libpipewire would read from the user's folders
  // with blocking calls, and so no modules but the one protocol needed.
  context_ = pw_.pw_context_new(
      loop_, pw_.pw_properties_new(PW_KEY_CONFIG_NAME, "null", nullptr), 0);
  if (context_ == nullptr) return false;
  if (pw_.pw_context_load_module(context_, "libpipewire-module-protocol-native",
                                 nullptr, nullptr) == nullptr) {
    reset();
    return false;
  }
  core_ = pw_.pw_context_connect(
      context_,
      pw_.pw_properties_new(PW_KEY_REMOTE_NAME, socket->c_str(),
                            PW_KEY_APP_NAME, "velk-audio", nullptr),
      0);
  if (core_ == nullptr) {
    reset();
    return false;
  }
  coreHook_ = std::make_unique<spa_hook>();
  registryHook_ = std::make_unique<spa_hook>();
  pw_core_add_listener(core_, coreHook_.get(), &Events::kCore, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry_, registryHook_.get(), &Events::kRegistry,
                           this);
  lastHeard_ = Clock::now();
  knocks_ = kKnocksAfterANotice;
  // The first answer follows the listing; the second, the information of
  // the objects that the listing had bound.
  const auto deadline = Clock::now() + kAnswerBound;
  if (!roundTrip(deadline) || !roundTrip(deadline)) {
    reset();
    // A daemon that did not answer is knocked at again at the next tick.
    return false;
  }
  // Its clients' processes are those connected to the listener at the
  // socket: the pulse route's connections count for none of them, nor
  // these for that route.
  struct stat file {};
  if (::stat(socket->c_str(), &file) == 0) {
    processes_.listenerIs(procfs::SocketFile{
        (static_cast<std::uint64_t>(major(file.st_dev)) << 20) |
            minor(file.st_dev),
        file.st_ino});
  }
  return true;
}

void GraphMirror::reset() {
  // A disconnected core only marks the proxies made on it (the registry's
  // and each bound object's) as removed: each is freed by its own destroy,
  // also where the daemon has gone.
  for (auto& [key, bound] : bound_) {
    if (bound->proxy == nullptr) continue;
    spa_hook_remove(&bound->hook);
    pw_.pw_proxy_destroy(bound->proxy);
  }
  bound_.clear();
  if (core_ != nullptr) {
    spa_hook_remove(registryHook_.get());
    spa_hook_remove(coreHook_.get());
    if (registry_ != nullptr) {
      pw_.pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    pw_.pw_core_disconnect(core_);
  }
  if (context_ != nullptr) pw_.pw_context_destroy(context_);
  core_ = nullptr;
  registry_ = nullptr;
  context_ = nullptr;
  awaiting_ = false;
  failed_ = false;
  keys_.clear();
  activeLinks_.clear();
  runningNodes_.clear();
  pulsePids_.clear();
  gone_.clear();
  state_ = {};
  processes_.forget();
  processes_.listenerIs(std::nullopt);
}

bool GraphMirror::roundTrip(Clock::time_point deadline) {
  if (!awaiting_) {
    syncSent_ = pw_core_sync(core_, PW_ID_CORE, 0);
    awaiting_ = true;
  }
  pw_loop_enter(loop_);
  for (auto now = Clock::now(); awaiting_ && !failed_ && now < deadline;
       now = Clock::now()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pw_loop_iterate(loop_, static_cast<int>(left.count()) + 1);
  }
  pw_loop_leave(loop_);
  return !awaiting_ && !failed_;
}

bool GraphMirror::refresh() {
  if (failed_) reset();
  if (core_ == nullptr && !connect()) return false;
  // What the daemon sends is read as it comes; an idle daemon sends
  // nothing, so a round trip tells a silent one from a stalled one. One
  // every other tick keeps a live daemon heard within the bound. Where the
  // graph changed since the last check (an object came or went, a link or a
  // node changed state; not a node's parameters, which change without end
  // while it runs), one flushes what the daemon has
  // yet to say of it (a client's going, which a pidfd may tell first).
  if ((awaiting_ || changedSinceCheck_ ||
       Clock::now() - lastHeard_ >= kStallBound / 2) &&
      !roundTrip(Clock::now() + kAnswerBound)) {
    // A daemon that is slow, but not silent, is answered for from the copy.
    if (failed_ || Clock::now() - lastHeard_ >= kStallBound) {
      reset();
      return false;
    }
  }
  processes_.checking(state_.identities);
  return true;
}

void GraphMirror::checked() {
  changedSinceCheck_ = false;
  for (std::uint32_t key : gone_) {
    state_.graph.nodes.erase(key);
    state_.graph.links.erase(key);
    state_.clients.erase(key);
    state_.identities.erase(key);
    processes_.forgetClient(key);
  }
  gone_.clear();
  for (auto& [key, link] : state_.graph.links) {
    link.carried =
        activeLinks_.contains(key) && runningNodes_.contains(link.inputNode);
  }
}

void GraphMirror::serve(void* reader) {
  sanitizer::takeOver(reader);
  auto& self = *static_cast<Reader*>(reader)->mirror;
  sanitizer::takeOver(&self);
  pw_loop_enter(self.loop_);
  pw_loop_iterate(self.loop_, 0);
  pw_loop_leave(self.loop_);
  if (self.failed_) self.reset();
  sanitizer::handOver(&self);
  sanitizer::handOver(reader);
}

std::uint32_t GraphMirror::keyOf(const spa_dict* props,
                                 const char* name) const {
  const std::optional<std::string> id = text(props, name);
  if (!id) return kNoId;
  char* end = nullptr;
  const unsigned long value = std::strtoul(id->c_str(), &end, 10);
  if (end == id->c_str() || *end != '\0') return kNoId;
  auto key = keys_.find(static_cast<std::uint32_t>(value));
  return key == keys_.end() ? kNoId : key->second;
}

void GraphMirror::bind(std::uint32_t id, std::uint32_t key, const char* type,
                       std::uint32_t version) {
  auto bound = std::make_unique<Bound>(Bound{this, key});
  bound->proxy =
      static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
  if (bound->proxy == nullptr) return;
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    pw_node_add_listener(reinterpret_cast<pw_node*>(bound->proxy), &bound->hook,
                         &Events::kNode, bound.get());
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    pw_link_add_listener(reinterpret_cast<pw_link*>(bound->proxy), &bound->hook,
                         &Events::kLink, bound.get());
  } else {
    pw_client_add_listener(reinterpret_cast<pw_client*>(bound->proxy),
                           &bound->hook, &Events::kClient, bound.get());
  }
  bound_[key] = std::move(bound);
}

void GraphMirror::global(std::uint32_t id, const char* type,
                         const spa_dict* props) {
  const std::string_view kind = type;
  const bool node = kind == PW_TYPE_INTERFACE_Node;
  const bool link = kind == PW_TYPE_INTERFACE_Link;
  const bool client = kind == PW_TYPE_INTERFACE_Client;
  if (!node && !link && !client) return;
  changedSinceCheck_ = true;
  // A live id that comes again is another object: the last one went.
  if (keys_.contains(id)) globalRemove(id);
  const std::uint32_t key = nextKey_++;
  if (node) {
    Node& entry = state_.graph.nodes[key];
    entry.client = keyOf(props, PW_KEY_CLIENT_ID);
    entry.mediaClass = text(props, PW_KEY_MEDIA_CLASS).value_or("");
  } else if (link) {
    Link& entry = state_.graph.links[key];
    entry.outputNode = keyOf(props, PW_KEY_LINK_OUTPUT_NODE);
    entry.inputNode = keyOf(props, PW_KEY_LINK_INPUT_NODE);
  } else {
    Client& entry = state_.clients[key];
    const std::optional<std::string> serial = text(props, PW_KEY_OBJECT_SERIAL);
    entry.serial = serial ? std::strtoull(serial->c_str(), nullptr, 10) : 0;
    // From the global, which the daemon wrote as the client connected: the
    // client may change its own properties later.
    entry.securePid = text(props, PW_KEY_SEC_PID);
    entry.ofPulse = entry.securePid && pulsePids_.contains(*entry.securePid);
    state_.identities[key];
  }
  keys_[id] = key;
  if (node) bind(id, key, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE);
  if (link) bind(id, key, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK);
  if (client) bind(id, key, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT);
}

void GraphMirror::globalRemove(std::uint32_t id) {
  auto found = keys_.find(id);
  if (found == keys_.end()) return;
  changedSinceCheck_ = true;
  const std::uint32_t key = found->second;
  keys_.erase(found);
  gone_.insert(key);
  activeLinks_.erase(key);
  runningNodes_.erase(key);
  if (auto bound = bound_.find(key); bound != bound_.end()) {
    spa_hook_remove(&bound->second->hook);
    pw_.pw_proxy_destroy(bound->second->proxy);
    bound_.erase(bound);
  }
  if (auto client = state_.clients.find(key); client != state_.clients.end()) {
    client->second.went = true;
    processes_.went(key);
  }
}

void GraphMirror::nodeInfo(std::uint32_t key, const pw_node_info* info) {
  auto node = state_.graph.nodes.find(key);
  if (node == state_.graph.nodes.end() || info == nullptr) return;
  if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) {
    changedSinceCheck_ = true;
    if (info->state == PW_NODE_STATE_RUNNING) {
      runningNodes_.insert(key);
    } else {
      runningNodes_.erase(key);
    }
    for (const auto& [link, entry] : state_.graph.links) {
      if (entry.inputNode == key) carries(link);
    }
  }
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0) return;
  node->second.linkGroup =
      text(info->props, PW_KEY_NODE_LINK_GROUP).value_or("");
  // A device's nodes are the session manager's, and a pulse module's are
  // pipewire-pulse's: nobody's, though a client made them.
  if (text(info->props, PW_KEY_DEVICE_ID) ||
      text(info->props, "pulse.module.id")) {
    node->second.client = kNoId;
  }
}

void GraphMirror::linkInfo(std::uint32_t key, const pw_link_info* info) {
  auto link = state_.graph.links.find(key);
  if (link == state_.graph.links.end() || info == nullptr) return;
  changedSinceCheck_ = true;
  if (info->state == PW_LINK_STATE_ACTIVE) {
    activeLinks_.insert(key);
  } else {
    activeLinks_.erase(key);
  }
  carries(key);
}

void GraphMirror::carries(std::uint32_t key) {
  auto link = state_.graph.links.find(key);
  if (link == state_.graph.links.end() || !activeLinks_.contains(key) ||
      !runningNodes_.contains(link->second.inputNode)) {
    return;
  }
  link->second.carried = true;
  // Its client is looked up now, while it surely is there: one that
  // records briefly between two checks is listed under its pid.
  auto node = state_.graph.nodes.find(link->second.inputNode);
  if (node != state_.graph.nodes.end() && node->second.client != kNoId) {
    processes_.recording(node->second.client);
  }
}

void GraphMirror::ofPulse(std::uint32_t key) {
  Client& client = state_.clients[key];
  if (client.ofPulse) return;
  client.ofPulse = true;
  processes_.went(key);
  processes_.forgetClient(key);
  state_.identities[key].pid.reset();
  state_.identities[key].executable.clear();
}

void GraphMirror::clientInfo(std::uint32_t key, const pw_client_info* info) {
  auto client = state_.clients.find(key);
  if (client == state_.clients.end() || info == nullptr) return;
  const spa_dict* props = info->props;
  // A client's properties come after the daemon has listed it.
  if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) == 0 ||
      !(text(props, PW_KEY_CLIENT_API) || text(props, PW_KEY_APP_NAME) ||
        text(props, PW_KEY_APP_PROCESS_BINARY))) {
    return;
  }
  client->second.named = true;
  pulse::ClientInfo& identity = state_.identities[key];
  identity.applicationId = text(props, PW_KEY_APP_ID);
  // Filtered as libpulse filters it, so that both routes name a process
  // alike.
  identity.binary = text(props, PW_KEY_APP_PROCESS_BINARY);
  if (identity.binary) identity.binary = procfs::utf8Filter(*identity.binary);
  identity.applicationName = text(props, PW_KEY_APP_NAME);
  const std::optional<std::string>& securePid = client->second.securePid;
  // The daemon's own processes (pipewire-pulse runs the daemon's binary)
  // make clients for their modules: those are nobody's.
  client->second.ofDaemon =
      identity.binary == "pipewire" && securePid && runsTheDaemon(*securePid);
  if (text(props, PW_KEY_CLIENT_API) == "pipewire-pulse" && securePid &&
      pulsePids_.insert(*securePid).second) {
    for (auto& [other, entry] : state_.clients) {
      if (entry.securePid == securePid) ofPulse(other);
    }
  }
  if (securePid && pulsePids_.contains(*securePid)) ofPulse(key);
  if (client->second.ofPulse || client->second.ofDaemon) return;
  // Only the daemon's word names the process, and only while that process
  // holds a connection to the daemon: a client's own "application.process.id"
  // is never taken.
  processes_.claimed(key, {client->second.securePid, std::nullopt,
                           identity.binary, std::nullopt, std::nullopt});
}

}  // namespace platform::pipewire
