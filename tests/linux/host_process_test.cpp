// The process of a client, looked for in a small /proc of the test's own
// and vouched for by a socket table of its own.
#include "platform/linux/identity/host_process.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/skips.h"
#include "tests/support/temp_folder.h"

namespace {

using platform::procfs::ClientClaim;
using platform::procfs::Established;
using platform::procfs::hostProcess;
using platform::procfs::linkFrom;
using platform::procfs::parsePid;
using platform::procfs::ServerLink;
using platform::procfs::Surroundings;
using platform::procfs::UnixSocket;
using platform::procfs::utf8Filter;

// The sockets of the table below: the client ends of the server's
// connections on the watch's listener, and of another server's.
constexpr std::uint64_t kServed = 1000;
constexpr std::uint64_t kElsewhere = 2000;
constexpr std::uint64_t kWatchEnd = 900;
// Accepted by a listener bound at the server's name in another mount
// namespace: a name without the server's file.
constexpr std::uint64_t kNameOnly = 3000;
// Accepted by the server on its file, reached by another name (a bind
// mount, a link): the file under another name.
constexpr std::uint64_t kOtherName = 4000;
// A client socket bound at the server's name and connected to an innocent
// process's own listener: the innocent's accepted end is its peer.
constexpr std::uint64_t kBoundClient = 5000;
constexpr std::uint64_t kInnocentEnd = 5100;
// The kernel's encoding of a tmpfs's device, and of another.
constexpr std::uint64_t kDevice = 0u << 20 | 25;
constexpr platform::procfs::SocketFile kServersFile{kDevice, 500};
constexpr platform::procfs::SocketFile kOtherServersFile{kDevice, 600};
constexpr platform::procfs::SocketFile kFileOfTheSameName{0u << 20 | 61, 500};
// As a claim gives them: the claim only views its texts.
constexpr pid_t kWatch = 77;
constexpr const char* kWatchText = "77";
constexpr pid_t kServer = 60;
constexpr const char* kServerText = "60";

struct FakeProcess {
  pid_t pid;
  std::string nspid;  // the NSpid field, outermost first
  std::string exe;    // the link's target; empty: neither it nor the
                      // descriptors can be read, as for another user's
  std::vector<std::uint64_t> sockets = {};  // the inodes it holds
  pid_t threadGroup = 0;                    // 0: the process itself
  bool descriptorsReadable = true;
};

constexpr const char* kMachineId = "3d1219c7c4c5404aaa1f6d2a48adfda4";
constexpr const char* kHostName = "desk";

struct Case {
  const char* name;
  std::vector<FakeProcess> processes;
  ClientClaim claim;
  std::optional<pid_t> found;
  // Of the server's connections, held by what was found; nothing where the
  // securePid vouched for it.
  std::optional<std::size_t> connections = 1;
  bool socketDiagnostics = true;  // whether the kernel offers them
  // Whether the watch's own client carries a securePid, as on PipeWire.
  bool serverSetsSecurePids = true;
};

// The host's init, which a client in a pid namespace of its own claims to be.
const FakeProcess kInit{1, "1", "/usr/lib/systemd/systemd"};

// The kernel's table of connected sockets: the server's ends carry the
// file and name of the listener that accepted them, the clients' ends
// none, or what they were bound to themselves.
std::vector<UnixSocket> socketTable() {
  const std::string served = "/run/user/1000/pulse/native";
  std::vector<UnixSocket> table = {
      {kWatchEnd + 1, kWatchEnd, kServersFile, served},
      {kWatchEnd, kWatchEnd + 1, std::nullopt},
      {kBoundClient, kInnocentEnd, kFileOfTheSameName, served},
      {kInnocentEnd, kBoundClient, kOtherServersFile, "/run/innocent"},
      // A server's end whose client has closed: no peer is left.
      {kServed + 100, 0, kServersFile, served}};
  for (std::uint64_t end = 1; end <= 9; ++end) {
    table.push_back({kServed + 100 + end, kServed + end, kServersFile, served});
    table.push_back({kServed + end, kServed + 100 + end, std::nullopt});
    table.push_back({kElsewhere + 100 + end, kElsewhere + end,
                     kOtherServersFile, "/tmp/another-server/native"});
    table.push_back({kElsewhere + end, kElsewhere + 100 + end, std::nullopt});
    table.push_back(
        {kNameOnly + 100 + end, kNameOnly + end, kFileOfTheSameName, served});
    table.push_back({kNameOnly + end, kNameOnly + 100 + end, std::nullopt});
    table.push_back({kOtherName + 100 + end, kOtherName + end, kServersFile,
                     "/home/user/.pulse-link"});
    table.push_back({kOtherName + end, kOtherName + 100 + end, std::nullopt});
  }
  return table;
}

// A process's folder in the fake /proc at `root`.
void addProcess(const std::string& root, const FakeProcess& process) {
  const std::string folder = root + "/" + std::to_string(process.pid);
  std::filesystem::create_directory(folder);
  std::ofstream(folder + "/status")
      << "Name:\tsomething\nUmask:\t0022\nState:\tS (sleeping)\n"
      << "Tgid:\t" << (process.threadGroup ? process.threadGroup : process.pid)
      << "\nNgid:\t0\nPid:\t" << process.pid << "\nPPid:\t1\n"
      << "NSpid:\t" << process.nspid << "\nNSpgid:\t" << process.nspid
      << "\nVmPeak:\t   10000 kB\n";
  if (process.exe.empty()) return;
  std::filesystem::create_symlink(process.exe, folder + "/exe");
  if (!process.descriptorsReadable) return;
  const std::string descriptors = folder + "/fd";
  std::filesystem::create_directory(descriptors);
  // What else a process holds: its terminal and a pipe.
  std::filesystem::create_symlink("/dev/pts/0", descriptors + "/0");
  std::filesystem::create_symlink("pipe:[31]", descriptors + "/1");
  int number = 3;
  for (std::uint64_t inode : process.sockets) {
    std::filesystem::create_symlink(
        "socket:[" + std::to_string(inode) + "]",
        descriptors + "/" + std::to_string(number++));
  }
}

class HostProcess : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    for (const FakeProcess& process : GetParam().processes) add(process);
    std::filesystem::create_directory(root_ + "/self");
    std::filesystem::create_directory(root_ + "/sys");
  }

  Surroundings here() const { return {root_, kMachineId, kHostName}; }

  ServerLink link() const {
    return linkFrom(
        GetParam().socketDiagnostics ? std::optional(socketTable())
                                     : std::nullopt,
        {kWatchEnd},
        GetParam().serverSetsSecurePids ? std::optional(kServer) : std::nullopt,
        kWatch);
  }

  void add(const FakeProcess& process) { addProcess(root_, process); }

  // The fake /proc.
  const TempFolder proc_{"velk-audio-proc"};
  const std::string& root_ = proc_.path();
};

