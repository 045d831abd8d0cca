// The running system's version, as the process information compares it.
#include "platform/system_version.h"

#import <Foundation/Foundation.h>

#if __has_feature(objc_arc)
#error "This layer counts Objective-C references itself: build it without ARC"
#endif

namespace platform {

bool isOperatingSystemAtLeastVersion(OperatingSystemVersion version) {
  const NSOperatingSystemVersion wanted{
      static_cast<NSInteger>(version.majorVersion),
      static_cast<NSInteger>(version.minorVersion),
      static_cast<NSInteger>(version.patchVersion)};
  // The process information is made on first use and may autorelease what
  // it makes; the program's main thread has no pool to drain it.
  @autoreleasepool {
    return [NSProcessInfo.processInfo isOperatingSystemAtLeastVersion:wanted];
  }
}

}  // namespace platform
