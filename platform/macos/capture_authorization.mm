// Capture authorization, asked of AVFoundation's capture devices.
#include "platform/capture_authorization.h"

#import <AVFoundation/AVFoundation.h>

namespace platform {

static_assert(AVAuthorizationStatusNotDetermined ==
              ::AVAuthorizationStatusNotDetermined);
static_assert(AVAuthorizationStatusRestricted ==
              ::AVAuthorizationStatusRestricted);
static_assert(AVAuthorizationStatusDenied == ::AVAuthorizationStatusDenied);
static_assert(AVAuthorizationStatusAuthorized ==
              ::AVAuthorizationStatusAuthorized);

AVAuthorizationStatus authorizationStatusForMediaType(AVMediaType mediaType) {
  const ::AVMediaType type =
      mediaType == AVMediaType::audio ? AVMediaTypeAudio : AVMediaTypeVideo;
  return [AVCaptureDevice authorizationStatusForMediaType:type];
}

}  // namespace platform
