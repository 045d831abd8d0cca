// One connection to the sound server on a main loop of its own (queue_loop.h),
// driven by the thread that uses it, with a bound on every wait, and
// optionally served between those runs on a dispatch queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch.h"
#include "platform/linux/primitives/loop_sources.h"
#include "platform/linux/pulse/pulse_library.h"
#include "platform/linux/pulse/queue_loop.h"
#include "platform/linux/pulse/server_address.h"

namespace platform::pulse {

// How long the server may take to answer before it counts as absent.
inline constexpr std::chrono::milliseconds kAnswerBound{500};

class Connection {
 public:
  explicit Connection(const Library& pa) : pa_(pa) {}
  ~Connection() { reset(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects unless connected already. False when no server answers in
  // time; a server is never started for it.
  bool connect();
  bool connected() const;

  // Iterates the main loop on this thread, polling the connection's
  // descriptors directly, until done() holds (true), or the connection
  // fails or the bound passes (false). After false the caller either gives
  // up what it waited for and drops the connection with reset(), or, while
  // connected(), waits for it again later.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::steady_clock::duration bound = kAnswerBound);

  // Drops the connection; the next connect() starts afresh.
  void reset();

  // From now on, whatever the server sends between two runs of the loop is
  // handled as it arrives, by a run on `queue` that does not wait and does
  // a bounded amount of work. Every other call of this connection must come
  // from that queue too, and the connection must outlive its work there.
  // Where nobody serves the queue, everything waits for the next run, as
  // without this.
  void serveOn(dispatch_queue_t queue);

  // Turns served between runs so far, and those of them that left nothing
  // to do, for the tests of how a flood of messages is served. Read on the
  // serving queue.
  std::uint64_t turnsServed() const { return turns_; }
  std::uint64_t turnsDrained() const { return drainedTurns_; }

  // Serves a turn after `pause` on the serving queue, whatever comes
  // meanwhile, for what waits out a pause. Does nothing where the
  // connection is not served: the next run then does it.
  void serveAfter(std::chrono::nanoseconds pause) {
    if (sources_) sources_->serveAfter(pause);
  }

  // Called once a run or a turn has read all that was there: what it asks
  // for then is sent in the same run or turn. True when it asked for
  // something.
  void atTurnEnd(std::function<bool()> ask) { turnEnd_ = std::move(ask); }

  const Library& pa() const { return pa_; }
  pa_context* context() const { return context_; }
  // Counts the connections made: a new count is a new connection, though
  // its context may sit where a dropped one was.
  unsigned long generation() const { return generation_; }

 private:
  // Makes the context on the loop and sets it connecting, on a helper
  // thread waited for until the deadline. False when that failed or took
  // too long; context_ is then the failed context, or null (and a helper
  // that overran owns the loop, so loop_ is null too).
  bool createContext(std::chrono::steady_clock::time_point deadline);
  static void serve(void* connection);
  // Points the sources at what the loop waits for now.
  void followLoop();

  const Library& pa_;
  QueueLoop* loop_ = nullptr;  // a helper that overran may own one too
  pa_context* context_ = nullptr;
  unsigned long generation_ = 0;
  ServerAddress address_;
  std::unique_ptr<LoopSources> sources_;  // while served between runs
  std::uint64_t turns_ = 0;
  std::uint64_t drainedTurns_ = 0;
  std::chrono::steady_clock::time_point lastRead_;  // a served turn's end
  std::function<bool()> turnEnd_;
};

}  // namespace platform::pulse
