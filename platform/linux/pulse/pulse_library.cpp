#include "platform/linux/pulse/pulse_library.h"

#include <dlfcn.h>

#include "platform/linux/pulse/pulse_isolation.h"

namespace platform::pulse {
namespace {

const Library* load() {
  void* handle = ::dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  auto* loaded = new Library();
  bool complete = true;
#define VELK_PULSE_RESOLVE(name)                                              \
  loaded->name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  complete = complete && loaded->name != nullptr;
  VELK_PULSE_FUNCTIONS(VELK_PULSE_RESOLVE)
#undef VELK_PULSE_RESOLVE
  if (!complete) {
    delete loaded;
    ::dlclose(handle);
    return nullptr;
  }
  silenceLog(handle);
  return loaded;
}

}  // namespace

const Library* library() {
  // Never freed: a tick may still use it while the process exits.
  static const Library* const loaded = load();
  return loaded;
}

}  // namespace platform::pulse
