// The storage behind the references of objects.h in the layers that keep
// objects of their own (Linux and the fake), and what those layers read of
// them beyond objects.h. Program code never includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/objects.h"

namespace platform {

enum class ObjectKind : std::uint8_t {
  text,
  number,
  array,
  dictionary,
  tapDescription,
};

struct DictionaryStorage {
  std::vector<TextRef> keys;
  std::vector<ObjectRef> values;
};

// The settings of a process-tap description (audio_system.h).
struct TapDescriptionStorage {
  ArrayRef excludedProcesses = nullptr;  // owned
  TextRef name = nullptr;                // owned
  std::int32_t muteBehavior = 0;
  bool isPrivate = false;
};

struct Object {
  ObjectKind kind;
  std::atomic<std::uint32_t> references{1};
  std::variant<std::string, std::int64_t, std::vector<ObjectRef>,
               DictionaryStorage, TapDescriptionStorage>
      value;
};

// Makes an object with one reference and enters it in the layer's ledger.
ObjectRef makeObject(ObjectKind kind, decltype(Object::value) value);

// Writable access to an object that the caller owns. Only descriptions are
// ever changed after they are made.
inline Object& mutableObject(ObjectRef object) {
  return const_cast<Object&>(*object);
}

// Frees an object's memory once its ledger has let it go; what it held has
// been released already.
void freeObject(ObjectRef object);

// The kind of a live object. The object must not be null.
ObjectKind kindOf(ObjectRef object);

// The bytes of a text, borrowed: valid while the text lives.
std::string_view textView(TextRef text);

// The entry at index, in insertion order, both borrowed.
std::pair<TextRef, ObjectRef> dictionaryEntry(DictionaryRef dictionary,
                                              std::size_t index);

}  // namespace platform
