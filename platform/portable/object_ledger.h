// How a platform layer accounts for the objects of objects.h. The shipped
// layer frees an object at its last release; the test layer keeps a ledger of
// every object, so that a test fails when one is released twice or never.
// Only objects.cpp calls these.
#pragma once

#include "platform/objects.h"

namespace platform::ledger {

// A new object has been made, holding one reference.
void adopt(ObjectRef object);
// The last reference has gone. Returns whether the memory is freed now; a
// layer that keeps it can then notice a further release.
bool retire(ObjectRef object);
// A release arrived for an object whose references were all given up.
void overReleased(ObjectRef object);

}  // namespace platform::ledger
