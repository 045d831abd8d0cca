// The consent services and the one query of the consent library, shared by
// the status probes and the system-audio request.
#pragma once

#include <string_view>

#include "platform/system_version.h"

namespace Permissions {

inline constexpr std::string_view kAudioCaptureService =
    "kTCCServiceAudioCapture";
inline constexpr std::string_view kScreenCaptureService =
    "kTCCServiceScreenCapture";

// The first system with the system-audio consent service and process taps.
inline constexpr platform::OperatingSystemVersion kSystemAudioConsentVersion{
    14, 2, 0};

// One query of the consent library about one service: "authorized",
// "denied", "unknown", or "preflight_unavailable" when the library or its
// function is missing. The library is loaded and closed again every time.
std::string_view preflight(std::string_view service);

}  // namespace Permissions
