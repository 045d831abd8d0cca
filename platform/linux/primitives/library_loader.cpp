#include "platform/linux/primitives/library_loader.h"

#include <dlfcn.h>

namespace platform {

void* openLibrary(const char* soname) {
  // Its own symbols stay its own: neither library's names may stand for
  // the program's, nor the other's.
  return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

void closeLibrary(void* handle) { ::dlclose(handle); }

void* librarySymbol(void* handle, const char* name) {
  return ::dlsym(handle, name);
}

}  // namespace platform
