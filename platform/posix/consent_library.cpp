// The loader calls, forwarded to the C library's loader, the same on Linux and
// macOS. On Linux the consent library's path does not exist, so loading it
// fails.
#include "platform/consent_library.h"

#include <dlfcn.h>

namespace platform {

static_assert(kRtldNow == RTLD_NOW);

void* dlopen(const char* path, int mode) { return ::dlopen(path, mode); }

void* dlsym(void* handle, const char* symbol) {
  return ::dlsym(handle, symbol);
}

int dlclose(void* handle) { return ::dlclose(handle); }

}  // namespace platform
