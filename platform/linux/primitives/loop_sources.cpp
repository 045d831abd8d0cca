#include "platform/linux/primitives/loop_sources.h"

#include <sys/epoll.h>
#include <sys/stat.h>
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

// What the timer of a hold ends: the hold that it was armed for; and what a
// timer of a turn serves: the sources as they were when it was armed.
struct Hold {
  LoopSources* sources;
  std::uint64_t number;
};

bool contains(const std::vector<int>& descriptors, int descriptor) {
  return std::ranges::find(descriptors, descriptor) != descriptors.end();
}

}  // namespace

void LoopSources::follow(const std::vector<int>& descriptors) {
  std::erase_if(followed_, [&](int descriptor) {
    if (contains(descriptors, descriptor)) return false;
    // Fails for a descriptor that the loop has closed, which the kernel has
    // taken out already.
    epoll_ctl(poller_, EPOLL_CTL_DEL, descriptor, nullptr);
    return true;
  });
  std::erase_if(ignored_, [&](int descriptor) {
    return !contains(descriptors, descriptor);
  });
  for (int descriptor : descriptors) {
    if (contains(followed_, descriptor) || contains(ignored_, descriptor)) {
      continue;
    }
    // A pipe is the loop's own wake-up, which only another thread of the
    // loop's would write: libpulse writes it whenever it queues a message,
    // and serving it would take a turn for every message that we send.
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && S_ISFIFO(status.st_mode)) {
      ignored_.push_back(descriptor);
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
    event.events = quiet_ ? 0u : static_cast<std::uint32_t>(EPOLLIN);
    event.data.fd = descriptor;
    // A descriptor that cannot be watched is served by the loop's own runs.
    if (epoll_ctl(poller_, EPOLL_CTL_ADD, descriptor, &event) == 0) {
      followed_.push_back(descriptor);
    } else {
      ignored_.push_back(descriptor);
    }
  }
}

void LoopSources::watchFor(std::uint32_t events) {
  for (int descriptor : followed_) {
    epoll_event event{};
    event.events = events;
    event.data.fd = descriptor;
    epoll_ctl(poller_, EPOLL_CTL_MOD, descriptor, &event);
  }
}

void LoopSources::quiet(bool on) {
  if (quiet_ == on) return;
  quiet_ = on;
  watchFor(on ? 0u : static_cast<std::uint32_t>(EPOLLIN));
}

void LoopSources::hold(std::chrono::nanoseconds pause) {
  if (held_ || source_ == nullptr) return;
  held_ = true;
  dispatch_suspend(source_);
  auto* hold = new Hold{this, ++holds_};
  sanitizer::handOver(hold);
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, pause.count()), queue_,
                   hold, released);
}

void LoopSources::released(void* data) {
  sanitizer::takeOver(data);
  auto* hold = static_cast<Hold*>(data);
  LoopSources& sources = *hold->sources;
  // The timer runs on the queue like the connection's other work, which
  // hands the connection over at its end.
  sanitizer::takeOver(sources.context_);
  if (hold->number == sources.holds_) sources.release();
  delete hold;
  sanitizer::handOver(sources.context_);
}

void LoopSources::release() {
  if (!held_) return;
  held_ = false;
  if (source_ != nullptr) dispatch_resume(source_);
}

void LoopSources::serveAfter(std::chrono::nanoseconds pause) {
  if (timed_ || source_ == nullptr) return;
  timed_ = true;
  auto* timer = new Hold{this, ++timers_};
  sanitizer::handOver(timer);
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, pause.count()), queue_,
                   timer, timedOut);
}

void LoopSources::timedOut(void* data) {
  sanitizer::takeOver(data);
  auto* timer = static_cast<Hold*>(data);
  LoopSources& sources = *timer->sources;
  sanitizer::takeOver(sources.context_);
  const bool current = timer->number == sources.timers_;
  delete timer;
  if (current) sources.timed_ = false;
  const bool due = current && sources.source_ != nullptr;
  sanitizer::handOver(sources.context_);
  if (due) sources.serve_(sources.context_);
}

void LoopSources::drop() {
  followed_.clear();
  ignored_.clear();
  timed_ = false;
  ++timers_;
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
