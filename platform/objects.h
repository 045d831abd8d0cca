// Reference-counted platform objects: texts, numbers, arrays and dictionaries,
// the values that the program hands to the audio system and the consent
// library and gets back from them.
//
// Ownership follows the platform's rule: an object returned by a create or
// copy call (and a reference that a property read writes out) belongs to the
// caller, who gives it up with exactly one release(). Arrays and dictionaries
// retain what they hold and release it when they go. Accessors that return
// an object or a view borrow it: it stays valid while its container lives.
//
// These objects are defined once for every platform layer; a layer only
// decides how their creation and final release are accounted for (see
// object_ledger.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace platform {

struct Object;
using ObjectRef = const Object*;
// The names below only document which kind a reference is expected to hold.
using TextRef = ObjectRef;
using NumberRef = ObjectRef;
using ArrayRef = ObjectRef;
using DictionaryRef = ObjectRef;

enum class ObjectKind : std::uint8_t {
  text,
  number,
  array,
  dictionary,
  tapDescription,
};

// The kind of a live object. The object must not be null.
ObjectKind kindOf(ObjectRef object);

// Adds one reference, which the caller later gives up with release().
// Returns its argument; null stays null.
ObjectRef retain(ObjectRef object);

// Gives up one reference. The last one destroys the object and releases
// what it holds. A null reference is ignored.
void release(ObjectRef object);

// A new text holding a copy of the given UTF-8 bytes. Caller owns it.
TextRef createText(std::string_view utf8);
// The bytes of a text; valid while the text lives.
std::string_view textView(TextRef text);

// A new number holding a signed 64-bit integer. Caller owns it.
NumberRef createNumber(std::int64_t value);
std::int64_t numberValue(NumberRef number);

// A new array of the given objects, in order; it retains each of them.
// Caller owns the array.
ArrayRef createArray(std::span<const ObjectRef> items);
std::size_t arrayCount(ArrayRef array);
// The item at index, borrowed from the array.
ObjectRef arrayItem(ArrayRef array, std::size_t index);

// A new dictionary with text keys, retaining every key and value. Keys and
// values pair up by position. Caller owns the dictionary.
DictionaryRef createDictionary(std::span<const TextRef> keys,
                               std::span<const ObjectRef> values);
std::size_t dictionaryCount(DictionaryRef dictionary);
// The entry at index, in insertion order, both borrowed.
std::pair<TextRef, ObjectRef> dictionaryEntry(DictionaryRef dictionary,
                                              std::size_t index);

// Owns one reference and releases it when it goes, so that every path out of
// a scope, a thrown error included, gives the reference up exactly once.
class OwnedRef {
 public:
  OwnedRef() = default;
  explicit OwnedRef(ObjectRef object) : object_(object) {}
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~OwnedRef() { release(object_); }

  ObjectRef get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Where a call that hands out an owned reference may write it. The slot
  // must be empty.
  ObjectRef* slot() { return &object_; }
  // Releases the reference now instead of at the end of the scope.
  void reset() { release(std::exchange(object_, nullptr)); }

 private:
  ObjectRef object_ = nullptr;
};

}  // namespace platform
