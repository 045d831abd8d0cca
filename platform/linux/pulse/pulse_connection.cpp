#include "platform/linux/pulse/pulse_connection.h"

#include <poll.h>
#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/sanitizer_annotations.h"

namespace platform::pulse {
namespace {

using Clock = std::chrono::steady_clock;

// Runs of the loop in one turn on the serving queue. Each reads a part of
// one message at most, so a flood of messages takes several turns, and the
// queue's other work (the watch's checks) runs between them.
constexpr int kRunsPerTurn = 256;

// After a busy turn, what comes next waits this long: a turn costs two
// thread wake-ups and some ten system calls, which a client that changes a
// few thousand times a second would otherwise cost for nearly each change.
// Short beside any capture that a client can see, so that a record stream's
// news is asked for while it still holds; a turn that read nothing is
// followed by none.
constexpr std::chrono::milliseconds kReadingPause{10};

// A turn is busy where it ran the loop this often, or came soon after the
// last one that read: a short client's few messages after a quiet while
// are not followed by a pause, whose timer costs as much as their turn.
constexpr int kRunsOfABusyTurn = 16;
constexpr auto kSoonAfter = 2 * kReadingPause;

bool failed(pa_context_state_t state) {
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

// A context made and set connecting on a main loop. libpulse reads the
// client configuration and the cookie with plain blocking opens, which do
// not return for a FIFO that nobody writes or a home on a stalled network
// file system; so that no tick or attempt waits past its bound, a helper
// thread does it while the caller waits within the bound.
struct Creation {
  Creation(const Library& library, QueueLoop* mainLoop)
      : pa(library), loop(mainLoop) {}

  void run() {
    context = pa.pa_context_new(loop->api(), "velk-audio");
    connecting = context != nullptr &&
                 pa.pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN,
                                       nullptr) >= 0;
  }

  const Library& pa;
  QueueLoop* const loop;
  pa_context* context = nullptr;
  bool connecting = false;

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;       // run() has returned
  bool abandoned = false;  // the caller gave up: what run() made is the
                           // helper's to free
};

// A helper that overran its bound and has not returned yet. Until it has,
// no other is started: each would block where it did, one more thread a
// tick. Attempts meanwhile count as absent.
std::atomic<bool> helperOverrunning{false};

void discard(const Library& pa, QueueLoop* loop, pa_context* context) {
  if (context != nullptr) {
    pa.pa_context_disconnect(context);
    pa.pa_context_unref(context);
  }
  delete loop;
}

std::chrono::microseconds until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                               Clock::now());
}

void help(const std::shared_ptr<Creation>& creation) {
  creation->run();
  std::unique_lock lock(creation->mutex);
  creation->done = true;
  if (creation->abandoned) {
    lock.unlock();
    discard(creation->pa, creation->loop, creation->context);
    helperOverrunning.store(false);
    return;
  }
  creation->finished.notify_one();
}

}  // namespace

bool Connection::createContext(Clock::time_point deadline) {
  if (helperOverrunning.load()) return false;
  auto creation = std::make_shared<Creation>(pa_, loop_);
  try {
    std::thread(help, creation).detach();
  } catch (const std::system_error&) {
    // No thread to be had: made here, unbounded, as libpulse would.
    creation->run();
    context_ = creation->context;
    return creation->connecting;
  }
  std::unique_lock lock(creation->mutex);
  if (!creation->finished.wait_until(lock, deadline,
                                     [&] { return creation->done; })) {
    creation->abandoned = true;
    helperOverrunning.store(true);
    loop_ = nullptr;  // the helper's now, with the context it makes
    return false;
  }
  context_ = creation->context;
  return creation->connecting;
}

