// The shipped layer keeps no ledger: an object's memory goes with its last
// reference.
#include "platform/portable/object_ledger.h"

#include <cstdlib>

namespace platform::ledger {

void adopt(ObjectRef) {}

bool retire(ObjectRef) { return true; }

void overReleased(ObjectRef) { std::abort(); }

}  // namespace platform::ledger
