// The version of the running operating system.
#pragma once

#include <cstdint>

namespace platform {

struct OperatingSystemVersion {
  std::int64_t majorVersion;
  std::int64_t minorVersion;
  std::int64_t patchVersion;
};

// Whether the running system is the given version or a later one, compared
// as major, then minor, then patch. Never fails.
bool isOperatingSystemAtLeastVersion(OperatingSystemVersion version);

}  // namespace platform
