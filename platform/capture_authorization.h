// Authorization of the audio-visual capture devices.
#pragma once

#include <cstdint>

namespace platform {

// The media types whose capture authorization can be asked for.
enum class AVMediaType { audio, video };

// Authorization statuses; the platform may add others.
using AVAuthorizationStatus = std::int64_t;
inline constexpr AVAuthorizationStatus AVAuthorizationStatusNotDetermined = 0;
inline constexpr AVAuthorizationStatus AVAuthorizationStatusRestricted = 1;
inline constexpr AVAuthorizationStatus AVAuthorizationStatusDenied = 2;
inline constexpr AVAuthorizationStatus AVAuthorizationStatusAuthorized = 3;

// The present authorization to capture the given media type. Asks the user
// nothing and never fails.
AVAuthorizationStatus authorizationStatusForMediaType(AVMediaType mediaType);

}  // namespace platform
