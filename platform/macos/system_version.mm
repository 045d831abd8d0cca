// The running system's version, as the process information compares it.
#include "platform/system_version.h"

#import <Foundation/Foundation.h>

namespace platform {

bool isOperatingSystemAtLeastVersion(OperatingSystemVersion version) {
  const NSOperatingSystemVersion wanted{
      static_cast<NSInteger>(version.majorVersion),
      static_cast<NSInteger>(version.minorVersion),
      static_cast<NSInteger>(version.patchVersion)};
  return [NSProcessInfo.processInfo isOperatingSystemAtLeastVersion:wanted];
}

}  // namespace platform
