#include "platform/linux/primitives/loop_sources.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include "platform/sanitizer_annotations.h"

namespace platform::pulse {
namespace {

// What the source's handlers get: the instance that it reads, and whom to
// serve.
struct Reader {
  int poller;
  void (*serve)(void*);
  void* context;
};

void onReadable(void* data) {
  sanitizer::takeOver(data);
  const Reader& reader = *static_cast<Reader*>(data);
  reader.serve(reader.context);
  // The cancellation handler frees the reader, perhaps on another thread.
  sanitizer::handOver(data);
}

void onCancelled(void* data) {
  sanitizer::takeOver(data);
  auto* reader = static_cast<Reader*>(data);
  close(reader->poller);
  delete reader;
}

}  // namespace

void LoopSources::follow(const std::vector<Watch>& watches) {
  auto wanted = [&](int descriptor) {
    return std::ranges::find(watches, descriptor, &Watch::descriptor) !=
           watches.end();
  };
  std::erase_if(followed_, [&](const Watch& watch) {
    if (wanted(watch.descriptor)) return false;
    // Fails for a descriptor that the loop has closed, which the kernel has
    // taken out already.
    epoll_ctl(poller_, EPOLL_CTL_DEL, watch.descriptor, nullptr);
    return true;
  });
  std::erase_if(ignored_, [&](int descriptor) { return !wanted(descriptor); });
  for (const Watch& watch : watches) {
    if (std::ranges::find(ignored_, watch.descriptor) != ignored_.end()) {
      continue;
    }
    auto followed =
        std::ranges::find(followed_, watch.descriptor, &Watch::descriptor);
    if (followed != followed_.end()) {
      if (followed->events == watch.events) continue;
      followed->events = watch.events;
      if (quiet_) continue;
      epoll_event event{};
      event.events = watch.events;
      event.data.fd = watch.descriptor;
      epoll_ctl(poller_, EPOLL_CTL_MOD, watch.descriptor, &event);
      continue;
    }
    if (source_ == nullptr) {
      poller_ = epoll_create1(EPOLL_CLOEXEC);
      // Without an instance everything is served by the loop's own runs, as
      // without sources.
      if (poller_ < 0) return;
      source_ = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ,
                                       static_cast<std::uintptr_t>(poller_), 0,
                                       queue_);
      if (source_ == nullptr) {
        close(poller_);
        poller_ = -1;
        return;
      }
      auto* reader = new Reader{poller_, serve_, context_};
      dispatch_set_context(source_, reader);
      dispatch_source_set_event_handler_f(source_, onReadable);
      dispatch_source_set_cancel_handler_f(source_, onCancelled);
      sanitizer::handOver(reader);
      // A new source is suspended until it is resumed; while held, it is
      // resumed at the release.
      if (!held_) dispatch_resume(source_);
    }
    epoll_event event{};
    event.events = quiet_ ? 0u : watch.events;
    event.data.fd = watch.descriptor;
    // A descriptor that cannot be watched is served by the loop's own runs.
    if (epoll_ctl(poller_, EPOLL_CTL_ADD, watch.descriptor, &event) == 0) {
      followed_.push_back(watch);
    } else {
      ignored_.push_back(watch.descriptor);
    }
  }
}

void LoopSources::quiet(bool on) {
  if (quiet_ == on) return;
  quiet_ = on;
  for (const Watch& watch : followed_) {
    epoll_event event{};
    event.events = on ? 0u : watch.events;
    event.data.fd = watch.descriptor;
    epoll_ctl(poller_, EPOLL_CTL_MOD, watch.descriptor, &event);
  }
}

void LoopSources::wakeAt(
    std::optional<std::chrono::steady_clock::time_point> time) {
  if (time == wakeAt_) return;
  wakeAt_ = time;
  if (wake_ == nullptr) {
    if (!time) return;
    wake_ = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue_);
    if (wake_ == nullptr) return;  // served by the loop's own runs
    dispatch_set_context(wake_, this);
    dispatch_source_set_event_handler_f(wake_, woken);
    dispatch_source_set_timer(wake_, DISPATCH_TIME_FOREVER,
                              DISPATCH_TIME_FOREVER, 0);
    dispatch_resume(wake_);
  }
  if (!time) {
    dispatch_source_set_timer(wake_, DISPATCH_TIME_FOREVER,
                              DISPATCH_TIME_FOREVER, 0);
    return;
  }
  const auto left = std::max(*time - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration::zero());
  // Once, at the time: the serving turn sets the next.
  dispatch_source_set_timer(
      wake_,
      dispatch_time(DISPATCH_TIME_NOW, std::chrono::nanoseconds(left).count()),
      DISPATCH_TIME_FOREVER, 1'000'000);
}

