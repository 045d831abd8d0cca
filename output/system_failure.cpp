#include "output/system_failure.h"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <type_traits>

#include "platform/files_and_threads.h"

void exitOnSystemFailure(std::string_view whatFailed, int error) {
  char reason[256];
  // The GNU strerror_r may hand back a text of its own instead of filling
  // the buffer; the POSIX one fills it. strerror itself is not safe while
  // other threads run.
  const auto text = [&](auto result) -> const char* {
    if constexpr (std::is_same_v<decltype(result), char*>) {
      return result;
    } else {
      return result == 0 ? reason : "unknown error";
    }
  }(strerror_r(error, reason, sizeof reason));
  // On the stack: memory may be what the system has run out of.
  char line[512];
  const int length = std::snprintf(line, sizeof line, "velk-audio: %.*s: %s\n",
                                   static_cast<int>(whatFailed.size()),
                                   whatFailed.data(), text);
  if (length > 0) {
    platform::writeData(
        platform::FileHandle::standardError,
        std::string_view(line, std::min<std::size_t>(length, sizeof line - 1)));
  }
  // exitNow, not exit: libdispatch's threads, or a tick, may be running.
  platform::exitNow(kExitOperatingSystemError);
}

void endOnMemoryShortage() {
  std::set_new_handler(
      [] { exitOnSystemFailure("cannot reserve memory", ENOMEM); });
}

void requireThreads(int count) {
  if (const int error = platform::tryThreads(count)) {
    exitOnSystemFailure("cannot start a thread", error);
  }
}

void requireDispatchThread() {
  const auto noThread = [](int error) {
    exitOnSystemFailure("cannot start a thread", error);
  };
  if (!platform::endOnThreadShortage(noThread)) requireThreads(1);
}

void requireDescriptors(int count) {
  if (const int error = platform::tryDescriptors(count)) {
    exitOnSystemFailure("cannot open a file descriptor", error);
  }
}

void requireAddressSpace(std::size_t bytes) {
  if (const int error = platform::tryAddressSpace(bytes)) {
    exitOnSystemFailure("cannot reserve memory", error);
  }
}

void requireAudioSystemResources() {
  requireDescriptors(kAudioSystemDescriptors);
  requireAddressSpace(kAudioSystemAddressSpace);
}
