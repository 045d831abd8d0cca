#include "cli/command_line.h"

#include <string_view>

#include "output/output.h"
#include "output/system_failure.h"
#include "permissions/permissions.h"
#include "platform/files_and_threads.h"
#include "platform/system_version.h"
#include "watch/watch_loop.h"

namespace {

// The sysexits values for a usage error and an unavailable service.
constexpr int kExitUsage = 64;
constexpr int kExitUnavailable = 69;

constexpr std::string_view kUsage =
    "usage: velk-audio check | permissions | request-system-audio | watch\n";
constexpr std::string_view kWatchNeedsNewerSystem =
    "velk-audio watch requires macOS 14\n";

constexpr platform::OperatingSystemVersion kWatchVersion{14, 0, 0};

// The output channel's line is written by a worker thread of libdispatch's,
// which retries a thread it cannot start for ever, inside drain(). So the
// command first makes sure that a thread can be had, before the channel
// exists.
void requireOutputThread() { requireThreads(1); }

[[noreturn]] void finish(const EventRecord& record) {
  Output& output = Output::shared();
  output.event(record);
  output.drain();
  platform::exit(0);
}

[[noreturn]] void check() {
  const bool supported =
      platform::isOperatingSystemAtLeastVersion(kWatchVersion);
  // The channel comes before the probes: a command that cannot have the
  // channel it must write to ends before it has asked the system anything,
  // and the probes' work is never spent on a line that cannot be written.
  requireOutputThread();
  Output::shared();
  const std::string_view microphone = Permissions::microphone();
  finish(EventRecord{{"microphone", microphone},
                     {"systemAudio", supported ? "supported" : "unsupported"}});
}

[[noreturn]] void permissions() {
  // The channel before the probes, as in check().
  requireOutputThread();
  Output::shared();
  const std::string_view microphone = Permissions::microphone();
  const std::string_view systemAudio = Permissions::systemAudio();
  finish(EventRecord{{"microphone", microphone}, {"systemAudio", systemAudio}});
}

[[noreturn]] void requestSystemAudio() {
  // Without them the connection to the audio system fails as if it were
  // absent, and the request would retry for its whole minute.
  requireAudioSystemResources();
  // The channel before the request, as in check(): above all here, where
  // the request creates objects in the audio system and may ask the user.
  requireOutputThread();
  Output::shared();
  finish(Permissions::requestSystemAudio(60.0));
}

[[noreturn]] void watch() {
  if (platform::isOperatingSystemAtLeastVersion(kWatchVersion)) {
    watchInputProcesses();
  }
  platform::writeData(platform::FileHandle::standardError,
                      kWatchNeedsNewerSystem);
  platform::exit(kExitUnavailable);
}

}  // namespace

void runCommandLine(int argc, const char* const argv[]) {
  platform::openMissingStandardDescriptors();

  if (argc >= 2) {
    const std::string_view command = argv[1];
    if (command == "check") check();
    if (command == "permissions") permissions();
    if (command == "request-system-audio") requestSystemAudio();
    if (command == "watch") watch();
  }
  platform::writeData(platform::FileHandle::standardError, kUsage);
  platform::exit(kExitUsage);
}
