// The macOS layer's objects on a real Core Foundation, counted by the
// runtime that keeps their references: what the fake's ledger answers for
// the portable objects, the system's own count answers here.
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/files_and_threads.h"
#include "platform/objects.h"
#include "platform/sanitizer_annotations.h"
#include "tests/macos/reference_count.h"

#if defined(VELK_ADDRESS_SANITIZER) || defined(VELK_THREAD_SANITIZER)
#include <sanitizer/allocator_interface.h>
#endif

namespace {

using namespace platform;
using namespace std::string_literals;
using velk_test::referenceCount;

// Bytes that the heap holds for the program, whatever allocates them: the
// C library's, or a sanitizer's own, which the C library does not see.
std::size_t bytesInUse() {
#if defined(VELK_ADDRESS_SANITIZER) || defined(VELK_THREAD_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

struct Creation {
  const char* name;
  std::function<ObjectRef()> create;
};

class CreatedObjects : public ::testing::TestWithParam<Creation> {};

// A created object holds the one reference that its caller gives up, and one
// release gives up exactly one.
TEST_P(CreatedObjects, HoldTheCallersReferenceAlone) {
  OwnedRef object(GetParam().create());
  ASSERT_TRUE(object);
  EXPECT_EQ(referenceCount(object.get()), 1u);
  const ObjectRef watched = retain(object.get());
  EXPECT_EQ(referenceCount(watched), 2u);
  object.reset();
  EXPECT_EQ(referenceCount(watched), 1u);
  release(watched);
}

OwnedRef text(const char* utf8) { return OwnedRef(createText(utf8)); }

INSTANTIATE_TEST_SUITE_P(
    Kinds, CreatedObjects,
    ::testing::Values(
        Creation{"Text", [] { return createText("Velk-Audio-Permission"); }},
        Creation{"FourByteText", [] { return createText("\xF0\x9F\x8E\xA4"); }},
        // Core Foundation shares the numbers up to a dozen or so, which
        // therefore hold one reference more: these are made afresh.
        Creation{"Number", [] { return createNumber(4096); }},
        Creation{"NegativeNumber",
                 [] { return createNumber(-(std::int64_t{1} << 40)); }},
        Creation{"EmptyArray", [] { return createArray({}); }},
        Creation{"Array",
                 [] {
                   OwnedRef item = text("TAP-1");
                   const ObjectRef items[] = {item.get(), item.get()};
                   return createArray(items);
                 }},
        Creation{"EmptyDictionary", [] { return createDictionary({}, {}); }},
        Creation{"Dictionary",
                 [] {
                   OwnedRef key = text("uid"), value = text("TAP-1");
                   const ObjectRef keys[] = {key.get()};
                   const ObjectRef values[] = {value.get()};
                   return createDictionary(keys, values);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Containers, RetainWhatTheyHoldAndLetItGoWhenTheyGo) {
  OwnedRef item = text("TAP-1"), key = text("uid"), value(createNumber(3000));
  OwnedRef numberValue(createNumber(9000));
  {
    const ObjectRef items[] = {item.get(), value.get()};
    OwnedRef array(createArray(items));
    const ObjectRef keys[] = {key.get()};
    const ObjectRef values[] = {numberValue.get()};
    OwnedRef dictionary(createDictionary(keys, values));
    EXPECT_EQ(referenceCount(item.get()), 2u);
    EXPECT_EQ(referenceCount(value.get()), 2u);
    EXPECT_EQ(referenceCount(numberValue.get()), 2u);
    EXPECT_EQ(referenceCount(key.get()), 2u);
    // Reading an item borrows it.
    EXPECT_EQ(arrayItem(array.get(), 0), item.get());
    EXPECT_EQ(copyText(arrayItem(array.get(), 0)), "TAP-1");
    EXPECT_EQ(referenceCount(item.get()), 2u);
  }
  EXPECT_EQ(referenceCount(item.get()), 1u);
  EXPECT_EQ(referenceCount(value.get()), 1u);
  EXPECT_EQ(referenceCount(numberValue.get()), 1u);
  EXPECT_EQ(referenceCount(key.get()), 1u);
}

// A lookup makes a key of its own each time; a thousand of them keep no
// reference and no memory.
TEST(Lookups, LeaveEveryCountAsItWas) {
  OwnedRef uidKey = text("uid"), nameKey = text("name");
  OwnedRef uid = text("0B1C2D3E-0000-4000-8000-000000000000");
  OwnedRef name = text("Velk-Permission-Device");
  const ObjectRef keys[] = {uidKey.get(), nameKey.get()};
  const ObjectRef values[] = {uid.get(), name.get()};
  OwnedRef dictionary(createDictionary(keys, values));
  const std::vector<ObjectRef> watched = {dictionary.get(), uidKey.get(),
                                          nameKey.get(), uid.get(), name.get()};
  std::vector<std::size_t> before;
  for (const ObjectRef object : watched) {
    before.push_back(referenceCount(object));
  }
  ASSERT_EQ(dictionaryValue(dictionary.get(), "uid"), uid.get());

  const std::size_t bytesBefore = bytesInUse();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(dictionaryValue(dictionary.get(), "uid"), uid.get());
    ASSERT_EQ(dictionaryValue(dictionary.get(), "name"), name.get());
    ASSERT_EQ(dictionaryValue(dictionary.get(), "subdevices"), nullptr);
  }
  // 3,000 keys kept would hold well over 100 kB.
  EXPECT_LT(bytesInUse(), bytesBefore + 4096);
  for (std::size_t i = 0; i < watched.size(); ++i) {
    EXPECT_EQ(referenceCount(watched[i]), before[i]) << "object " << i;
  }
}

// The system keeps a table of the UUIDs that are alive, so one never given
// up is no leak to the sanitizer: the memory in use tells.
TEST(UUIDs, KeepNoMemory) {
  createUUIDString();
  const std::size_t bytesBefore = bytesInUse();
  for (int i = 0; i < 1000; ++i) createUUIDString();
  // A thousand UUIDs and their texts kept would hold well over 50 kB.
  EXPECT_LT(bytesInUse(), bytesBefore + 4096);
}

class InvalidUTF8 : public ::testing::TestWithParam<std::string> {};

TEST_P(InvalidUTF8, MakesNoTextAndFindsNoValue) {
  EXPECT_EQ(createText(GetParam()), nullptr);
  OwnedRef key = text("uid"), value(createNumber(1));
  const ObjectRef keys[] = {key.get()};
  const ObjectRef values[] = {value.get()};
  OwnedRef dictionary(createDictionary(keys, values));
  EXPECT_EQ(dictionaryValue(dictionary.get(), GetParam()), nullptr);
  EXPECT_EQ(dictionaryValue(dictionary.get(), "uid" + GetParam()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, InvalidUTF8,
    ::testing::Values("\x80"s,                    // a continuation byte alone
                      "\xC3"s,                    // a lead byte cut short
                      "\xE2\x9C"s,                // three bytes cut short
                      "\xF0\x9F\x8E"s,            // four bytes cut short
                      "\xC3\x28"s,                // a lead byte before ASCII
                      "\xFF"s,                    // never in UTF-8
                      "\xF8\x88\x80\x80\x80"s));  // five bytes

class RoundTrips : public ::testing::TestWithParam<std::string> {};

TEST_P(RoundTrips, KeepNULsAndCharactersBeyondSixteenBits) {
  OwnedRef made(createText(GetParam()));
  ASSERT_TRUE(made);
  EXPECT_EQ(copyText(made.get()), GetParam());
  EXPECT_EQ(referenceCount(made.get()), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RoundTrips,
    ::testing::Values("\0"s, "\0\0"s, "uid\0"s, "\0uid"s,
                      "\xF0\x90\x80\x80"s,  // U+10000
                      "\xF4\x8F\xBF\xBF"s,  // U+10FFFF
                      "\xF0\x9F\x8E\xA4\0\xF0\x9F\x8E\xA7"s,
                      "a\xF0\x9F\x8E\xA4"
                      "b"s));

}  // namespace
