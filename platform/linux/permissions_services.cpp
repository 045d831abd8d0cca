// Capture authorization, screen-capture access and the system version on
// Linux, which asks no consent for audio capture. The version stands for the
// first system with every service the program uses, so every command runs.
#include "platform/capture_authorization.h"
#include "platform/screen_capture.h"
#include "platform/system_version.h"

namespace platform {

AVAuthorizationStatus authorizationStatusForMediaType(AVMediaType) {
  return AVAuthorizationStatusAuthorized;
}

bool CGPreflightScreenCaptureAccess() { return false; }

bool CGRequestScreenCaptureAccess() { return false; }

bool isOperatingSystemAtLeastVersion(OperatingSystemVersion version) {
  constexpr OperatingSystemVersion kRunning{14, 2, 0};
  if (version.majorVersion != kRunning.majorVersion) {
    return kRunning.majorVersion > version.majorVersion;
  }
  if (version.minorVersion != kRunning.minorVersion) {
    return kRunning.minorVersion > version.minorVersion;
  }
  return kRunning.patchVersion >= version.patchVersion;
}

}  // namespace platform
