#include "output/json_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

namespace {

using ::testing::Optional;

struct EncodingCase {
  const char* name;
  EventRecord record;
  std::string line;
};

class JsonLineEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(JsonLineEncoding, WritesTheExpectedLine) {
  EXPECT_THAT(jsonLine(GetParam().record), Optional(GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(
    Records, JsonLineEncoding,
    ::testing::Values(
        EncodingCase{"KeysSortedWhateverTheBuildOrder",
                     [] {
                       EventRecord record;
                       record.set("systemAudio", "authorized");
                       record.set("microphone", "granted");
                       return record;
                     }(),
                     "{\"microphone\":\"granted\",\"systemAudio\":"
                     "\"authorized\"}\n"},
        EncodingCase{"Empty", EventRecord{}, "{}\n"},
        EncodingCase{"BooleansAndIntegers",
                     EventRecord{{"no", false},
                                 {"yes", true},
                                 {"negative", -42},
                                 {"large", std::int64_t{INT64_MAX}},
                                 {"zero", 0}},
                     "{\"large\":9223372036854775807,\"negative\":-42,"
                     "\"no\":false,\"yes\":true,\"zero\":0}\n"},
        EncodingCase{"TextThatLooksLikeOtherKindsStaysText",
                     EventRecord{{"a", "true"}, {"b", "1"}, {"c", ""}},
                     "{\"a\":\"true\",\"b\":\"1\",\"c\":\"\"}\n"},
        EncodingCase{"QuoteLineFeedAndControlCharactersEscaped",
                     EventRecord{{"text", "say \"hi\"\nback\\slash\t\x01\x1f"}},
                     "{\"text\":\"say \\\"hi\\\"\\nback\\\\slash\\t\\u0001"
                     "\\u001f\"}\n"},
        EncodingCase{"Utf8WrittenAsIs", EventRecord{{"name", "Zoë 音"}},
                     "{\"name\":\"Zoë 音\"}\n"},
        EncodingCase{
            "NestedArraysKeepOrderAndSortTheirKeys",
            EventRecord{
                {"processes",
                 EventValue::Array{
                     EventRecord{{"pid", 9}, {"bundleId", "b"}},
                     EventRecord{{"pid", 3}, {"bundleId", "a"}},
                     EventRecord{{"z", EventValue::Array{}},
                                 {"inner", EventValue::Array{EventRecord{
                                               {"y", 1}, {"x", 2}}}}},
                 }},
                {"event", "input_processes"}},
            "{\"event\":\"input_processes\",\"processes\":["
            "{\"bundleId\":\"b\",\"pid\":9},{\"bundleId\":\"a\",\"pid\":3},"
            "{\"inner\":[{\"x\":2,\"y\":1}],\"z\":[]}]}\n"},
        EncodingCase{"EmptyArray",
                     EventRecord{{"processes", EventValue::Array{}}},
                     "{\"processes\":[]}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonLine, TheExampleLineIs52Bytes) {
  auto line = jsonLine(
      EventRecord{{"systemAudio", "authorized"}, {"microphone", "granted"}});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), 52u);
}

TEST(JsonLine, ALineHoldsOneLineFeedAtItsEnd) {
  auto line = jsonLine(EventRecord{{"a", "x\ny\r\nz"}});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find('\n'), line->size() - 1);
  EXPECT_EQ(line->find('\r'), std::string::npos);
}

TEST(JsonLine, RefusesTextThatIsNotUtf8AtAnyDepth) {
  EXPECT_EQ(jsonLine(EventRecord{{"bad", "\xff\xfe"}}), std::nullopt);
  EXPECT_EQ(jsonLine(EventRecord{
                {"list", EventValue::Array{EventRecord{{"bad", "ok\xc3"}}}}}),
            std::nullopt);
  EXPECT_EQ(jsonLine(EventRecord{{"\xff", "key not UTF-8"}}), std::nullopt);
}

// Only the four kinds make a value: an integer too large for its signed 64
// bits, a floating-point number or another pointer does not compile (none
// of them may turn into a boolean on the way).
static_assert(std::is_constructible_v<EventValue, std::uint32_t>);
static_assert(!std::is_constructible_v<EventValue, std::uint64_t>);
static_assert(!std::is_constructible_v<EventValue, double>);
static_assert(!std::is_constructible_v<EventValue, const int*>);

TEST(EventValue, TextLiteralsStayTexts) {
  EXPECT_TRUE(std::holds_alternative<std::string>(EventValue("x").get()));
  EXPECT_TRUE(std::holds_alternative<bool>(EventValue(true).get()));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(EventValue(7).get()));
}

}  // namespace
