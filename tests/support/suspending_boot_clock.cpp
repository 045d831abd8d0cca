// Preloaded into a child, this makes its boot clock read as if the machine
// had been suspended for two minutes, two seconds after the child first read
// that clock. Every other clock reads as it is: what a process sees of a
// suspend is the boot clock running ahead of the monotonic one.
#include <dlfcn.h>
#include <time.h>

#include <atomic>

namespace {

constexpr long long kNanoseconds = 1'000'000'000;
constexpr long long kAwake = 2 * kNanoseconds;
constexpr long long kSuspended = 120 * kNanoseconds;

using ClockGettime = int (*)(clockid_t, timespec*);

std::atomic<long long> firstRead{0};

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
  static const auto real =
      reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, now);
  if (result != 0 || clock != CLOCK_BOOTTIME) return result;
  const long long read = now->tv_sec * kNanoseconds + now->tv_nsec;
  long long first = 0;
  if (firstRead.compare_exchange_strong(first, read)) first = read;
  if (read - first < kAwake) return result;
  const long long shifted = read + kSuspended;
  now->tv_sec = static_cast<time_t>(shifted / kNanoseconds);
  now->tv_nsec = static_cast<long>(shifted % kNanoseconds);
  return result;
}
