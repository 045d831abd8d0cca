#include "watch/watch_loop.h"

#include <array>
#include <cstddef>
#include <cstdlib>

#include "output/system_failure.h"
#include "platform/dispatch.h"
#include "platform/files_and_threads.h"
#include "platform/sanitizer_annotations.h"
#include "watch/watch_tick.h"

namespace {

// The timer and the tick's state live until the process ends. Held here,
// in plain pointers without destructors, they stay reachable, and nothing
// of them is torn down at exit while a tick may run.
dispatch_source_t timer = nullptr;
WatchState* state = nullptr;

// The main queue runs one tick at a time, though not always on one thread.
void tick(void* context) {
  sanitizer::takeOver(context);
  watchTick(*static_cast<WatchState*>(context));
  sanitizer::handOver(context);
}

// Bytes on standard input mean nothing; only its end ends the watch. The
// process ends without exit handlers or library destructors: a tick may be
// inside the sound server's libraries on the main queue right now, and
// their destructors would tear down what it uses.
void waitForEndOfInput() {
  std::array<std::byte, 4096> discarded;
  while (platform::availableData(platform::FileHandle::standardInput,
                                 discarded) > 0) {
  }
  platform::exitNow(0);
}

// libdispatch ends the main thread inside dispatch_main with pthread_exit,
// whose unwinding passes through the callers. dispatch_main is declared not
// to throw, so a caller with cleanup code (a sanitizer adds some) would have
// no unwind entry for the call, and the unwinding would end the process.
// Called through this pointer, the call may throw as far as the compiler
// knows, and the unwinding passes.
void (*const volatile serveMainQueue)() = dispatch_main;

}  // namespace

void watchInputProcesses() {
  // Without the descriptors libdispatch's timer crashes, and without them or
  // the address space the audio system reads as empty. The watch depends on
  // three threads at once: libdispatch's timer thread and a worker that it
  // starts from there (both retried for ever when the system gives none),
  // and the end-of-input thread. Without them no tick would come, or no end.
  requireAudioSystemResources();
  requireThreads(3);

  // On the heap, never on this frame: libdispatch may end the main thread
  // inside dispatch_main, taking the frame with it.
  state = new WatchState();

  timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0,
                                 dispatch_get_main_queue());
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0),
                            NSEC_PER_SEC, 0);
  dispatch_set_context(timer, state);
  sanitizer::handOver(state);
  dispatch_source_set_event_handler_f(timer, tick);
  dispatch_resume(timer);

  if (const int error = platform::detachNewThread(waitForEndOfInput)) {
    exitOnSystemFailure("cannot start a thread", error);
  }
  serveMainQueue();
  std::abort();
}
