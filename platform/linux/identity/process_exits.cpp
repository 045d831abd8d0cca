#include "platform/linux/identity/process_exits.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "platform/sanitizer_annotations.h"

namespace platform::procfs {

ProcessExits::~ProcessExits() {
  while (!followed_.empty()) unfollow(followed_.begin()->first);
}

// A pidfd stays readable once its process has exited: the source is
// cancelled at once, so that it does not fire again.
void ProcessExits::onReadable(void* data) {
  sanitizer::takeOver(data);
  const auto& followed = *static_cast<std::shared_ptr<Followed>*>(data);
  followed->exited = true;
  dispatch_source_cancel(followed->source);
  // The cancellation handler, which frees the share, runs after this
  // returns, perhaps on another thread.
  sanitizer::handOver(data);
}

// The source holds its own share, so that its descriptor stays open until
// libdispatch has let go of it, whenever that is.
void ProcessExits::onCancelled(void* data) {
  sanitizer::takeOver(data);
  auto* followed = static_cast<std::shared_ptr<Followed>*>(data);
  close((*followed)->descriptor);
  delete followed;
}

bool ProcessExits::follow(pid_t pid) {
  if (followed_.contains(pid)) return true;
  if (followed_.size() >= kBound) return false;
  const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (descriptor < 0) return false;
  dispatch_source_t source = dispatch_source_create(
      DISPATCH_SOURCE_TYPE_READ, static_cast<std::uintptr_t>(descriptor), 0,
      queue_);
  if (source == nullptr) {
    close(descriptor);
    return false;
  }
  auto followed = std::make_shared<Followed>();
  followed->descriptor = descriptor;
  followed->source = source;
  auto* share = new std::shared_ptr<Followed>(followed);
  dispatch_set_context(source, share);
  dispatch_source_set_event_handler_f(source, onReadable);
  dispatch_source_set_cancel_handler_f(source, onCancelled);
  sanitizer::handOver(share);
  dispatch_resume(source);
  followed_.emplace(pid, std::move(followed));
  return true;
}

void ProcessExits::unfollow(pid_t pid) {
  auto followed = followed_.find(pid);
  if (followed == followed_.end()) return;
  dispatch_source_cancel(followed->second->source);
  dispatch_release(followed->second->source);
  followed_.erase(followed);
}

bool ProcessExits::exited(pid_t pid) const {
  auto followed = followed_.find(pid);
  return followed != followed_.end() && followed->second->exited;
}

}  // namespace platform::procfs
