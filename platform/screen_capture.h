// Screen-capture access, which on systems before the system-audio consent
// service also covers recording what other processes play.
#pragma once

namespace platform {

// Whether screen capture is allowed now. Asks the user nothing.
bool CGPreflightScreenCaptureAccess();

// Asks the system to let the user allow screen capture, and answers whether
// it is allowed. Returns without waiting for the user.
bool CGRequestScreenCaptureAccess();

}  // namespace platform
