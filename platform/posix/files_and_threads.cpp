// The file handles, threads, clock, sleep and process calls that Linux and
// macOS share: plain POSIX. What differs between the two (the random UUID,
// the boot clock) lives in each system's own layer.
#include "platform/files_and_threads.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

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

// A trial thread lives until the starting thread lets go of the gate, so
// that all of them are alive at the same time.
void* waitAtGate(void* gate) {
  pthread_mutex_lock(static_cast<pthread_mutex_t*>(gate));
  pthread_mutex_unlock(static_cast<pthread_mutex_t*>(gate));
  return nullptr;
}

// Waits until the descriptor has something to read (or has ended, or
// failed). False when even the wait fails.
bool waitUntilReadable(int descriptor) {
  pollfd readable{descriptor, POLLIN, 0};
  for (;;) {
    if (poll(&readable, 1, -1) >= 0) return true;
    if (errno != EINTR && errno != EAGAIN) return false;
  }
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
  const int descriptor = descriptorOf(handle);
  for (;;) {
    ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    // The handle was left non-blocking by whoever made it: nothing to read
    // yet is not the end of it.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (waitUntilReadable(descriptor)) continue;
    }
    return 0;
  }
}

int tryThreads(int count) {
  pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&gate);
  std::vector<pthread_t> started;
  int error = 0;
  while (static_cast<int>(started.size()) < count) {
    pthread_t thread;
    error = pthread_create(&thread, nullptr, waitAtGate, &gate);
    if (error != 0) break;
    started.push_back(thread);
  }
  pthread_mutex_unlock(&gate);
  for (pthread_t thread : started) pthread_join(thread, nullptr);
  pthread_mutex_destroy(&gate);
  return error;
}

int tryDescriptors(int count) {
  std::vector<int> opened;
  int error = 0;
  while (static_cast<int>(opened.size()) < count) {
    const int descriptor = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) {
      error = errno;
      break;
    }
    opened.push_back(descriptor);
  }
  for (int descriptor : opened) close(descriptor);
  return error;
}

int tryAddressSpace(std::size_t bytes) {
  void* reserved =
      mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserved == MAP_FAILED) return errno;
  munmap(reserved, bytes);
  return 0;
}

int detachNewThread(ThreadEntry entry) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, runThread,
                                   reinterpret_cast<void*>(entry));
  pthread_attr_destroy(&attributes);
  return error;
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

// Read once: the program never forks, and a watch asks at every tick, where
// the system call would be a sizeable part of an enumeration's own cost.
std::int32_t getpid() {
  static const std::int32_t pid = static_cast<std::int32_t>(::getpid());
  return pid;
}

void exit(int status) { ::exit(status); }

void exitNow(int status) {
  sanitizer::checkLeaksBeforeExit();
  ::_exit(status);
}

}  // namespace platform
