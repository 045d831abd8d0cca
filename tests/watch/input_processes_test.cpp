#include "watch/input_processes.h"

#include "tests/support/fake_platform_test.h"

namespace {

using fake::capturingProcess;

using InputProcesses::Process;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RunningTest : public FakePlatformTest {
 protected:
  void enumerate(fake::Enumeration enumeration) {
    scenario().enumerations = {std::move(enumeration)};
  }
};

TEST_F(RunningTest, EmptyAudioSystemListsNothing) {
  EXPECT_THAT(InputProcesses::running(), IsEmpty());
  EXPECT_THAT(fake::callLog(),
              ElementsAre("AudioObjectGetPropertyDataSize(1, 'prs#')"));
}

struct ListFailureCase {
  const char* name;
  platform::OSStatus sizeStatus;
  std::optional<std::uint32_t> size;
  platform::OSStatus listStatus;
  bool listQueried;
};

class RunningListFailure
    : public RunningTest,
      public ::testing::WithParamInterface<ListFailureCase> {};

TEST_P(RunningListFailure, GivesTheEmptyList) {
  fake::Enumeration enumeration;
  enumeration.processes = {capturingProcess(10, 7, "com.example.a")};
  enumeration.sizeStatus = GetParam().sizeStatus;
  enumeration.size = GetParam().size;
  enumeration.listStatus = GetParam().listStatus;
  enumerate(enumeration);
  EXPECT_THAT(InputProcesses::running(), IsEmpty());
  EXPECT_EQ(fake::callLog({"AudioObjectGetPropertyData("}).size(),
            GetParam().listQueried ? 1u : 0u);
  EXPECT_THAT(fake::callLog({"getpid"}), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RunningListFailure,
    ::testing::Values(ListFailureCase{"SizeQueryFails", -50, {}, 0, false},
                      ListFailureCase{"SizeZero", 0, 0u, 0, false},
                      ListFailureCase{"SizeOne", 0, 1u, 0, false},
                      ListFailureCase{"SizeThree", 0, 3u, 0, false},
                      ListFailureCase{"ListQueryFails", 0, {}, -50, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunningTest, ListsCapturingProcessesInOrderWithExactQueries) {
  fake::Enumeration enumeration;
  enumeration.processes = {capturingProcess(10, 7, "com.example.b"),
                           capturingProcess(11, 8, "com.example.a")};
  enumeration.processes[1].isRunningInput = 0;
  enumerate(enumeration);
  EXPECT_THAT(InputProcesses::running(),
              ElementsAre(Process("com.example.b", 7)));
  EXPECT_THAT(
      fake::callLog(),
      ElementsAre("AudioObjectGetPropertyDataSize(1, 'prs#')",
                  "AudioObjectGetPropertyData(1, 'prs#', 8)", "getpid()",
                  "AudioObjectGetPropertyData(10, 'piri', 4)",
                  "AudioObjectGetPropertyData(10, 'ppid', 4)",
                  "AudioObjectGetPropertyData(10, 'pbid', 8)",
                  "release(\"com.example.b\")",
                  "AudioObjectGetPropertyData(11, 'piri', 4)"));
}

struct LeftOutCase {
  const char* name;
  fake::ProcessObject process;
  // How many of 'piri', 'ppid', 'pbid' are asked before it is left out.
  std::size_t queries;
};

fake::ProcessObject with(fake::ProcessObject process,
                         void (*change)(fake::ProcessObject&)) {
  change(process);
  return process;
}

class RunningLeavesOut : public RunningTest,
                         public ::testing::WithParamInterface<LeftOutCase> {};

TEST_P(RunningLeavesOut, TheProcessObject) {
  fake::Enumeration enumeration;
  enumeration.processes = {GetParam().process,
                           capturingProcess(12, 9, "com.kept")};
  enumerate(enumeration);
  EXPECT_THAT(InputProcesses::running(), ElementsAre(Process("com.kept", 9)));
  EXPECT_EQ(fake::callLog({"AudioObjectGetPropertyData(20,"}).size(),
            GetParam().queries);
}

const fake::ProcessObject kCapturing =
    capturingProcess(20, 5, "com.example.left");

INSTANTIATE_TEST_SUITE_P(
    Conditions, RunningLeavesOut,
    ::testing::Values(
        LeftOutCase{"NotCapturing",
                    with(kCapturing, [](auto& p) { p.isRunningInput = 0; }), 1},
        LeftOutCase{"FlagTwo",
                    with(kCapturing, [](auto& p) { p.isRunningInput = 2; }), 1},
        LeftOutCase{
            "FlagQueryFails",
            with(kCapturing, [](auto& p) { p.isRunningInputStatus = -50; }), 1},
        LeftOutCase{"PidQueryFails",
                    with(kCapturing, [](auto& p) { p.pidStatus = -50; }), 2},
        LeftOutCase{"OwnProcess",
                    with(kCapturing, [](auto& p) { p.pid = 4242; }), 2},
        LeftOutCase{"BundleIdQueryFails",
                    with(kCapturing, [](auto& p) { p.bundleIdStatus = -50; }),
                    3},
        LeftOutCase{"NullBundleId",
                    with(kCapturing, [](auto& p) { p.bundleId.reset(); }), 3},
        LeftOutCase{"EmptyBundleId",
                    with(kCapturing, [](auto& p) { p.bundleId = ""; }), 3}),
    [](const auto& info) { return std::string(info.param.name); });

fake::Enumeration threeCapturing() {
  fake::Enumeration enumeration;
  enumeration.processes = {capturingProcess(10, 7, "com.example.a"),
                           capturingProcess(11, 8, "com.example.b"),
                           capturingProcess(12, 9, "com.example.c")};
  return enumeration;
}

TEST_F(RunningTest, UnfilledEntriesAreQueriedAsUnknownObjects) {
  fake::Enumeration enumeration = threeCapturing();
  enumeration.filled = 1;
  enumerate(enumeration);
  EXPECT_THAT(InputProcesses::running(),
              ElementsAre(Process("com.example.a", 7)));
  EXPECT_THAT(fake::callLog({"AudioObjectGetPropertyData(0,"}),
              ElementsAre("AudioObjectGetPropertyData(0, 'piri', 4)",
                          "AudioObjectGetPropertyData(0, 'piri', 4)"));
}

TEST_F(RunningTest, SizeRemainderIsDropped) {
  fake::Enumeration enumeration = threeCapturing();
  enumeration.size = 11;
  enumerate(enumeration);
  EXPECT_THAT(
      InputProcesses::running(),
      ElementsAre(Process("com.example.a", 7), Process("com.example.b", 8)));
  EXPECT_THAT(fake::callLog({"AudioObjectGetPropertyData(1,"}),
              ElementsAre("AudioObjectGetPropertyData(1, 'prs#', 8)"));
}

TEST_F(RunningTest, KeepsDuplicatesAndTheSystemsOrder) {
  fake::Enumeration enumeration;
  enumeration.processes = {capturingProcess(10, 30, "com.example.same"),
                           capturingProcess(11, 20, "com.example.same"),
                           capturingProcess(12, 30, "com.example.same")};
  enumerate(enumeration);
  EXPECT_THAT(InputProcesses::running(),
              ElementsAre(Process("com.example.same", 30),
                          Process("com.example.same", 20),
                          Process("com.example.same", 30)));
  EXPECT_EQ(fake::callLog({"getpid"}).size(), 1u);
}

TEST(Process, EqualityAndHashCoverBothFields) {
  const Process a("com.example.a", 7);
  const std::hash<Process> hash;
  EXPECT_EQ(a, Process("com.example.a", 7));
  EXPECT_EQ(hash(a), hash(Process("com.example.a", 7)));
  EXPECT_NE(a, Process("com.example.b", 7));
  EXPECT_NE(a, Process("com.example.a", 8));
  EXPECT_NE(a, Process("com.example.a", -7));
}

}  // namespace