TEST_P(HostProcess, IsAConnectedProcessThatRunsTheClientsBinary) {
  std::optional<Established> found =
      hostProcess(GetParam().claim, here(), link());
  ASSERT_EQ(found ? std::optional(found->pid) : std::nullopt, GetParam().found);
  if (found) {
    EXPECT_EQ(found->connections, GetParam().connections);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Claims, HostProcess,
    ::testing::Values(
        Case{"ClaimedPid",
             {kInit, {40, "40", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "40", "pacat"},
             40},
        Case{"EachConnectionCounts",
             {kInit,
              {40,
               "40",
               "/usr/bin/pacat",
               {kElsewhere + 1, kServed + 1, kServed + 2}}},
             {std::nullopt, "40", "pacat"},
             40,
             2},
        // The innocent process that a forger names holds no connection.
        Case{"ClaimOfAProcessWithoutAConnection",
             {kInit, {40, "40", "/usr/bin/sleep"}},
             {std::nullopt, "40", "sleep"},
             std::nullopt},
        Case{"ClaimOfAProcessConnectedToAListenerOfTheServersNameOnly",
             {kInit, {40, "40", "/usr/bin/pacat", {kNameOnly + 1}}},
             {std::nullopt, "40", "pacat"},
             std::nullopt},
        Case{"ClaimOfAProcessConnectedToTheServersFileUnderAnotherName",
             {kInit, {40, "40", "/usr/bin/pacat", {kOtherName + 1}}},
             {std::nullopt, "40", "pacat"},
             40},
        // The innocent holds the end that its own listener accepted from
        // a client socket bound at the server's name.
        Case{"ClaimOfAnInnocentThatABoundClientSocketReached",
             {kInit, {40, "40", "/usr/bin/dbus-daemon", {kInnocentEnd}}},
             {std::nullopt, "40", "dbus-daemon"},
             std::nullopt},
        Case{"ClaimOfTheHolderOfABoundClientSocket",
             {kInit, {40, "40", "/usr/bin/socat", {kBoundClient}}},
             {std::nullopt, "40", "socat"},
             std::nullopt},
        Case{"ClaimOfAProcessConnectedToAnotherServer",
             {kInit, {40, "40", "/usr/bin/pacat", {kElsewhere + 1}}},
             {std::nullopt, "40", "pacat"},
             std::nullopt},
        // Ends of the server's connections, not a client's: the server's.
        Case{"ClaimOfTheServer",
             {kInit,
              {kServer,
               kServerText,
               "/usr/bin/pipewire",
               {kServed + 101, kServed + 102}}},
             {std::nullopt, kServerText, "pipewire"},
             std::nullopt},
        Case{"ClaimOfTheWatch",
             {kInit, {kWatch, kWatchText, "/usr/bin/velk-audio", {kWatchEnd}}},
             {std::nullopt, kWatchText, "velk-audio"},
             std::nullopt},
        Case{"DescriptorsThatCannotBeRead",
             {kInit, {40, "40", "/usr/bin/pacat", {kServed + 1}, 0, false}},
             {std::nullopt, "40", "pacat"},
             std::nullopt},
        Case{"ExecutableThatCannotBeRead",
             {kInit, {40, "40", ""}},
             {std::nullopt, "40", "pacat"},
             std::nullopt},
        Case{"NoSocketDiagnostics",
             {kInit, {40, "40", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "40", "pacat"},
             std::nullopt,
             1,
             false},
        Case{"InnermostNamespacePidWhenTheClaimNamesAnotherBinary",
             {kInit, {700, "700\t1", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "1", "pacat"},
             700},
        Case{"NestedNamespaces",
             {kInit,
              {700, "700\t30\t2", "/usr/bin/pacat", {kServed + 1}},
              {2, "2", "/usr/bin/bash"}},
             {std::nullopt, "2", "pacat"},
             700},
        // The outer pids of a namespaced process say nothing about its claim.
        Case{"OnlyTheInnermostPidCounts",
             {kInit, {700, "700\t30\t2", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "30", "pacat"},
             std::nullopt},
        Case{"TwoThatCannotBeToldApart",
             {kInit,
              {700, "700\t1", "/usr/bin/pacat", {kServed + 1}},
              {800, "800\t1", "/usr/bin/pacat", {kServed + 2}}},
             {std::nullopt, "1", "pacat"},
             std::nullopt},
        // A namespaced pid 1 of a container, or of another test, that runs
        // the same binary on another server is not the client.
        Case{"NamespacedProcessOfAnotherServer",
             {kInit,
              {700, "700\t1", "/usr/bin/pacat", {kServed + 1}},
              {800, "800\t1", "/usr/bin/pacat", {kElsewhere + 1}},
              {900, "900\t1", "/usr/bin/pacat"}},
             {std::nullopt, "1", "pacat"},
             700},
        Case{"NamespacedProcessWithoutAConnection",
             {kInit, {700, "700\t1", "/usr/bin/pacat"}},
             {std::nullopt, "1", "pacat"},
             std::nullopt},
        Case{"TwoOfDifferentBinaries",
             {kInit,
              {700, "700\t1", "/usr/bin/pacat", {kServed + 1}},
              {800, "800\t1", "/opt/app/recorder", {kServed + 2}}},
             {std::nullopt, "1", "recorder"},
             800},
        Case{"SecurePidFirst",
             {{40, "40", "/usr/bin/pw-cat", {kServed + 1}},
              {50, "50", "/usr/bin/pw-cat"}},
             {"50", "40", "pw-cat"},
             50,
             std::nullopt},
        // Every pulse-protocol client's securePid is the server's process.
        Case{"SecurePidOfTheServer",
             {{40, "40", "/usr/bin/pacat", {kServed + 1}},
              {kServer, kServerText, "/usr/bin/pipewire"}},
             {kServerText, "40", "pipewire"},
             std::nullopt},
        Case{"SecurePidOfTheServerThenTheClaim",
             {{40, "40", "/usr/bin/pacat", {kServed + 1}},
              {kServer, kServerText, "/usr/bin/pipewire"}},
             {kServerText, "40", "pacat"},
             40},
        Case{"SecurePidOfAnotherBinary",
             {{40, "40", "/usr/bin/pacat", {kServed + 1}},
              {50, "50", "/usr/bin/pipewire"}},
             {"50", "40", "pacat"},
             40},
        // Where the server sets no securePid of its own, any client may
        // set one: it needs a connection like any claim.
        Case{"SecurePidWhereTheServerSetsNone",
             {kInit, {50, "50", "/usr/bin/sleep"}},
             {"50", std::nullopt, "sleep"},
             std::nullopt,
             1,
             true,
             false},
        Case{"SecurePidWhereTheServerSetsNoneOfAConnectedProcess",
             {kInit, {50, "50", "/usr/bin/pacat", {kServed + 1}}},
             {"50", std::nullopt, "pacat"},
             50,
             1,
             true,
             false},
        Case{"SecurePidWhereTheServerSetsNoneThenTheClaim",
             {kInit,
              {40, "40", "/usr/bin/pacat", {kServed + 1}},
              {50, "50", "/usr/bin/sleep"}},
             {"50", "40", "pacat"},
             40,
             1,
             true,
             false},
        Case{"SecurePidWithoutAClaim",
             {{50, "50", "/usr/bin/pw-cat"}},
             {"50", std::nullopt, "pw-cat"},
             50,
             std::nullopt},
        Case{"SecurePidOfTheWatch",
             {{kWatch, kWatchText, "/usr/bin/velk-audio"}},
             {kWatchText, std::nullopt, "velk-audio"},
             std::nullopt},
        Case{"ClaimOfNoProcess",
             {kInit},
             {std::nullopt, "40", "pacat"},
             std::nullopt},
        Case{"NonNumericClaim",
             {kInit, {40, "40", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "40abc", "pacat"},
             std::nullopt},
        // Without a binary to compare, the connection alone vouches.
        Case{"NoBinary",
             {kInit, {40, "40", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "40", std::nullopt},
             40},
        Case{"EmptyBinary",
             {kInit, {40, "40", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "40", ""},
             40},
        Case{"NoBinaryAndNoConnection",
             {kInit, {40, "40", "/usr/bin/pacat"}},
             {std::nullopt, "40", std::nullopt},
             std::nullopt},
        Case{"ClaimOfAThread",
             {kInit,
              {41, "41", "/usr/bin/pacat", {kServed + 1}, 40},
              {40, "40", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "41", "pacat"},
             std::nullopt},
        Case{"ExecutableReplacedOnDisk",
             {kInit, {40, "40", "/usr/bin/pacat (deleted)", {kServed + 1}}},
             {std::nullopt, "40", "pacat"},
             40},
        // The executable's name decides: a link's name does not count.
        Case{"AReadableExecutableDecides",
             {kInit, {40, "40", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "40", "parecord"},
             std::nullopt},
        // libpulse reports a file name that is not UTF-8 filtered.
        Case{"ExecutableNameThatIsNotUtf8",
             {kInit, {40, "40", "/opt/bad\xff\xfeutf", {kServed + 1}}},
             {std::nullopt, "40", "bad__utf"},
             40},
        Case{"ClaimOfInit",
             {kInit, {700, "700\t3", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "1", "pacat"},
             std::nullopt},
        Case{"ClaimTooLarge",
             {kInit, {40, "40", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "2147483648", "pacat"},
             std::nullopt},
        Case{"ClaimOfText",
             {kInit, {40, "40", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "recorder", "pacat"},
             std::nullopt},
        Case{"ThisMachine",
             {kInit, {40, "40", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "40", "pacat", kMachineId, "elsewhere"},
             40},
        // Its pid means nothing here, even where a process of its binary
        // has that number.
        Case{"AnotherMachine",
             {kInit, {40, "40", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "40", "pacat", "0123456789abcdef0123456789abcdef",
              kHostName},
             std::nullopt},
        Case{"ThisHostWithoutAMachineId",
             {kInit, {40, "40", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "40", "pacat", std::nullopt, kHostName},
             40},
        Case{"AnotherHostWithoutAMachineId",
             {kInit, {40, "40", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "40", "pacat", std::nullopt, "elsewhere"},
             std::nullopt},
        // An empty machine id is none: the host name decides.
        Case{"ThisHostWithAnEmptyMachineId",
             {kInit, {40, "40", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "40", "pacat", "", kHostName},
             40},
        Case{"AnotherHostWithAnEmptyMachineId",
             {kInit, {40, "40", "/usr/bin/pacat", {kServed + 1}}},
             {std::nullopt, "40", "pacat", "", "elsewhere"},
             std::nullopt},
        Case{"AnotherMachineWithASecurePid",
             {{50, "50", "/usr/bin/pw-cat"}},
             {"50", std::nullopt, "pw-cat", "0123456789abcdef0123456789abcdef"},
             std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The holders of two sockets, 7 and 8, as a fake /proc's descriptors show
// them: the machine's other processes say nothing here.
struct Holding {
  const char* name;
  std::vector<FakeProcess> processes;
  std::map<std::uint64_t, std::set<pid_t>> holders;
};

class HoldersOf : public ::testing::TestWithParam<Holding> {};

TEST_P(HoldersOf, AreTheProcessesWhoseDescriptorsShowTheSocket) {
  const TempFolder proc("velk-audio-proc");
  for (const FakeProcess& process : GetParam().processes) {
    addProcess(proc.path(), process);
  }
  // Not a process: /proc's other entries.
  std::filesystem::create_directory(proc.path() + "/self");
  std::filesystem::create_directory(proc.path() + "/sys");
  std::map<std::uint64_t, std::set<pid_t>> holders;
  for (const auto& [socket, pids] : platform::procfs::holdersOf(
           {7, 8}, {proc.path(), kMachineId, kHostName}, kWatch)) {
    holders[socket].insert(pids.begin(), pids.end());
    EXPECT_EQ(pids.size(), holders[socket].size()) << "a holder twice";
  }
  EXPECT_EQ(holders, GetParam().holders);
}

FakeProcess holderOf(pid_t pid, std::vector<std::uint64_t> sockets) {
  return {pid, std::to_string(pid), "/usr/bin/pacat", std::move(sockets)};
}

INSTANTIATE_TEST_SUITE_P(
    FakeProc, HoldersOf,
    ::testing::Values(
        Holding{"HeldByOne", {holderOf(40, {7})}, {{7, {40}}}},
        Holding{"HeldByTwo",
                {holderOf(40, {7}), holderOf(50, {7, 8})},
                {{7, {40, 50}}, {8, {50}}}},
        // The watch itself is left out, and another user's process, whose
        // descriptors cannot be read, is passed over.
        Holding{"NotTheWatch",
                {holderOf(kWatch, {7}), holderOf(40, {7})},
                {{7, {40}}}},
        Holding{"NorUnreadableDescriptors",
                {{50, "50", "/usr/bin/pacat", {7}, 0, false},
                 {60, "60", "", {7}},
                 holderOf(40, {7})},
                {{7, {40}}}},
        Holding{"TwoDescriptorsOfOneProcessAreOneHolder",
                {holderOf(40, {7, 7}), holderOf(50, {8, 8})},
                {{7, {40}}, {8, {50}}}},
        Holding{"OtherSocketsAreNotAskedFor", {holderOf(40, {9, 10})}, {}},
        // Two holders settle a socket; the search goes on for the other.
        Holding{"EachSocketSettledApart",
                {holderOf(40, {7, 8}), holderOf(50, {7}), holderOf(60, {8})},
                {{7, {40, 50}}, {8, {40, 60}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two of them are enough to say that it is shared.
TEST(HoldersOf, AreAtMostTwo) {
  const TempFolder proc("velk-audio-proc");
  for (pid_t pid : {40, 50, 60}) addProcess(proc.path(), holderOf(pid, {7}));
  const auto holders = platform::procfs::holdersOf(
      {7}, {proc.path(), kMachineId, kHostName}, kWatch);
  ASSERT_TRUE(holders.contains(7));
  EXPECT_EQ(holders.at(7).size(), 2u);
}

TEST(HostProcess, WithoutAProcTreeFindsNothing) {
  EXPECT_EQ(hostProcess({std::nullopt, "1", "pacat"},
                        {"/nonexistent/proc", kMachineId, kHostName},
                        linkFrom(socketTable(), {kWatchEnd}, kServer, kWatch)),
            std::nullopt);
}

// The socket table says which connections the server accepted on the
// address that the watch's own connection reached.
TEST(ServerLink, HoldsTheClientEndsOfTheWatchsServer) {
  const ServerLink link =
      linkFrom(socketTable(), {kWatchEnd, 5}, kServer, kWatch);
  ASSERT_TRUE(link.clientEnds);
  std::set<std::uint64_t> expected = {kWatchEnd};
  for (std::uint64_t end = 1; end <= 9; ++end) {
    expected.insert(kServed + end);
    expected.insert(kOtherName + end);
  }
  EXPECT_EQ(
      std::set<std::uint64_t>(link.clientEnds->begin(), link.clientEnds->end()),
      expected);
  EXPECT_EQ(link.serverPid, kServer);
}

TEST(ServerLink, IsEmptyWhereTheWatchIsConnectedToNoSocketOfTheTable) {
  // A server reached over TCP: no unix socket of the watch's is connected.
  const ServerLink link = linkFrom(socketTable(), {5}, kServer, kWatch);
  ASSERT_TRUE(link.clientEnds);
  EXPECT_TRUE(link.clientEnds->empty());
}

// The kernel's own table, of a listener and two connections that this
// test makes itself.
TEST(ServerLink, ComesFromTheKernel) {
  const TempFolder folder("velk-audio-sockets");
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string path = folder.path() + "/native";
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address),
            0);
  ASSERT_EQ(listen(listener, 4), 0);
  auto inodeOf = [](int descriptor) {
    struct stat status;
    EXPECT_EQ(fstat(descriptor, &status), 0);
    return static_cast<std::uint64_t>(status.st_ino);
  };
  std::vector<int> descriptors = {listener};
  std::set<std::uint64_t> clientEnds;
  for (int connection = 0; connection < 2; ++connection) {
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&address),
                      sizeof address),
              0);
    descriptors.push_back(client);
    descriptors.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    clientEnds.insert(inodeOf(client));
  }
  const ServerLink link =
      platform::procfs::currentLink(platform::procfs::thisMachine(), 42);
  for (int descriptor : descriptors) close(descriptor);
  if (!platform::procfs::connectedUnixSockets()) {
    SKIP_REFUSED("the kernel offers no socket diagnostics here");
  }
  ASSERT_TRUE(link.clientEnds);
  // Other sockets of this process may reach other servers, never this one.
  for (std::uint64_t end : clientEnds) {
    EXPECT_TRUE(link.clientEnds->contains(end)) << end;
  }
  EXPECT_EQ(link.serverPid, 42);
  EXPECT_EQ(link.watchPid, getpid());
}

struct Filtered {
  const char* name;
  std::string text;
  std::string filtered;
};

class Utf8Filter : public ::testing::TestWithParam<Filtered> {};

// The same text as libpulse's own filter gives, where it is there to ask.
TEST_P(Utf8Filter, MakesEachBadByteAnUnderscoreAsLibpulseDoes) {
  EXPECT_EQ(utf8Filter(GetParam().text), GetParam().filtered);
  void* library = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return;
  auto filter = reinterpret_cast<char* (*)(const char*)>(
      dlsym(library, "pa_utf8_filter"));
  auto release = reinterpret_cast<void (*)(void*)>(dlsym(library, "pa_xfree"));
  ASSERT_NE(filter, nullptr);
  char* theirs = filter(GetParam().text.c_str());
  EXPECT_EQ(std::string(theirs), GetParam().filtered);
  release(theirs);
  dlclose(library);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Filter,
    ::testing::Values(
        Filtered{"Ascii", "pacat", "pacat"},
        Filtered{"TwoBadBytes", "bad\xff\xfeutf", "bad__utf"},
        Filtered{"TwoAndFourByteCharacters", "a\xc3\xa9\xf0\x9f\x98\x80",
                 "a\xc3\xa9\xf0\x9f\x98\x80"},
        Filtered{"CutSequenceThenAscii", "\xe2\x82x", "__x"},
        Filtered{"CutSequenceAtTheEnd", "ab\xe2\x82", "ab__"},
        Filtered{"LoneContinuations", "\x80\xbf", "__"},
        Filtered{"Overlong", "\xc0\x80\xe0\x80\x80", "_____"},
        Filtered{"Surrogate", "\xed\xa0\x80z", "___z"},
        Filtered{"Noncharacters", "\xef\xbf\xbe\xef\xb7\x90", "______"},
        Filtered{"NoncharacterFdefEndsItsRange", "\xef\xb7\xaf", "___"},
        Filtered{"BeyondUnicode", "\xf4\x90\x80\x80", "____"},
        Filtered{"FiveByteLead", "\xf8\x88\x80\x80\x80", "_____"},
        Filtered{"ShortestTwoByteForm", "\xc2\x80", "\xc2\x80"},
        Filtered{"ShortestThreeByteForm", "\xe0\xa0\x80", "\xe0\xa0\x80"},
        Filtered{"ShortestFourByteForm", "\xf0\x90\x80\x80",
                 "\xf0\x90\x80\x80"},
        Filtered{"LeadF8BeforeWhatWouldBeACharacter", "\xf8\x90\x80\x80",
                 "____"},
        Filtered{"LeadFBBeforeWhatWouldBeACharacter", "\xfb\xbf\xbf\xbd",
                 "____"},
        Filtered{"LeadsFCToFF", "\xfc\xfd\xfe\xff", "____"},
        Filtered{"BadLeadBeforeAGoodCharacter", "\xff\xc3\xa9", "_\xc3\xa9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParsePid, TakesOnlyAPositiveDecimalThatFits) {
  EXPECT_EQ(parsePid("40"), 40);
  EXPECT_EQ(parsePid("2147483647"), 2147483647);
  for (const char* text :
       {"", "abc", "-5", "0", "2147483648", "+7", "12x", " 7", "7 "}) {
    EXPECT_EQ(parsePid(text), std::nullopt) << '"' << text << '"';
  }
}

}  // namespace