void LoopSources::woken(void* data) {
  auto& sources = *static_cast<LoopSources*>(data);
  sanitizer::takeOver(sources.context_);
  sources.wakeAt_.reset();
  sanitizer::handOver(sources.context_);
  sources.serve_(sources.context_);
}

namespace {

// A timer on `queue` that runs `handler` with `context` once each time it is
// set; a source, so that its cancellation on the queue ends it for good.
dispatch_source_t makeTimer(dispatch_queue_t queue, void* context,
                            void (*handler)(void*)) {
  dispatch_source_t timer =
      dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  if (timer == nullptr) return nullptr;
  dispatch_set_context(timer, context);
  dispatch_source_set_event_handler_f(timer, handler);
  dispatch_source_set_timer(timer, DISPATCH_TIME_FOREVER, DISPATCH_TIME_FOREVER,
                            0);
  dispatch_resume(timer);
  return timer;
}

void setTimer(dispatch_source_t timer, std::chrono::nanoseconds after) {
  dispatch_source_set_timer(timer,
                            dispatch_time(DISPATCH_TIME_NOW, after.count()),
                            DISPATCH_TIME_FOREVER, after.count() / 10);
}

void cancel(dispatch_source_t& timer) {
  if (timer == nullptr) return;
  // On the queue that it serves: no handler runs after this.
  dispatch_source_cancel(timer);
  dispatch_release(timer);
  timer = nullptr;
}

}  // namespace

void LoopSources::hold(std::chrono::nanoseconds pause) {
  if (held_ || source_ == nullptr) return;
  if (holdTimer_ == nullptr) holdTimer_ = makeTimer(queue_, this, released);
  // Without a timer to end it, no hold.
  if (holdTimer_ == nullptr) return;
  held_ = true;
  dispatch_suspend(source_);
  // Set again, the timer forgets when an earlier hold would have ended.
  setTimer(holdTimer_, pause);
}

void LoopSources::released(void* data) {
  auto& sources = *static_cast<LoopSources*>(data);
  // The timer runs on the queue like the connection's other work, which
  // hands the connection over at its end.
  sanitizer::takeOver(sources.context_);
  sources.release();
  sanitizer::handOver(sources.context_);
}

void LoopSources::release() {
  if (!held_) return;
  held_ = false;
  if (source_ != nullptr) dispatch_resume(source_);
}

void LoopSources::serveAfter(std::chrono::nanoseconds pause) {
  if (timed_ || source_ == nullptr) return;
  if (turnTimer_ == nullptr) turnTimer_ = makeTimer(queue_, this, timedOut);
  if (turnTimer_ == nullptr) return;
  timed_ = true;
  setTimer(turnTimer_, pause);
}

void LoopSources::timedOut(void* data) {
  auto& sources = *static_cast<LoopSources*>(data);
  sanitizer::takeOver(sources.context_);
  sources.timed_ = false;
  const bool due = sources.source_ != nullptr;
  sanitizer::handOver(sources.context_);
  if (due) sources.serve_(sources.context_);
}

void LoopSources::drop() {
  followed_.clear();
  ignored_.clear();
  wakeAt_.reset();
  cancel(wake_);
  cancel(holdTimer_);
  cancel(turnTimer_);
  timed_ = false;
  if (source_ == nullptr) return;
  // The cancellation closes the instance, perhaps on another thread, after
  // all that was done with it here.
  sanitizer::handOver(dispatch_get_context(source_));
  dispatch_source_cancel(source_);
  // A suspended source runs its cancellation only once resumed.
  if (held_) dispatch_resume(source_);
  held_ = false;
  dispatch_release(source_);
  source_ = nullptr;
  poller_ = -1;  // closed by the cancellation
}

}  // namespace platform::pulse
