// What the sanitizer builds need to be told. Hand-offs through libdispatch,
// told to ThreadSanitizer. libdispatch is not
// instrumented, so the sanitizer cannot see that a work item starts after it
// was submitted, or that the ticks of a serial queue follow each other. The
// code that hands an object to a queue marks the hand-off here; in a build
// without the sanitizer these are empty.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VELK_THREAD_SANITIZER 1
#elif defined(__clang__) && defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELK_THREAD_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VELK_ADDRESS_SANITIZER 1
#elif defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELK_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(VELK_THREAD_SANITIZER)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif
#if defined(VELK_ADDRESS_SANITIZER)
extern "C" void __lsan_do_leak_check();
#endif

namespace sanitizer {

// Whether the build runs under AddressSanitizer or ThreadSanitizer: slower,
// and with shadow memory beyond any small address-space limit.
#if defined(VELK_ADDRESS_SANITIZER) || defined(VELK_THREAD_SANITIZER)
inline constexpr bool kInstrumented = true;
#else
inline constexpr bool kInstrumented = false;
#endif

// Everything this thread did so far happens before what a later
// takeOver(object) on any thread does.
inline void handOver([[maybe_unused]] void* object) {
#if defined(VELK_THREAD_SANITIZER)
  __tsan_release(object);
#endif
}

inline void takeOver([[maybe_unused]] void* object) {
#if defined(VELK_THREAD_SANITIZER)
  __tsan_acquire(object);
#endif
}

// A process that ends with _exit runs no exit handler, so the leak check
// that LeakSanitizer makes at exit would never run; this makes it now. In a
// build without the sanitizer it is empty.
inline void checkLeaksBeforeExit() {
#if defined(VELK_ADDRESS_SANITIZER)
  __lsan_do_leak_check();
#endif
}

}  // namespace sanitizer
