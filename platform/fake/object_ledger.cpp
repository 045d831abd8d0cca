// The fake keeps every object's memory until the next reset, so that a
// second release of an object is noticed instead of touching freed memory.
#include "platform/portable/object_ledger.h"

#include "platform/fake/state.h"
#include "platform/portable/object_storage.h"

namespace platform::ledger {
namespace {

std::string describe(ObjectRef object) {
  switch (kindOf(object)) {
    case ObjectKind::text:
      return "text \"" + std::string(textView(object)) + "\"";
    case ObjectKind::number:
      return "number " + std::to_string(numberValue(object));
    case ObjectKind::array:
      return "array of " + std::to_string(arrayCount(object));
    case ObjectKind::dictionary:
      return "dictionary of " + std::to_string(dictionaryCount(object));
    case ObjectKind::tapDescription:
      return "tap description";
  }
  return "object";
}

}  // namespace

void adopt(ObjectRef object) {
  auto held = fake::lock();
  fake::state().ledger[object] = fake::LedgerEntry{describe(object)};
}

bool retire(ObjectRef object) {
  auto held = fake::lock();
  auto found = fake::state().ledger.find(object);
  if (found == fake::state().ledger.end()) return true;
  found->second.released = true;
  // Every release is in the call log, so that a test can hold when an
  // object is given up among the calls that use it.
  fake::record("release(" +
               (kindOf(object) == ObjectKind::text
                    ? "\"" + std::string(textView(object)) + "\""
                    : found->second.what) +
               ")");
  return false;
}

void overReleased(ObjectRef object) {
  auto held = fake::lock();
  auto found = fake::state().ledger.find(object);
  fake::state().ledgerFaults.push_back(
      "released twice: " +
      (found != fake::state().ledger.end() ? found->second.what : "object"));
}

}  // namespace platform::ledger
