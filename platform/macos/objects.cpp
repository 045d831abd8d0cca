// The platform objects on macOS are the system's Core Foundation objects, so
// that what the program hands to the audio system and the consent library is
// what they take, and what they hand back is read in place. A reference of
// objects.h is a CFTypeRef; the system counts its references.
#include "platform/objects.h"

#include <CoreFoundation/CoreFoundation.h>

namespace platform {
namespace {

CFTypeRef cf(ObjectRef object) { return static_cast<CFTypeRef>(object); }

template <typename SystemRef>
SystemRef as(ObjectRef object) {
  return static_cast<SystemRef>(cf(object));
}

ObjectRef ours(CFTypeRef object) { return static_cast<ObjectRef>(object); }

// Null when the bytes are not UTF-8.
CFStringRef createString(std::string_view utf8) {
  return CFStringCreateWithBytes(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(utf8.data()),
      static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false);
}

}  // namespace

ObjectRef retain(ObjectRef object) {
  if (object != nullptr) CFRetain(cf(object));
  return object;
}

void release(ObjectRef object) {
  if (object != nullptr) CFRelease(cf(object));
}

bool isText(ObjectRef object) {
  return CFGetTypeID(cf(object)) == CFStringGetTypeID();
}

bool isArray(ObjectRef object) {
  return CFGetTypeID(cf(object)) == CFArrayGetTypeID();
}

TextRef createText(std::string_view utf8) { return ours(createString(utf8)); }

std::string copyText(TextRef text) {
  // A string need not hold UTF-8 inside, so its bytes are converted out: a
  // first call measures them, a second one fills them in.
  const CFStringRef string = as<CFStringRef>(text);
  const CFRange whole = CFRangeMake(0, CFStringGetLength(string));
  CFIndex size = 0;
  CFStringGetBytes(string, whole, kCFStringEncodingUTF8, 0, false, nullptr, 0,
                   &size);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  CFStringGetBytes(string, whole, kCFStringEncodingUTF8, 0, false,
                   reinterpret_cast<UInt8*>(bytes.data()), size, &size);
  bytes.resize(static_cast<std::size_t>(size));
  return bytes;
}

NumberRef createNumber(std::int64_t value) {
  return ours(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
}

std::int64_t numberValue(NumberRef number) {
  std::int64_t value = 0;
  CFNumberGetValue(as<CFNumberRef>(number), kCFNumberSInt64Type, &value);
  return value;
}

ArrayRef createArray(std::span<const ObjectRef> items) {
  // The type's callbacks make the array retain its items and release them
  // when it goes.
  return ours(CFArrayCreate(
      kCFAllocatorDefault,
      reinterpret_cast<const void**>(const_cast<ObjectRef*>(items.data())),
      static_cast<CFIndex>(items.size()), &kCFTypeArrayCallBacks));
}

std::size_t arrayCount(ArrayRef array) {
  return static_cast<std::size_t>(CFArrayGetCount(as<CFArrayRef>(array)));
}

ObjectRef arrayItem(ArrayRef array, std::size_t index) {
  return ours(CFArrayGetValueAtIndex(as<CFArrayRef>(array),
                                     static_cast<CFIndex>(index)));
}

DictionaryRef createDictionary(std::span<const TextRef> keys,
                               std::span<const ObjectRef> values) {
  return ours(CFDictionaryCreate(
      kCFAllocatorDefault,
      reinterpret_cast<const void**>(const_cast<TextRef*>(keys.data())),
      reinterpret_cast<const void**>(const_cast<ObjectRef*>(values.data())),
      static_cast<CFIndex>(keys.size()), &kCFTypeDictionaryKeyCallBacks,
      &kCFTypeDictionaryValueCallBacks));
}

std::size_t dictionaryCount(DictionaryRef dictionary) {
  return static_cast<std::size_t>(
      CFDictionaryGetCount(as<CFDictionaryRef>(dictionary)));
}

ObjectRef dictionaryValue(DictionaryRef dictionary, std::string_view key) {
  const CFStringRef keyString = createString(key);
  if (keyString == nullptr) return nullptr;
  const void* value =
      CFDictionaryGetValue(as<CFDictionaryRef>(dictionary), keyString);
  CFRelease(keyString);
  return ours(value);
}

}  // namespace platform
