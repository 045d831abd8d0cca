#include "platform/linux/pulse/pulse_library.h"

#include "platform/linux/primitives/library_loader.h"
#include "platform/linux/pulse/pulse_isolation.h"

namespace platform::pulse {
namespace {

void resolve(LibrarySymbols& symbols, Library& loaded) {
#define VELK_PULSE_RESOLVE(name) symbols.resolve(loaded.name, #name);
  VELK_PULSE_FUNCTIONS(VELK_PULSE_RESOLVE)
#undef VELK_PULSE_RESOLVE
}

void ready(void* handle, const Library&) { silenceLog(handle); }

}  // namespace

const Library* library() {
  // Never freed: a tick may still use it while the process exits.
  static const Library* const loaded =
      loadLibrary<Library>("libpulse.so.0", resolve, ready);
  return loaded;
}

}  // namespace platform::pulse
