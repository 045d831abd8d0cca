// The file handles, threads, clock, sleep and process calls that Linux and
// macOS share: plain POSIX. What differs between the two (the random UUID)
// lives in each system's own layer.
#include "platform/files_and_threads.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/sanitizer_annotations.h"

namespace platform {
namespace {

int descriptorOf(FileHandle handle) {
  switch (handle) {
    case FileHandle::standardInput:
      return STDIN_FILENO;
    case FileHandle::standardOutput:
      return STDOUT_FILENO;
    case FileHandle::standardError:
      return STDERR_FILENO;
  }
  return -1;
}

void* runThread(void* entry) {
  reinterpret_cast<ThreadEntry>(entry)();
  return nullptr;
}

}  // namespace

void openMissingStandardDescriptors() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO;
       ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is the missing one, since those below it are
    // open by now; dup2 covers a system that hands out another.
    int opened = open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened >= 0 && opened != descriptor) {
      dup2(opened, descriptor);
      close(opened);
    }
  }
}

void writeData(FileHandle handle, std::string_view bytes) {
  const int descriptor = descriptorOf(handle);
  while (!bytes.empty()) {
    ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::size_t availableData(FileHandle handle, std::span<std::byte> buffer) {
  for (;;) {
    ssize_t count = ::read(descriptorOf(handle), buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return 0;
  }
}

void detachNewThread(ThreadEntry entry) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, runThread,
                                    reinterpret_cast<void*>(entry));
  pthread_attr_destroy(&attributes);
  if (failed != 0) std::abort();
}

double currentDate() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) / 1e9;
}

void sleepForTimeInterval(double seconds) {
  if (!(seconds > 0)) return;
  if (seconds > 1e9) seconds = 1e9;  // beyond time_t's reach on some systems
  // Whole seconds by conversion, not std::modf: that would be libm's one
  // call, and libm would be loaded at every start for it.
  const auto whole = static_cast<time_t>(seconds);
  auto nanoseconds =
      static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
  if (nanoseconds > 999'999'999) nanoseconds = 999'999'999;
  timespec remaining{whole, nanoseconds};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

std::int32_t getpid() { return static_cast<std::int32_t>(::getpid()); }

void exit(int status) { ::exit(status); }

void exitNow(int status) {
  sanitizer::checkLeaksBeforeExit();
  ::_exit(status);
}

}  // namespace platform
