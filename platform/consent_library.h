// The system's privacy-consent library, loaded at run time, and the loader
// calls that open it, look up its function and close it again.
#pragma once

#include <cstdint>

#include "platform/objects.h"

namespace platform {

inline constexpr const char* kConsentLibraryPath =
    "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
inline constexpr const char* kConsentPreflightSymbol = "TCCAccessPreflight";

// The loader's binding mode that resolves every symbol at load time.
inline constexpr int kRtldNow = 2;

// The consent function: asked about one consent service (a text, which the
// caller keeps) with an options dictionary that may be null. 0 means
// consent given, 1 refused; other values are the library's own.
using TCCAccessPreflightFunction = std::int32_t (*)(TextRef service,
                                                    DictionaryRef options);

// Loads a library. Returns a handle, to be closed with exactly one
// dlclose(), or null when it cannot be loaded (there is then nothing to
// close).
void* dlopen(const char* path, int mode);

// The address of a symbol in a loaded library, or null when it has none. It
// stays valid until the library is closed.
void* dlsym(void* handle, const char* symbol);

// Closes a handle that dlopen() returned. Returns 0 on success.
int dlclose(void* handle);

}  // namespace platform
