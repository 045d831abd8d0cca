// Threads that cannot be started, caught where they are started. libdispatch
// retries a worker that it cannot start for ever, sleeping between tries,
// inside the call that needed it; a trial thread before its first use costs
// a whole thread's start and end on every run. Where libdispatch is linked
// into the program, the link wraps pthread_create (--wrap, with the
// definition below kept in by --undefined), so every start, libdispatch's
// among them, passes here and a failure reaches the handler instead.
// The build takes this file only with the static libdispatch; beside a
// shared one it takes thread_shortage_unwrapped.cpp.
#include <pthread.h>

#include <atomic>

#include "platform/files_and_threads.h"

namespace {

std::atomic<platform::ThreadShortageHandler> shortageHandler{nullptr};

}  // namespace

extern "C" int __real_pthread_create(pthread_t* thread,
                                     const pthread_attr_t* attributes,
                                     void* (*entry)(void*), void* argument);

extern "C" int __wrap_pthread_create(pthread_t* thread,
                                     const pthread_attr_t* attributes,
                                     void* (*entry)(void*), void* argument) {
  const int error = __real_pthread_create(thread, attributes, entry, argument);
  if (error != 0) {
    if (const auto handler = shortageHandler.load()) handler(error);
  }
  return error;
}

namespace platform {

bool endOnThreadShortage(ThreadShortageHandler handler) {
  shortageHandler.store(handler);
  return true;
}

}  // namespace platform
