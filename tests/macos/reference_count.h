// How many references an object of the system's Core Foundation has, read
// from whatever keeps the count where the tests run.
#pragma once
#include <cstddef>

#include "platform/objects.h"

namespace velk_test {

std::size_t referenceCount(platform::ObjectRef object);

}  // namespace velk_test
