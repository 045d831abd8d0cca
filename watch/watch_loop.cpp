#include "watch/watch_loop.h"

#include <array>
#include <cstddef>

#include "platform/dispatch.h"
#include "platform/files_and_threads.h"
#include "watch/watch_tick.h"

namespace {

void tick(void* context) { watchTick(*static_cast<WatchState*>(context)); }

// Bytes on standard input mean nothing; only its end ends the watch.
void waitForEndOfInput() {
  std::array<std::byte, 4096> discarded;
  while (platform::availableData(platform::FileHandle::standardInput,
                                 discarded) > 0) {
  }
  platform::exit(0);
}

}  // namespace

void watchInputProcesses() {
  // The tick's state lives on the heap and is never freed: libdispatch may
  // end the main thread inside dispatch_main, taking this frame with it, and
  // the process may exit while a tick runs.
  auto* state = new WatchState();

  dispatch_source_t timer = dispatch_source_create(
      DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue());
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0),
                            NSEC_PER_SEC, 0);
  dispatch_set_context(timer, state);
  dispatch_source_set_event_handler_f(timer, tick);
  dispatch_resume(timer);

  platform::detachNewThread(waitForEndOfInput);
  dispatch_main();
}