bool Connection::connected() const {
  return context_ != nullptr &&
         pa_.pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool Connection::connect() {
  if (connected()) return true;
  reset();
  if (!address_.mayAnswer()) return false;
  loop_ = new QueueLoop();
  // The bound covers the context's making and the handshake together.
  const auto deadline = Clock::now() + kAnswerBound;
  if (!createContext(deadline)) {
    address_.attemptFailed(pa_, context_);
    reset();
    return false;
  }
  if (runUntil(
          [this] {
            return pa_.pa_context_get_state(context_) == PA_CONTEXT_READY;
          },
          deadline - Clock::now())) {
    followLoop();
    ++generation_;
    address_.attemptSucceeded();
    return true;
  }
  address_.attemptFailed(pa_, context_);
  reset();
  return false;
}

bool Connection::runUntil(const std::function<bool()>& done,
                          Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  // What this run reads, as a check's answer, is not served again.
  if (sources_) sources_->quiet(true);
  bool reached = false;
  for (;;) {
    if (done()) {
      reached = true;
      break;
    }
    if (failed(pa_.pa_context_get_state(context_))) break;
    const auto left = until(deadline);
    if (left.count() <= 0) break;
    if (loop_->iterate(left) < 0) break;
  }
  // What the run read is asked for now, written before the run ends.
  for (int run = 0; turnEnd_ && connected() && turnEnd_();) {
    do {
      ++run;
    } while (run < kRunsPerTurn && loop_->iterate({}) > 0);
    if (run >= kRunsPerTurn) break;
  }
  followLoop();
  // This run read whatever a pause held back: what comes next is read as it
  // arrives.
  if (sources_) {
    sources_->quiet(false);
    sources_->release();
  }
  return reached;
}

void Connection::serveOn(dispatch_queue_t queue) {
  if (sources_) return;
  sources_ = std::make_unique<LoopSources>(queue, serve, this);
  if (loop_ != nullptr) followLoop();
}

void Connection::serve(void* data) {
  sanitizer::takeOver(data);
  auto& connection = *static_cast<Connection*>(data);
  if (connection.loop_ != nullptr && connection.context_ != nullptr) {
    bool drained = false;
    bool read = false;
    int run = 0;
    for (; run < kRunsPerTurn && !drained; ++run) {
      const bool idle = connection.loop_->iterate({}) <= 0;
      read = read || !idle;
      // What the end of the turn asks for is written by the next runs.
      drained = idle && !(connection.turnEnd_ && connection.turnEnd_());
    }
    connection.followLoop();
    ++connection.turns_;
    if (drained) ++connection.drainedTurns_;
    const auto now = Clock::now();
    const bool busy = read && (run >= kRunsOfABusyTurn ||
                               now - connection.lastRead_ < kSoonAfter);
    if (read) connection.lastRead_ = now;
    // A turn that has not drained is followed at once by another.
    if (drained && busy && connection.sources_) {
      connection.sources_->hold(kReadingPause);
    }
  }
  sanitizer::handOver(data);
}

void Connection::followLoop() {
  if (!sources_) return;
  // A connection that failed is not served: its socket would read as
  // ready for ever, with nothing for the loop to do.
  if (context_ == nullptr || failed(pa_.pa_context_get_state(context_))) {
    sources_->drop();
    return;
  }
  std::vector<LoopSources::Watch> watches;
  for (const auto& watched : loop_->watched()) {
    std::uint32_t events = 0;
    if ((watched.events & POLLIN) != 0) events |= EPOLLIN;
    if ((watched.events & POLLOUT) != 0) events |= EPOLLOUT;
    watches.push_back({watched.descriptor, events});
  }
  sources_->follow(watches);
  sources_->wakeAt(loop_->nextTimer());
  // What a turn cut short left deferred.
  if (loop_->deferred()) sources_->serveAfter({});
}

void Connection::reset() {
  if (sources_) sources_->drop();
  if (context_ != nullptr) {
    pa_.pa_context_disconnect(context_);
    pa_.pa_context_unref(context_);
  }
  delete loop_;
  loop_ = nullptr;
  context_ = nullptr;
}

}  // namespace platform::pulse
