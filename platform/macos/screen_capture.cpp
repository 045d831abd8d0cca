// Screen-capture access, asked of Core Graphics.
#include "platform/screen_capture.h"

#include <CoreGraphics/CoreGraphics.h>

namespace platform {

bool CGPreflightScreenCaptureAccess() {
  return ::CGPreflightScreenCaptureAccess();
}

bool CGRequestScreenCaptureAccess() { return ::CGRequestScreenCaptureAccess(); }

}  // namespace platform
