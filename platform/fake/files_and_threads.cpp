#include "platform/files_and_threads.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/dispatch.h"
#include "platform/fake/state.h"
#include "platform/sanitizer_annotations.h"

namespace platform {
namespace {

using fake::lock;
using fake::record;
using fake::state;

const char* nameOf(FileHandle handle) {
  switch (handle) {
    case FileHandle::standardInput:
      return "standardInput";
    case FileHandle::standardOutput:
      return "standardOutput";
    case FileHandle::standardError:
      return "standardError";
  }
  return "?";
}

bool realStreams() {
  auto held = lock();
  return state().scenario.realStandardStreams;
}

void writeCallLogFile() {
  auto held = lock();
  if (state().scenario.callLogPath.empty()) return;
  std::ofstream file(state().scenario.callLogPath);
  for (const std::string& entry : state().log) file << entry << '\n';
}

}  // namespace

void openMissingStandardDescriptors() {
  record("openMissingStandardDescriptors()");
}

void writeData(FileHandle handle, std::string_view bytes) {
  {
    auto held = lock();
    // The queue that the write runs on is part of what is recorded.
    const char* queue = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
    record(std::string("writeData(") + nameOf(handle) + ", " +
           std::to_string(bytes.size()) + ", " +
           (queue != nullptr && *queue != '\0' ? queue : "no queue") + ")");
    (handle == FileHandle::standardOutput ? state().standardOutput
                                          : state().standardError)
        .append(bytes);
  }
  if (!realStreams()) return;
  const int descriptor =
      handle == FileHandle::standardOutput ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::size_t availableData(FileHandle handle, std::span<std::byte> buffer) {
  record(std::string("availableData(") + nameOf(handle) + ")");
  if (!realStreams()) return 0;
  for (;;) {
    ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd readable{STDIN_FILENO, POLLIN, 0};
      if (poll(&readable, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return 0;
  }
}

int tryThreads(int count) {
  auto held = lock();
  record("tryThreads(" + std::to_string(count) + ")");
  return state().scenario.trialThreadError;
}

bool endOnThreadShortage(ThreadShortageHandler) {
  auto held = lock();
  record("endOnThreadShortage()");
  return state().scenario.threadShortageCaught;
}

int tryDescriptors(int count) {
  auto held = lock();
  record("tryDescriptors(" + std::to_string(count) + ")");
  return state().scenario.descriptorError;
}

int tryAddressSpace(std::size_t bytes) {
  auto held = lock();
  record("tryAddressSpace(" + std::to_string(bytes >> 20) + " MiB)");
  return state().scenario.addressSpaceError;
}

int detachNewThread(ThreadEntry entry) {
  {
    auto held = lock();
    record("detachNewThread()");
    if (const int error = state().scenario.detachedThreadError) return error;
  }
  std::thread(entry).detach();
  return 0;
}

double currentDate() {
  auto held = lock();
  record("currentDate()");
  return state().clock;
}

double bootClock() {
  auto held = lock();
  record("bootClock()");
  return state().clock;
}

void sleepForTimeInterval(double seconds) {
  auto held = lock();
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  record("sleepForTimeInterval(" + std::string(text) + ")");
  state().clock += seconds;
}

std::string createUUIDString() {
  auto held = lock();
  record("createUUIDString()");
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zu",
                ++state().uuids);
  return text;
}

std::int32_t getpid() {
  auto held = lock();
  record("getpid()");
  return state().scenario.pid;
}

void exit(int status) {
  record("exit(" + std::to_string(status) + ")");
  writeCallLogFile();
  std::exit(status);
}

void exitNow(int status) {
  record("exitNow(" + std::to_string(status) + ")");
  writeCallLogFile();
  sanitizer::checkLeaksBeforeExit();
  ::_exit(status);
}

}  // namespace platform
