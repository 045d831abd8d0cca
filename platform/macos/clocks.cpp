// The boot clock on macOS: CLOCK_MONOTONIC, which keeps counting while the
// machine sleeps there (CLOCK_UPTIME_RAW is the one that stops).
#include <time.h>

#include "platform/files_and_threads.h"

namespace platform {

double bootClock() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace platform
