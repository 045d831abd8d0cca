#include <exception>
#include <optional>
#include <string>

#include "permissions/capture_error.h"
#include "permissions/consent.h"
#include "permissions/permissions.h"
#include "permissions/tap_probe.h"
#include "platform/files_and_threads.h"
#include "platform/screen_capture.h"

namespace Permissions {
namespace {

constexpr double kRetryPause = 1.0;

// One start of the probe. Returns the failure's text, or nothing when the
// probe now runs. No error gets past it: an error that is not a
// CaptureError (an allocation failure, say) is one more failed attempt.
std::optional<std::string> attemptStart(TapProbe& probe) {
  try {
    probe.start();
    return std::nullopt;
  } catch (const CaptureError& error) {
    return error.detail() ? *error.detail() : error.description();
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (...) {
    return std::string("unknown error");
  }
}

EventRecord requestThroughProbe(double timeout) {
  TapProbe probe;
  // On the boot clock: a date can be set back or forward while the request
  // runs, and the request would then go on for an hour or end at once.
  const double deadline = platform::bootClock() + timeout;

  int attempts = 1;
  std::optional<std::string> lastFailure = attemptStart(probe);
  while (lastFailure) {
    if (preflight(kAudioCaptureService) == "denied") break;
    if (platform::bootClock() >= deadline) break;
    platform::sleepForTimeInterval(kRetryPause);
    ++attempts;
    std::optional<std::string> failure = attemptStart(probe);
    if (!failure) break;
    lastFailure = std::move(failure);
  }

  const std::string_view finalStatus = preflight(kAudioCaptureService);
  EventRecord record{
      {"granted", probe.running && finalStatus != "denied"},
      {"systemAudio", finalStatus},
      {"attempts", attempts},
  };
  if (lastFailure && !probe.running) record.set("detail", *lastFailure);
  probe.stop();
  return record;
}

EventRecord requestThroughScreenCapture() {
  const bool granted = platform::CGRequestScreenCaptureAccess();
  return EventRecord{
      {"granted", granted},
      {"systemAudio", systemAudio()},
      {"attempts", 1},
  };
}

}  // namespace

EventRecord requestSystemAudio(double timeout) {
  if (platform::isOperatingSystemAtLeastVersion(kSystemAudioConsentVersion)) {
    return requestThroughProbe(timeout);
  }
  return requestThroughScreenCapture();
}

}  // namespace Permissions
