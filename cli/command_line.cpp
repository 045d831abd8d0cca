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
// which retries a thread it cannot start for ever, inside drain(). So each
// command makes sure of that thread before the channel exists.

[[noreturn]] void finish(const EventRecord& record) {
  Output& output = Output::shared();
  output.event(record);
  output.drain();
  platform::exit(0);
}

[[noreturn]] void check() {
  const bool supported =
      platform::isOperatingSystemAtLeastVersion(kWatchVersion);
  // The channel comes before the probes. The probes only read, and start-up
  // is this command's whole cost, so where the platform catches a thread
  // that cannot be started, the shortage ends the command there, at the
  // line's hand-off, instead of a trial thread at every start.
  requireDispatchThread();
  Output::shared();
  const std::string_view microphone = Permissions::microphone();
  finish(EventRecord{{"microphone", microphone},
                     {"systemAudio", supported ? "supported" : "unsupported"}});
}

[[noreturn]] void permissions() {
  // The channel before the probes, as in check().
  requireDispatchThread();
  Output::shared();
  const std::string_view microphone = Permissions::microphone();
  const std::string_view systemAudio = Permissions::systemAudio();
  finish(EventRecord{{"microphone", microphone}, {"systemAudio", systemAudio}});
}

[[noreturn]] void requestSystemAudio() {
  // Without them the connection to the audio system fails as if it were
  // absent, and the request would retry for its whole minute.
  requireAudioSystemResources();
  // The channel's thread is tried for before the request, never caught
  // later as in check(): the request creates objects in the audio system
  // and may ask the user, which a command that cannot write its line must
  // not have done.
  requireThreads(1);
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
  endOnMemoryShortage();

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
