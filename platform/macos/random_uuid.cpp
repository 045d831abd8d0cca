// A random UUID from the system, in the upper-case form in which it writes
// UUIDs (68753A44-4D6F-1226-9C60-0050E4C00067).
#include <CoreFoundation/CoreFoundation.h>

#include "platform/files_and_threads.h"

namespace platform {

std::string createUUIDString() {
  const CFUUIDRef uuid = CFUUIDCreate(kCFAllocatorDefault);
  const CFStringRef text = CFUUIDCreateString(kCFAllocatorDefault, uuid);
  CFRelease(uuid);
  char bytes[37] = {};
  CFStringGetCString(text, bytes, sizeof bytes, kCFStringEncodingASCII);
  CFRelease(text);
  return std::string(bytes);
}

}  // namespace platform
