#include "output/system_failure.h"

#include <string.h>

#include <string>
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
  std::string line = "velk-audio: ";
  line += whatFailed;
  line += ": ";
  line += text;
  line += '\n';
  platform::writeData(platform::FileHandle::standardError, line);
  // exitNow, not exit: libdispatch's threads, or a tick, may be running.
  platform::exitNow(kExitOperatingSystemError);
}

void requireThreads(int count) {
  if (const int error = platform::tryThreads(count)) {
    exitOnSystemFailure("cannot start a thread", error);
  }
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
