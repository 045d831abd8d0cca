#include "platform/linux/pulse_connection.h"

namespace platform::pulse {
namespace {

using Clock = std::chrono::steady_clock;

bool failed(pa_context_state_t state) {
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

}  // namespace

bool Connection::connected() const {
  return context_ != nullptr &&
         pa_.pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool Connection::connect() {
  if (connected()) return true;
  reset();
  if (!address_.mayAnswer()) return false;
  loop_ = pa_.pa_mainloop_new();
  if (loop_ == nullptr) return false;
  context_ = pa_.pa_context_new(pa_.pa_mainloop_get_api(loop_), "velk-audio");
  if (context_ == nullptr ||
      pa_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN,
                             nullptr) < 0) {
    address_.attemptFailed(pa_, context_);
    reset();
    return false;
  }
  if (runUntil([this] {
        return pa_.pa_context_get_state(context_) == PA_CONTEXT_READY;
      })) {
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
  for (;;) {
    if (done()) return true;
    if (failed(pa_.pa_context_get_state(context_))) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (pa_.pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 ||
        pa_.pa_mainloop_poll(loop_) < 0 ||
        pa_.pa_mainloop_dispatch(loop_) < 0) {
      return false;
    }
  }
}

void Connection::reset() {
  if (context_ != nullptr) {
    pa_.pa_context_disconnect(context_);
    pa_.pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_.pa_mainloop_free(loop_);
  loop_ = nullptr;
  context_ = nullptr;
}

}  // namespace platform::pulse
