#include "watch/watch_tick.h"

#include "tests/support/fake_platform_test.h"

namespace {

using fake::capturingProcess;

using ::testing::ElementsAre;

const fake::ProcessObject kA = capturingProcess(10, 100, "com.example.a");
const fake::ProcessObject kB = capturingProcess(11, 200, "com.example.b");
const fake::ProcessObject kBNewPid = capturingProcess(12, 201, "com.example.b");
const fake::ProcessObject kA2 = capturingProcess(13, 100, "com.example.a");
// A bundle identifier that is not UTF-8: the writer refuses its record.
const fake::ProcessObject kRefused = capturingProcess(14, 1, "bad\xff");

const std::string kEmptyLine =
    "{\"event\":\"input_processes\",\"processes\":[]}\n";
const std::string kALine =
    "{\"event\":\"input_processes\",\"processes\":[{\"bundleId\":"
    "\"com.example.a\",\"pid\":100}]}\n";
const std::string kABLine =
    "{\"event\":\"input_processes\",\"processes\":[{\"bundleId\":"
    "\"com.example.a\",\"pid\":100},{\"bundleId\":\"com.example.b\","
    "\"pid\":200}]}\n";

struct TickCase {
  const char* name;
  std::vector<std::vector<fake::ProcessObject>> enumerations;
  std::string output;
};

class WatchTickSequence : public FakePlatformTest,
                          public ::testing::WithParamInterface<TickCase> {};

TEST_P(WatchTickSequence, WritesALineForEveryChangedSet) {
  for (const auto& processes : GetParam().enumerations) {
    scenario().enumerations.push_back(
        fake::Enumeration{.processes = processes});
  }
  WatchState state;
  for (std::size_t i = 0; i < GetParam().enumerations.size(); ++i) {
    watchTick(state);
  }
  EXPECT_EQ(fake::written(platform::FileHandle::standardOutput),
            GetParam().output);
  // One enumeration per tick.
  EXPECT_EQ(fake::callLog({"AudioObjectGetPropertyDataSize"}).size(),
            GetParam().enumerations.size());
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, WatchTickSequence,
    ::testing::Values(
        TickCase{"FirstTickWritesAnEmptyList", {{}, {}}, kEmptyLine},
        TickCase{"SameSetInAnotherOrder", {{kA, kB}, {kB, kA}}, kABLine},
        TickCase{"PidChanged",
                 {{kA, kB}, {kA, kBNewPid}},
                 kABLine + "{\"event\":\"input_processes\",\"processes\":[{"
                           "\"bundleId\":\"com.example.a\",\"pid\":100},{"
                           "\"bundleId\":\"com.example.b\",\"pid\":201}]}\n"},
        TickCase{"RecordTwiceComparedOnceListedTwice",
                 {{kA}, {kA, kA2}, {kA}},
                 kALine},
        TickCase{"RecordTwiceIsListedTwice",
                 {{kB}, {kA, kA2}},
                 "{\"event\":\"input_processes\",\"processes\":[{"
                 "\"bundleId\":\"com.example.b\",\"pid\":200}]}\n"
                 "{\"event\":\"input_processes\",\"processes\":[{"
                 "\"bundleId\":\"com.example.a\",\"pid\":100},{"
                 "\"bundleId\":\"com.example.a\",\"pid\":100}]}\n"},
        TickCase{"EmptyAfterNonEmpty", {{kA}, {}, {}}, kALine + kEmptyLine},
        // The refused set is the last one, so the old set is a change again.
        TickCase{"RefusedSetIsRemembered",
                 {{kA}, {kRefused}, {kA}},
                 kALine + kALine}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WatchTick, RefusedRecordWritesNothingButIsRemembered) {
  fake::reset();
  fake::scenario().enumerations = {fake::Enumeration{.processes = {kRefused}},
                                   fake::Enumeration{.processes = {kRefused}},
                                   fake::Enumeration{.processes = {kA}}};
  WatchState state;
  watchTick(state);
  watchTick(state);
  EXPECT_EQ(fake::written(platform::FileHandle::standardOutput), "");
  watchTick(state);
  EXPECT_EQ(fake::written(platform::FileHandle::standardOutput), kALine);
  EXPECT_THAT(
      fake::callLog({"writeData"}),
      ElementsAre("writeData(standardOutput, 81, com.apple.main-thread)"));
  EXPECT_THAT(fake::checkLedger(), ::testing::IsEmpty());
}

TEST(WatchLine, PidsAreIntegersWithTheirSign) {
  const EventRecord record =
      inputProcessesRecord({InputProcesses::Process("com.example", -3)});
  const EventValue* processes = record.find("processes");
  ASSERT_NE(processes, nullptr);
  const auto& array = std::get<EventValue::Array>(processes->get());
  ASSERT_EQ(array.size(), 1u);
  EXPECT_EQ(*array[0].find("pid"), EventValue(-3));
}

}  // namespace
