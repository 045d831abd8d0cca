// Capture authorization, asked of AVFoundation's capture devices.
#include "platform/capture_authorization.h"

#import <AVFoundation/AVFoundation.h>

#if __has_feature(objc_arc)
#error "This layer counts Objective-C references itself: build it without ARC"
#endif

namespace platform {

static_assert(AVAuthorizationStatusNotDetermined ==
              ::AVAuthorizationStatusNotDetermined);
static_assert(AVAuthorizationStatusRestricted ==
              ::AVAuthorizationStatusRestricted);
static_assert(AVAuthorizationStatusDenied == ::AVAuthorizationStatusDenied);
static_assert(AVAuthorizationStatusAuthorized ==
              ::AVAuthorizationStatusAuthorized);

AVAuthorizationStatus authorizationStatusForMediaType(AVMediaType mediaType) {
  // The capture-device machinery may autorelease what it makes; the
  // program's main thread has no pool to drain it.
  @autoreleasepool {
    const ::AVMediaType type =
        mediaType == AVMediaType::audio ? AVMediaTypeAudio : AVMediaTypeVideo;
    return [AVCaptureDevice authorizationStatusForMediaType:type];
  }
}

}  // namespace platform
