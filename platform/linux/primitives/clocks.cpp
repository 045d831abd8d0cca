// The boot clock on Linux: CLOCK_BOOTTIME, since CLOCK_MONOTONIC stops
// while the machine is suspended there.
#include <time.h>

#include "platform/files_and_threads.h"

namespace platform {

double bootClock() {
  timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace platform
