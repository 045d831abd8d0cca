// One connection to the sound server on a main loop of its own, driven by
// the thread that uses it, with a bound on every wait.
#pragma once

#include <chrono>
#include <functional>

#include "platform/linux/pulse_library.h"
#include "platform/linux/server_address.h"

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

  // Iterates the main loop until done() holds (true), or the connection
  // fails or the bound passes (false). After false the caller either gives
  // up what it waited for and drops the connection with reset(), or, while
  // connected(), waits for it again later.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::steady_clock::duration bound = kAnswerBound);

  // Drops the connection; the next connect() starts afresh.
  void reset();

  const Library& pa() const { return pa_; }
  pa_context* context() const { return context_; }
  pa_mainloop* loop() const { return loop_; }
  // Counts the connections made: a new count is a new connection, though
  // its context may sit where a dropped one was.
  unsigned long generation() const { return generation_; }

 private:
  // Makes the context on the loop and sets it connecting, on a helper
  // thread waited for until the deadline. False when that failed or took
  // too long; context_ is then the failed context, or null (and a helper
  // that overran owns the loop, so loop_ is null too).
  bool createContext(std::chrono::steady_clock::time_point deadline);

  const Library& pa_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  unsigned long generation_ = 0;
  ServerAddress address_;
};

}  // namespace platform::pulse
