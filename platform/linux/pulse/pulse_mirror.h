// A copy of the sound server's clients, streams, sources and sinks, kept up to
// date through the server's change events, so that bringing it up to date
// costs one round trip and a request for each object that changed. Between
// two checks it keeps what captured meanwhile, so that a check sees every
// capture since the last one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/linux/identity/client_processes.h"
#include "platform/linux/pulse/pulse_library.h"

namespace platform::pulse {

class Connection;

// How long a connected server that sends nothing at all, neither an answer
// nor an event, is answered for from the mirror before it counts as absent.
inline constexpr std::chrono::seconds kStallBound{3};

struct ClientInfo {
  // The process that holds the connection at the latest reading (for a
  // client that went, at its last one); nothing when it could not be
  // established.
  std::optional<pid_t> pid;
  std::string executable;  // the file name of the process's executable
  std::optional<std::string> applicationId;
  std::optional<std::string> binary;  // "application.process.binary"
  std::optional<std::string> applicationName;
};

struct StreamInfo {
  std::uint32_t client;  // PA_INVALID_INDEX for the server's own streams
  bool corked;
  // The source that a record stream reads, the sink that a playback stream
  // plays into.
  std::uint32_t device;
  // The module that made the stream: for a client's stream, the module of
  // its protocol; for one of the server's own, the module that it serves
  // (a loopback's two streams share theirs).
  std::uint32_t ownerModule = PA_INVALID_INDEX;
  // The sources that a record stream read where an answer showed it
  // uncorked since the last check, though it may be corked, gone, or moved,
  // now.
  std::vector<std::uint32_t> uncorkedOn = {};

  // One of the server's own streams that a module serves: a loopback's, or
  // one by which a virtual sink plays on what is played into it.
  bool ofAModule() const {
    return client == PA_INVALID_INDEX && ownerModule != PA_INVALID_INDEX;
  }
};

// Each map is keyed by the server's index of the object. What went since
// the last check is still there until the next one.
struct ServerState {
  std::map<std::uint32_t, ClientInfo> clients;
  std::map<std::uint32_t, StreamInfo> recordStreams;
  std::map<std::uint32_t, StreamInfo> playbackStreams;
  // The sources that record streams read that are sink monitors, and the
  // sink of each.
  std::map<std::uint32_t, std::uint32_t> monitorSources;
  // The sinks that modules' streams play into, and the module that owns each
  // (PA_INVALID_INDEX for none): a virtual sink's module plays on what it is
  // played.
  std::map<std::uint32_t, std::uint32_t> sinkModules;
};

class ServerMirror {
 public:
  // Asks for what `connection` reads at the end of each of its turns.
  explicit ServerMirror(Connection& connection);
  ServerMirror(const ServerMirror&) = delete;
  ServerMirror& operator=(const ServerMirror&) = delete;

  // A check: brings state() up to date. On a new connection everything is
  // read once and the changes are subscribed to; afterwards one round trip
  // flushes the changes since the last call, and what changed again since
  // it was last asked for is asked for once more. False when no server is
  // there: none connects within kAnswerBound, or it refuses or drops the
  // connection, or a connected one has sent nothing for kStallBound; the
  // next call then connects afresh. A connected server that is slower than
  // kAnswerBound but has sent something within kStallBound leaves state()
  // as its events made it.
  bool refresh();

  // The check has read state(): what went, and the uncorking of a stream
  // that is corked now, are dropped now, so that each shows at this check
  // and at no later one.
  void checked();

  const ServerState& state() const { return state_; }
  // Grows with every change of state(): an equal count, an equal state.
  std::uint64_t version() const { return version_; }

  // Information requests sent on this connection so far, for the tests of
  // how changes are coalesced.
  std::uint64_t requestsSent() const { return sent_; }

 private:
  struct Callbacks;

  void load();
  // What a request that asks for no one object is filed under: sink 0's
  // facility and index are 0.
  static constexpr std::uint64_t kNoObject = ~std::uint64_t{0};

  // `object` is the facility and index of an object asked for, else
  // kNoObject.
  void request(pa_operation* operation, std::uint64_t object = kNoObject);
  void answered();
  void ask(std::uint64_t object);
  // Asks for `object` unless a request for it is on its way.
  void askOnce(std::uint64_t object);
  void forget();
  // The processes' check. The time it takes, reading /proc, is time the
  // server was not listened to, so it is not counted as the server's
  // silence.
  void checkProcesses();
  // Whether asking for `object` waits out a pause: a record stream whose
  // uncorking is known already, or anything else that changed more than a
  // few times since the last check, or that comes after many turns that
  // asked at once.
  bool waits(std::uint64_t object) const;
  // Asks for `object` now, or once the pause that it waits out has passed.
  void askInTurn(std::uint64_t object);
  // Asks for `object` now if it waits, or at once after the answer to its
  // request on the way if it changed since.
  void hurry(std::uint64_t object);
  // The turn has read what was there: asks for what changed in it and is
  // still there, and for what waited, once its pause has passed. True
  // when a request was sent since the last turn's end, which the turn then
  // writes.
  bool turnEnded();

  Connection& connection_;
  unsigned long mirrored_ = 0;  // the connection the events come from
  std::uint32_t ownClient_ = PA_INVALID_INDEX;
  // Which process each client is.
  ClientProcesses processes_;
  std::uint64_t sent_ = 0;      // requests sent on this connection
  std::uint64_t answered_ = 0;  // and answered
  // What each unanswered request asks for, in the order sent, which is the
  // order of the answers.
  std::deque<std::uint64_t> unanswered_;
  bool failed_ = false;
  bool loaded_ = false;  // every reading of load() is in
  // When the server last sent anything: an answer or an event.
  std::chrono::steady_clock::time_point lastHeard_;
  // The objects with a request on its way (facility and index), and
  // whether they changed again since it was sent.
  std::unordered_map<std::uint64_t, bool> asked_;
  // What changed in this turn, in order, asked for at its end.
  std::vector<std::uint64_t> arrived_;
  std::uint64_t written_ = 0;  // requests sent by the last turn's end
  // Objects that went since the last check, kept until it has read them.
  std::unordered_set<std::uint64_t> gone_;
  // The changes of each object since the last check.
  std::unordered_map<std::uint64_t, unsigned> changes_;
  // What waits out the pause, and when the pause ends.
  std::unordered_set<std::uint64_t> waiting_;
  // Asked for at once after the answer to their request on the way.
  std::unordered_set<std::uint64_t> urgent_;
  std::chrono::steady_clock::time_point pauseEnds_;
  // This turn asked at once for something other than a record stream.
  bool hurried_ = false;
  // Turns since the last check that did.
  unsigned hurriedTurns_ = 0;
  ServerState state_;
  std::uint64_t version_ = 0;
};

}  // namespace platform::pulse
