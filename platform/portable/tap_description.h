// What a process-tap description says, for the layers whose descriptions are
// objects of their own and that create taps from them (the fake records it).
// On macOS a description is the system's own and the system reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/audio_system.h"

namespace platform {

// The view is borrowed from the description.
struct TapDescriptionSettings {
  std::size_t excludedProcessCount;
  std::string_view name;
  std::int32_t muteBehavior;
  bool isPrivate;
};
TapDescriptionSettings tapDescriptionSettings(TapDescriptionRef description);

}  // namespace platform
