#include "platform/linux/pipewire/pipewire_library.h"

#include <stdlib.h>

#include "platform/linux/primitives/library_loader.h"

namespace platform::pipewire {
namespace {

// libpipewire reads its log level and target from the environment when it
// is initialised, and would write its lines to standard error, the channel
// of the program's own lines, or to a file. This runs before main, while
// the process has a single thread, as the pulse route's isolation does.
__attribute__((constructor)) void keepLibpipewireToItself() {
  unsetenv("PIPEWIRE_DEBUG");
  unsetenv("PIPEWIRE_LOG");
}

void resolve(LibrarySymbols& symbols, Library& loaded) {
#define VELK_PIPEWIRE_RESOLVE(name) symbols.resolve(loaded.name, #name);
  VELK_PIPEWIRE_FUNCTIONS(VELK_PIPEWIRE_RESOLVE)
#undef VELK_PIPEWIRE_RESOLVE
}

void ready(void*, const Library& loaded) {
  loaded.pw_init(nullptr, nullptr);
  // Its warnings (a context without modules, a thread without real-time
  // priority) are of no use to the program's reader.
  loaded.pw_log_set_level(SPA_LOG_LEVEL_NONE);
}

}  // namespace

const Library* library() {
  // Never freed: a tick may still use it while the process exits.
  static const Library* const loaded =
      loadLibrary<Library>("libpipewire-0.3.so.0", resolve, ready);
  return loaded;
}

}  // namespace platform::pipewire
