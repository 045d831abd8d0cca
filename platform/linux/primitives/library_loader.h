// A client library that a route loads with dlopen on first use and never
// unloads, libpulse or libpipewire: the program links neither, so that the
// commands that never touch the audio system load only the C library, and
// a machine without the library runs the watch all the same.
#pragma once

#include <memory>

namespace platform {

void* openLibrary(const char* soname);
void closeLibrary(void* handle);
void* librarySymbol(void* handle, const char* name);

// Resolves a library's functions by name, each into a pointer of its type.
class LibrarySymbols {
 public:
  explicit LibrarySymbols(void* handle) : handle_(handle) {}

  template <typename Function>
  void resolve(Function*& pointer, const char* name) {
    pointer = reinterpret_cast<Function*>(librarySymbol(handle_, name));
    complete_ = complete_ && pointer != nullptr;
  }
  // Whether every function resolved so far is there.
  bool complete() const { return complete_; }

 private:
  void* handle_;
  bool complete_ = true;
};

// Opens `soname` and fills a new table of its functions with
// `resolve(symbols, table)`. Null where the library is not installed or
// lacks one of them, and then it is closed again; otherwise `ready(handle,
// table)` runs once, before anything calls it, and it stays loaded.
template <typename Table>
const Table* loadLibrary(const char* soname,
                         void (*resolve)(LibrarySymbols&, Table&),
                         void (*ready)(void* handle, const Table&)) {
  void* handle = openLibrary(soname);
  if (handle == nullptr) return nullptr;
  auto table = std::make_unique<Table>();
  LibrarySymbols symbols(handle);
  resolve(symbols, *table);
  if (!symbols.complete()) {
    closeLibrary(handle);
    return nullptr;
  }
  ready(handle, *table);
  return table.release();
}

}  // namespace platform
