// A copy of PipeWire's graph (its nodes, links and clients), kept up
// to date from the registry's events, which are served on the checks' queue
// as they arrive. Between two checks it keeps what went and what carried
// meanwhile, so that a check sees every capture since the last one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/dispatch.h"
#include "platform/linux/identity/client_processes.h"
#include "platform/linux/pipewire/pipewire_graph.h"
#include "platform/linux/pipewire/pipewire_library.h"
#include "platform/linux/pulse/pulse_mirror.h"

namespace platform::pipewire {

// As for the pulse server: how long the handshake and each check's round
// trip may take, and how long a daemon that sends nothing at all is
// answered for from the copy before it counts as absent.
inline constexpr std::chrono::milliseconds kAnswerBound{500};
inline constexpr std::chrono::seconds kStallBound{3};

struct Client {
  // "object.serial", which pipewire-pulse gives its clients as their index.
  std::uint64_t serial = 0;
  // A client that pipewire-pulse made for a client of the pulse protocol
  // ("client.api"): that route says who it is.
  bool ofPulse = false;
  // A client of the daemon's own processes (a module that pipewire-pulse
  // loaded, or the daemon's): nobody's.
  bool ofDaemon = false;
  bool went = false;  // since the last check
  // Its own properties have come, which follow its listing: until then
  // nothing says who it is, nor which route's it is.
  bool named = false;
  // The daemon's word for its process ("pipewire.sec.pid"), read from its
  // socket as the client connected.
  std::optional<std::string> securePid;
};

// The graph and its clients. Every object is keyed by a number of the
// copy's own, never given twice: the daemon hands a removed object's id to
// the next one at once, and what went is kept till the check.
struct GraphState {
  Graph graph;
  std::map<std::uint32_t, Client> clients;
  // Who each client is: the pid that the kernel vouches for, and the names
  // that the label is chosen from.
  std::map<std::uint32_t, pulse::ClientInfo> identities;
};

// The daemon's socket as libpipewire finds it: PIPEWIRE_REMOTE, else
// "pipewire-0", in PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR, unless the
// name is a path. Nothing where no folder is set.
std::optional<std::string> daemonSocket();

class GraphMirror {
 public:
  // Served between checks on `queue`, which the checks come from too.
  GraphMirror(const Library& pw, dispatch_queue_t queue);
  // Disconnects, and cancels its read sources, whose cancellation then frees
  // what they read (the loop, the watch of the socket's folder).
  ~GraphMirror();
  GraphMirror(const GraphMirror&) = delete;
  GraphMirror& operator=(const GraphMirror&) = delete;

  // A check: one round trip with the daemon, connecting first where not
  // connected. False when no daemon is there: nothing listens at the
  // socket, the handshake takes longer than kAnswerBound, the daemon drops
  // the connection, or a connected one has sent nothing for kStallBound.
  // A daemon is never started for it.
  bool refresh();

  // The check has read state(): what went is dropped, and a link carries
  // from now on only while it is active.
  void checked();

  const GraphState& state() const { return state_; }

 private:
  struct Bound;
  struct Events;
  struct Reader;

  // A read source of `descriptor` on the queue whose events `handler`
  // serves, or null where none can be made; `reader` is then freed too.
  dispatch_source_t readSource(int descriptor, void (*handler)(void*),
                               Reader* reader);
  static void cancelled(void* reader);

  bool connect();
  // Whether a connection is worth attempting: something may listen at the
  // socket now.
  bool mayAnswer(const std::string& socket);
  void reset();
  // Sends a sync unless one is unanswered, and runs the loop until it is
  // answered, the connection fails, or the deadline passes.
  bool roundTrip(std::chrono::steady_clock::time_point deadline);
  static void serve(void* reader);

  void global(std::uint32_t id, const char* type, const spa_dict* props);
  void globalRemove(std::uint32_t id);
  void nodeInfo(std::uint32_t key, const pw_node_info* info);
  void linkInfo(std::uint32_t key, const pw_link_info* info);
  // Input flows through a link while it is active and its input node runs
  // (a corked stream's node is linked, but suspended).
  void carries(std::uint32_t link);
  // The client is one that pipewire-pulse made: who it is, is that route's
  // to say.
  void ofPulse(std::uint32_t key);
  void clientInfo(std::uint32_t key, const pw_client_info* info);
  std::uint32_t keyOf(const spa_dict* props, const char* name) const;
  void bind(std::uint32_t id, std::uint32_t key, const char* type,
            std::uint32_t version);

  const Library& pw_;
  dispatch_queue_t queue_;
  pw_loop* loop_ = nullptr;  // made once, freed by its source's cancellation
  dispatch_source_t source_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  std::unique_ptr<spa_hook> coreHook_;
  std::unique_ptr<spa_hook> registryHook_;
  // The proxies of the nodes, links and clients, whose information the
  // global does not carry (a node's link group, a link's state, a client's
  // names), by key.
  std::map<std::uint32_t, std::unique_ptr<Bound>> bound_;
  std::map<std::uint32_t, std::uint32_t> keys_;  // the live objects' ids
  std::uint32_t nextKey_ = 0;
  std::set<std::uint32_t> activeLinks_;  // by key
  std::set<std::uint32_t> runningNodes_;
  // The processes of pipewire-pulse: every client whose securePid names
  // one is of that route, though it may not say so yet, or ever.
  std::set<std::string> pulsePids_;
  std::set<std::uint32_t> gone_;  // since the last check, by key
  // Where no daemon was, the socket's folder is watched: a daemon that comes
  // creates its socket there, and the tick after attempts again. Until then
  // a tick costs nothing.
  static constexpr int kKnocksAfterANotice = 5;
  static void noticed(void* reader);
  int notices_ = -1;
  dispatch_source_t noticeSource_ = nullptr;
  int knocks_ = 1;  // ticks that knock before the next notice
  int syncSent_ = -1;
  bool awaiting_ = false;  // a sync is unanswered
  bool changedSinceCheck_ = false;
  bool failed_ = false;
  std::chrono::steady_clock::time_point lastHeard_;
  pulse::ClientProcesses processes_;
  GraphState state_;
};

}  // namespace platform::pipewire
