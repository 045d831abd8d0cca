// The process of a client, looked for in a small /proc of the test's own.
#include "platform/linux/host_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace {

using platform::procfs::ClientClaim;
using platform::procfs::hostProcess;
using platform::procfs::parsePid;

struct FakeProcess {
  pid_t pid;
  std::string nspid;      // the NSpid field, outermost first
  std::string exe;        // the link's target; empty: unreadable
  std::string comm;       // as the kernel keeps it, cut to 15 bytes
  pid_t threadGroup = 0;  // 0: the process itself
};

struct Case {
  const char* name;
  std::vector<FakeProcess> processes;
  ClientClaim claim;
  std::optional<pid_t> found;
};

// The host's init, which a client in a pid namespace of its own claims to be.
const FakeProcess kInit{1, "1", "", "systemd"};

class HostProcess : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    char pathTemplate[] = "/tmp/velk-audio-proc-XXXXXX";
    ASSERT_NE(mkdtemp(pathTemplate), nullptr);
    root_ = pathTemplate;
    for (const FakeProcess& process : GetParam().processes) add(process);
    std::filesystem::create_directory(root_ + "/self");
    std::filesystem::create_directory(root_ + "/sys");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void add(const FakeProcess& process) {
    const std::string folder = root_ + "/" + std::to_string(process.pid);
    std::filesystem::create_directory(folder);
    std::ofstream(folder + "/status")
        << "Name:\t" << process.comm << "\nUmask:\t0022\nState:\tS (sleeping)\n"
        << "Tgid:\t"
        << (process.threadGroup ? process.threadGroup : process.pid)
        << "\nNgid:\t0\nPid:\t" << process.pid << "\nPPid:\t1\n"
        << "NSpid:\t" << process.nspid << "\nNSpgid:\t" << process.nspid
        << "\nVmPeak:\t   10000 kB\n";
    std::ofstream(folder + "/comm") << process.comm << "\n";
    if (!process.exe.empty()) {
      std::filesystem::create_symlink(process.exe, folder + "/exe");
    }
  }

  std::string root_;
};

TEST_P(HostProcess, IsTheProcessThatRunsTheClientsBinary) {
  EXPECT_EQ(hostProcess(GetParam().claim, root_), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(
    Claims, HostProcess,
    ::testing::Values(
        Case{"ClaimedPid",
             {kInit, {40, "40", "/usr/bin/pacat", "parecord"}},
             {std::nullopt, "40", "pacat"},
             40},
        Case{"InnermostNamespacePidWhenTheClaimNamesAnotherBinary",
             {kInit, {700, "700\t1", "/usr/bin/pacat", "parecord"}},
             {std::nullopt, "1", "pacat"},
             700},
        Case{"NestedNamespaces",
             {kInit,
              {700, "700\t30\t2", "/usr/bin/pacat", "pacat"},
              {2, "2", "/usr/bin/bash", "bash"}},
             {std::nullopt, "2", "pacat"},
             700},
        // The outer pids of a namespaced process say nothing about its claim.
        Case{"OnlyTheInnermostPidCounts",
             {kInit, {700, "700\t30\t2", "/usr/bin/pacat", "pacat"}},
             {std::nullopt, "30", "pacat"},
             std::nullopt},
        Case{"TwoThatCannotBeToldApart",
             {kInit,
              {700, "700\t1", "/usr/bin/pacat", "pacat"},
              {800, "800\t1", "/usr/bin/pacat", "pacat"}},
             {std::nullopt, "1", "pacat"},
             std::nullopt},
        Case{"TwoOfDifferentBinaries",
             {kInit,
              {700, "700\t1", "/usr/bin/pacat", "pacat"},
              {800, "800\t1", "/opt/app/recorder", "recorder"}},
             {std::nullopt, "1", "recorder"},
             800},
        Case{"SecurePidFirst",
             {{40, "40", "/usr/bin/pw-cat", "pw-record"},
              {50, "50", "/usr/bin/pw-cat", "pw-record"}},
             {"50", "40", "pw-cat"},
             50},
        // A pulse-protocol client's securePid is the protocol server's.
        Case{"SecurePidOfAnotherBinary",
             {{40, "40", "/usr/bin/pacat", "pacat"},
              {50, "50", "/usr/bin/pipewire", "pipewire-pulse"}},
             {"50", "40", "pacat"},
             40},
        Case{"SecurePidWithoutAClaim",
             {{50, "50", "/usr/bin/pw-cat", "pw-cat"}},
             {"50", std::nullopt, "pw-cat"},
             50},
        Case{"ForgedClaimOfAnotherProcess",
             {kInit,
              {40, "40", "/usr/bin/bash", "bash"},
              {700, "700\t3", "/usr/bin/pacat", "pacat"}},
             {std::nullopt, "40", "pacat"},
             std::nullopt},
        Case{"ClaimOfNoProcess",
             {kInit},
             {std::nullopt, "40", "pacat"},
             std::nullopt},
        Case{"NonNumericClaim",
             {kInit, {40, "40", "/usr/bin/pacat", "pacat"}},
             {std::nullopt, "40abc", "pacat"},
             std::nullopt},
        Case{"NoBinary",
             {kInit, {40, "40", "/usr/bin/pacat", "pacat"}},
             {std::nullopt, "40", std::nullopt},
             std::nullopt},
        Case{"EmptyBinary",
             {kInit, {40, "40", "/usr/bin/pacat", "pacat"}},
             {std::nullopt, "40", ""},
             std::nullopt},
        Case{"ClaimOfAThread",
             {kInit,
              {41, "41", "/usr/bin/pacat", "pacat", 40},
              {40, "40", "/usr/bin/pacat", "pacat"}},
             {std::nullopt, "41", "pacat"},
             std::nullopt},
        Case{"ExecutableReplacedOnDisk",
             {kInit, {40, "40", "/usr/bin/pacat (deleted)", "pacat"}},
             {std::nullopt, "40", "pacat"},
             40},
        // Another user's process: its exe cannot be read, its comm can.
        Case{"CommWhereTheExecutableIsUnreadable",
             {kInit, {40, "40", "", "a-recorder-with"}},
             {std::nullopt, "40", "a-recorder-with-a-long-name"},
             40},
        Case{"CommThatDiffers",
             {kInit, {40, "40", "", "bash"}},
             {std::nullopt, "40", "pacat"},
             std::nullopt},
        // The executable's name decides where it can be read.
        Case{"ExecutableOverComm",
             {kInit, {40, "40", "/usr/bin/pacat", "pacat"}},
             {std::nullopt, "40", "parecord"},
             std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostProcess, WithoutAProcTreeFindsNothing) {
  EXPECT_EQ(hostProcess({std::nullopt, "1", "pacat"}, "/nonexistent/proc"),
            std::nullopt);
}

TEST(ParsePid, TakesOnlyAPositiveDecimalThatFits) {
  EXPECT_EQ(parsePid("40"), 40);
  EXPECT_EQ(parsePid("2147483647"), 2147483647);
  for (const char* text :
       {"", "abc", "-5", "0", "2147483648", "+7", "12x", " 7", "7 "}) {
    EXPECT_EQ(parsePid(text), std::nullopt) << '"' << text << '"';
  }
}

}  // namespace
