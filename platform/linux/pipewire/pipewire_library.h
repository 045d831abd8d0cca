// libpipewire-0.3, the client library of PipeWire's own protocol, loaded on
// first use as libpulse is: the program links neither, and a machine
// without PipeWire runs the watch all the same.
#pragma once

#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>

namespace platform::pipewire {

// Every exported function of libpipewire that the route calls, in one list;
// the rest of its interface (registry, core, proxies' methods, the loop's
// control) is inline calls through the objects' method tables.
#define VELK_PIPEWIRE_FUNCTIONS(X) \
  X(pw_init)                       \
  X(pw_log_set_level)              \
  X(pw_loop_new)                   \
  X(pw_loop_destroy)               \
  X(pw_properties_new)             \
  X(pw_context_new)                \
  X(pw_context_destroy)            \
  X(pw_context_load_module)        \
  X(pw_context_connect)            \
  X(pw_core_disconnect)            \
  X(pw_proxy_destroy)

struct Library {
#define VELK_PIPEWIRE_POINTER(name) decltype(&::name) name = nullptr;
  VELK_PIPEWIRE_FUNCTIONS(VELK_PIPEWIRE_POINTER)
#undef VELK_PIPEWIRE_POINTER
};

// The loaded and initialised library, with its log silenced, or null when
// libpipewire is not installed or lacks one of the functions. Loaded once,
// on the first call, and never unloaded.
const Library* library();

}  // namespace platform::pipewire
