// Reference-counted platform objects: texts, numbers, arrays and dictionaries,
// the values that the program hands to the audio system and the consent
// library and gets back from them.
//
// Ownership follows the platform's rule: an object returned by a create or
// copy call (and a reference that a property read writes out) belongs to the
// caller, who gives it up with exactly one release(). Arrays and dictionaries
// retain what they hold and release it when they go. Accessors that return
// an object borrow it: it stays valid while its container lives.
//
// Each platform layer owns these objects. On macOS they are the system's own
// Core Foundation objects, since the program hands them straight to the
// system; Linux and the test layer share a small implementation of their own
// (platform/portable). So the calls here are only those that map onto every
// layer: a text is copied out rather than viewed, and a dictionary is read by
// key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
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

// Adds one reference, which the caller later gives up with release().
// Returns its argument; null stays null.
ObjectRef retain(ObjectRef object);

// Gives up one reference. The last one destroys the object and releases
// what it holds. A null reference is ignored.
void release(ObjectRef object);

// Whether a live object is a text, or an array. The object must not be null.
bool isText(ObjectRef object);
bool isArray(ObjectRef object);

// A new text holding a copy of the given bytes, which must be valid UTF-8.
// Caller owns it.
TextRef createText(std::string_view utf8);
// The text's characters as UTF-8 bytes, copied out.
std::string copyText(TextRef text);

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
// The value stored under the text key, borrowed from the dictionary, or null
// when it has no such key.
ObjectRef dictionaryValue(DictionaryRef dictionary, std::string_view key);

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
