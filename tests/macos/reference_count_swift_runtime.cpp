// The open-source Core Foundation keeps its objects on the Swift runtime,
// which counts their references, and it does not export CFGetRetainCount.
#include <cstddef>

#include "tests/macos/reference_count.h"

extern "C" std::size_t swift_retainCount(const void* object);

namespace velk_test {

std::size_t referenceCount(platform::ObjectRef object) {
  return swift_retainCount(object);
}

}  // namespace velk_test
