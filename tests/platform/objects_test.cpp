// The platform objects through objects.h alone. The same cases run on the
// fake layer here and, in the macOS build, on the system's Core Foundation
// objects, so that both layers are held to one contract.
#include "platform/objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#if defined(VELK_TEST_SYSTEM_OBJECTS)
// The system accounts for its own objects.
using ObjectsTest = ::testing::Test;
#else
#include "tests/support/fake_platform_test.h"
// The fake's ledger fails a test that releases an object twice or never.
using ObjectsTest = FakePlatformTest;
#endif

namespace {

using namespace platform;
using namespace std::string_literals;

class Texts : public ObjectsTest,
              public ::testing::WithParamInterface<std::string> {};

TEST_P(Texts, CopyOutTheBytesTheyWereMadeFrom) {
  std::string source = GetParam();
  OwnedRef text(createText(source));
  source.assign(source.size(), 'x');
  ASSERT_TRUE(text);
  EXPECT_TRUE(isText(text.get()));
  EXPECT_FALSE(isArray(text.get()));
  EXPECT_EQ(copyText(text.get()), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Texts,
    ::testing::Values(""s, "uid"s, "Velk-Audio-Permission"s,
                      "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x9C\x93"s,
                      "\xF0\x9F\x8E\xA4 mic"s, "a\0b"s));

class Numbers : public ObjectsTest,
                public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(Numbers, HoldASigned64BitValue) {
  OwnedRef number(createNumber(GetParam()));
  EXPECT_FALSE(isText(number.get()));
  EXPECT_FALSE(isArray(number.get()));
  EXPECT_EQ(numberValue(number.get()), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Values, Numbers,
    ::testing::Values(std::numeric_limits<std::int64_t>::min(), -1, 0, 1,
                      std::int64_t{1} << 40,
                      std::numeric_limits<std::int64_t>::max()));

using Arrays = ObjectsTest;

TEST_F(Arrays, KeepTheirItemsInOrderAndAlive) {
  OwnedRef first(createText("TAP-1"));
  OwnedRef second(createNumber(7));
  OwnedRef nested(createArray({}));
  const ObjectRef items[] = {first.get(), second.get(), nested.get()};
  OwnedRef array(createArray(items));
  first.reset();
  second.reset();
  nested.reset();

  EXPECT_TRUE(isArray(array.get()));
  EXPECT_FALSE(isText(array.get()));
  ASSERT_EQ(arrayCount(array.get()), 3u);
  EXPECT_EQ(copyText(arrayItem(array.get(), 0)), "TAP-1");
  EXPECT_EQ(numberValue(arrayItem(array.get(), 1)), 7);
  EXPECT_TRUE(isArray(arrayItem(array.get(), 2)));
  EXPECT_EQ(arrayCount(arrayItem(array.get(), 2)), 0u);
}

TEST_F(Arrays, MayBeEmpty) {
  OwnedRef array(createArray({}));
  EXPECT_TRUE(isArray(array.get()));
  EXPECT_EQ(arrayCount(array.get()), 0u);
}

using Dictionaries = ObjectsTest;

TEST_F(Dictionaries, AreReadByTheTextOfTheirKeys) {
  OwnedRef nameKey(createText("name")), uidKey(createText("uid")),
      privateKey(createText("private"));
  OwnedRef name(createText("Velk-Permission-Device"));
  OwnedRef uid(createText("0B1C2D3E-0000-4000-8000-000000000000"));
  OwnedRef isPrivate(createNumber(1));
  const ObjectRef keys[] = {nameKey.get(), uidKey.get(), privateKey.get()};
  const ObjectRef values[] = {name.get(), uid.get(), isPrivate.get()};
  OwnedRef dictionary(createDictionary(keys, values));
  const ObjectRef uidValue = uid.get();
  for (OwnedRef* owned :
       {&nameKey, &uidKey, &privateKey, &name, &uid, &isPrivate}) {
    owned->reset();
  }

  EXPECT_FALSE(isText(dictionary.get()));
  EXPECT_FALSE(isArray(dictionary.get()));
  EXPECT_EQ(dictionaryCount(dictionary.get()), 3u);
  // A key made afresh finds the entry: keys compare by text, not identity.
  EXPECT_EQ(dictionaryValue(dictionary.get(), "uid"), uidValue);
  EXPECT_EQ(copyText(dictionaryValue(dictionary.get(), "name")),
            "Velk-Permission-Device");
  EXPECT_EQ(numberValue(dictionaryValue(dictionary.get(), "private")), 1);
  EXPECT_EQ(dictionaryValue(dictionary.get(), "subdevices"), nullptr);
  EXPECT_EQ(dictionaryValue(dictionary.get(), "UID"), nullptr);
}

TEST_F(Dictionaries, MayBeEmpty) {
  OwnedRef dictionary(createDictionary({}, {}));
  EXPECT_EQ(dictionaryCount(dictionary.get()), 0u);
  EXPECT_EQ(dictionaryValue(dictionary.get(), "uid"), nullptr);
}

using References = ObjectsTest;

TEST_F(References, RetainAddsOneThatReleaseGivesUp) {
  OwnedRef text(createText("kept"));
  EXPECT_EQ(retain(text.get()), text.get());
  release(text.get());
  EXPECT_EQ(copyText(text.get()), "kept");
}

TEST_F(References, NullIsIgnored) {
  EXPECT_EQ(retain(nullptr), nullptr);
  release(nullptr);
  OwnedRef empty;
  EXPECT_FALSE(empty);
  empty.reset();
}

TEST_F(References, OwnedRefHandsItsReferenceOnWhenMoved) {
  OwnedRef first(createText("moved"));
  const ObjectRef object = first.get();
  OwnedRef second(std::move(first));
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_EQ(second.get(), object);
  OwnedRef third;
  third = std::move(second);
  EXPECT_EQ(third.get(), object);
  EXPECT_EQ(copyText(third.get()), "moved");
}

#if !defined(VELK_TEST_SYSTEM_OBJECTS)
// The fake's own bookkeeping, which every other test relies on.
TEST(FakeLedger, ReportsASecondReleaseAndAnObjectNeverReleased) {
  fake::reset();
  const TextRef twice = createText("twice");
  release(twice);
  release(twice);
  const TextRef kept = createText("kept");
  EXPECT_THAT(fake::checkLedger(),
              ::testing::UnorderedElementsAre("released twice: text \"twice\"",
                                              "never released: text \"kept\""));
  release(kept);
  fake::reset();
}
#endif

}  // namespace
