#include "platform/linux/loop_sources.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/sanitizer_annotations.h"

namespace platform::pulse {
namespace {

// What a source's handlers get: its own copy of the descriptor, and whom
// to serve.
struct Copy {
  int descriptor;
  void (*serve)(void*);
  void* context;
};

// The copy goes to the cancellation handler once the source is cancelled,
// which may run on another thread after this.
void onReadable(void* data) {
  sanitizer::takeOver(data);
  const Copy& copy = *static_cast<Copy*>(data);
  copy.serve(copy.context);
  sanitizer::handOver(data);
}

void onCancelled(void* data) {
  sanitizer::takeOver(data);
  auto* copy = static_cast<Copy*>(data);
  close(copy->descriptor);
  delete copy;
}

}  // namespace

void LoopSources::follow(const std::vector<int>& descriptors) {
  std::erase_if(watched_, [&](const Watched& watched) {
    if (std::ranges::find(descriptors, watched.descriptor) !=
        descriptors.end()) {
      return false;
    }
    cancel(watched, false);
    return true;
  });
  for (int descriptor : descriptors) {
    if (std::ranges::any_of(watched_, [&](const Watched& watched) {
          return watched.descriptor == descriptor;
        })) {
      continue;
    }
    // A pipe is the loop's own wake-up, which only another thread of the
    // loop's would write: libpulse writes it whenever it queues a message,
    // and serving it would take a turn for every message that we send.
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && S_ISFIFO(status.st_mode)) {
      watched_.push_back({descriptor, -1, nullptr});
      continue;
    }
    const int duplicate = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    // Without a copy that descriptor is served only by the loop's own runs,
    // as without sources.
    if (duplicate < 0) continue;
    dispatch_source_t source = dispatch_source_create(
        DISPATCH_SOURCE_TYPE_READ, static_cast<std::uintptr_t>(duplicate), 0,
        queue_);
    if (source == nullptr) {
      close(duplicate);
      continue;
    }
    auto* copy = new Copy{duplicate, serve_, context_};
    dispatch_set_context(source, copy);
    dispatch_source_set_event_handler_f(source, onReadable);
    dispatch_source_set_cancel_handler_f(source, onCancelled);
    sanitizer::handOver(copy);
    // A new source is suspended until it is resumed; while held, it is
    // resumed with the others.
    if (!held_) dispatch_resume(source);
    watched_.push_back({descriptor, duplicate, source});
  }
}

void LoopSources::hold(std::chrono::nanoseconds pause) {
  if (held_) return;
  held_ = true;
  for (const Watched& watched : watched_) {
    if (watched.source != nullptr) dispatch_suspend(watched.source);
  }
  sanitizer::handOver(this);
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, pause.count()), queue_,
                   this, release);
}

// A release is a turn of the queue like the others that use the sources (a
// turn served, a check that drops the connection): each takes their
// context over from the one before and hands it to the one after.
void LoopSources::release(void* data) {
  sanitizer::takeOver(data);
  auto& sources = *static_cast<LoopSources*>(data);
  sanitizer::takeOver(sources.context_);
  if (!sources.held_) return sanitizer::handOver(sources.context_);
  sources.held_ = false;
  for (const Watched& watched : sources.watched_) {
    if (watched.source != nullptr) dispatch_resume(watched.source);
  }
  sanitizer::handOver(sources.context_);
}

void LoopSources::drop() {
  for (const Watched& watched : watched_) cancel(watched, true);
  watched_.clear();
}

void LoopSources::cancel(const Watched& watched, bool shutDown) {
  if (watched.source == nullptr) return;
  // Only a socket has a connection to end; for anything else this fails and
  // changes nothing.
  if (shutDown) shutdown(watched.copy, SHUT_RDWR);
  dispatch_source_cancel(watched.source);
  // A suspended source runs its cancellation only once resumed.
  if (held_) dispatch_resume(watched.source);
  dispatch_release(watched.source);
}

}  // namespace platform::pulse
