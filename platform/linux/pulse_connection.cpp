#include "platform/linux/pulse_connection.h"

namespace platform::pulse {
namespace {

using Clock = std::chrono::steady_clock;

bool failed(pa_context_state_t state) {
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

}  // namespace

void closeConnection(const Library& pa, pa_mainloop* loop,
                     pa_context* context) {
  if (context != nullptr) {
    pa.pa_context_disconnect(context);
    pa.pa_context_unref(context);
  }
  if (loop != nullptr) pa.pa_mainloop_free(loop);
}

bool Connection::connected() const {
  return context_ != nullptr &&
         pa_.pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool Connection::connect() {
  if (connected()) return true;
  reset();
  loop_ = pa_.pa_mainloop_new();
  if (loop_ == nullptr) return false;
  context_ = pa_.pa_context_new(pa_.pa_mainloop_get_api(loop_), "velk-audio");
  if (context_ == nullptr ||
      pa_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN,
                             nullptr) < 0) {
    reset();
    return false;
  }
  if (runUntil([this] {
        return pa_.pa_context_get_state(context_) == PA_CONTEXT_READY;
      })) {
    return true;
  }
  reset();
  return false;
}

bool Connection::runUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kAnswerBound;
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
  closeConnection(pa_, loop_, context_);
  loop_ = nullptr;
  context_ = nullptr;
}

void Connection::release(pa_mainloop*& loop, pa_context*& context) {
  loop = loop_;
  context = context_;
  loop_ = nullptr;
  context_ = nullptr;
}

}  // namespace platform::pulse
