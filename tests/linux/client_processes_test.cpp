// The count rule: a process vouches for no more of the clients that could
// name it than it holds connections to the server, alone, in one reading.
#include "platform/linux/identity/client_processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/pulse/pulse_mirror.h"
#include "tests/support/temp_folder.h"

namespace {

using platform::pulse::ClientInfo;
using platform::pulse::ClientProcesses;
using platform::pulse::countRule;
using platform::pulse::Held;
using platform::pulse::Naming;

constexpr const char* kOtherMachine = "0123456789abcdef0123456789abcdef";

struct Case {
  const char* name;
  std::vector<Naming> live;
  std::map<pid_t, Held> held;  // in the one reading
  std::map<std::uint32_t, pid_t> standing;
  bool secureIsSet = false;
};

class CountRule : public ::testing::TestWithParam<Case> {};

TEST_P(CountRule, VouchesForNoMoreClientsThanConnections) {
  const Case& row = GetParam();
  EXPECT_EQ(countRule(row.live, row.held, row.secureIsSet), row.standing);
}

// A claim's text of `pid`, which lives as long as the tests: a claim only
// views its texts.
std::string_view claimText(pid_t pid) {
  static std::map<pid_t, std::string> texts;
  return texts.try_emplace(pid, std::to_string(pid)).first->second;
}

// A client that claims `pid` and whose lookup found it; a process as one
// reading shows it.
Naming found(std::uint32_t client, pid_t pid) {
  return {client, {std::nullopt, claimText(pid)}, pid};
}
Held holding(std::set<std::uint64_t> ends, std::string executable = "pacat",
             std::optional<pid_t> innermost = std::nullopt) {
  return {std::move(ends), innermost, std::move(executable)};
}

INSTANTIATE_TEST_SUITE_P(
    Readings, CountRule,
    ::testing::Values(
        Case{"OneClientOneConnection",
             {found(1, 40)},
             {{40, holding({7})}},
             {{1, 40}}},
        // Which of them is its own is open, so none is established.
        Case{"MoreClientsThanConnections",
             {found(1, 40), found(2, 40)},
             {{40, holding({7})}},
             {}},
        Case{"AsManyClientsAsConnections",
             {found(1, 40), found(2, 40)},
             {{40, holding({7, 8})}},
             {{1, 40}, {2, 40}}},
        // A process that holds no connection any more vouches for none.
        Case{"NoConnectionLeft", {found(1, 40)}, {{40, holding({})}}, {}},
        Case{"NoReadingOfTheProcess", {found(1, 40)}, {}, {}},
        // The securePid that PipeWire set is the kernel's word: no count
        // applies to it, and it takes no connection from another client.
        Case{"ASecurePidIsNotCounted",
             {{1, {"40", "40"}, 40, true}, found(2, 40)},
             {{40, holding({7})}},
             {{1, 40}, {2, 40}},
             true},
        // Elsewhere it is a claim like the claimed pid.
        Case{"ASecurePidThatTheServerDidNotSetIsAClaim",
             {{1, {"40", "2"}}, found(2, 40)},
             {{40, holding({7})}},
             {}},
        Case{"ProcessesAreCountedApart",
             {found(1, 40), found(2, 40), found(3, 50)},
             {{40, holding({7})}, {50, holding({8})}},
             {{3, 50}}},
        // A player's own client, not looked up yet, claims it: the
        // attacker that found it is not its only claimant.
        Case{"AClaimantNotLookedUpYet",
             {found(1, 40), {2, {std::nullopt, "40", "pacat"}}},
             {{40, holding({7})}},
             {}},
        // Its lookup stopped short of one process: two sandboxed players
        // are pid 2 in their namespaces, and a host recorder names one.
        Case{"AClaimantThatFoundSeveralProcesses",
             {found(1, 40),
              {2, {std::nullopt, "2", "pacat"}},
              {3, {std::nullopt, "2", "pacat"}}},
             {{40, holding({7}, "pacat", 2)}, {41, holding({8}, "pacat", 2)}},
             {}},
        // Of another machine, it is never looked up, but its pid names the
        // process here all the same.
        Case{"AClaimantOfAnotherMachine",
             {found(1, 40),
              {2, {std::nullopt, "40", "pacat", kOtherMachine, "elsewhere"}}},
             {{40, holding({7})}},
             {}},
        // What could not name the process costs it nothing: another pid,
        // another binary, no pid.
        Case{"ClaimsThatCouldNotNameIt",
             {found(1, 40),
              {2, {std::nullopt, "50"}},
              {3, {std::nullopt, "40", "sleep"}},
              {4, {std::nullopt, "recorder"}},
              {5, {"40", std::nullopt}}},
             {{40, holding({7})}, {50, holding({8})}},
             {{1, 40}},
             true},
        // One connection held by two processes vouches for neither, and
        // each vouches with what it holds alone.
        Case{"ASharedConnection",
             {found(1, 40), found(2, 50)},
             {{40, holding({7})}, {50, holding({7})}},
             {}},
        Case{"ASharedConnectionBesideOwnOnes",
             {found(1, 40), found(2, 40), found(3, 50)},
             {{40, holding({7, 8})}, {50, holding({7, 9})}},
             {{3, 50}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A listener of the test's own, which the test reaches as the watch
// reaches its server, and processes that hold connections to it: the
// kernel's socket table and /proc are the real ones, and say only what the
// test made.
class PrivateServer {
 public:
  PrivateServer() : folder_("velk-count") {
    address_.sun_family = AF_UNIX;
    const std::string path = folder_.path() + "/server";
    std::strncpy(address_.sun_path, path.c_str(), sizeof address_.sun_path - 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener_, address(), sizeof address_) != 0 ||
        listen(listener_, 128) != 0) {
      throw std::runtime_error("cannot listen");
    }
    own_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(own_, address(), sizeof address_) != 0) {
      throw std::runtime_error("cannot connect");
    }
    accepted();
  }
  ~PrivateServer() {
    for (const Holder& holder : holders_) kill(holder.pid, SIGKILL);
    // The copies are the holders' children, not the test's.
    for (const Holder& holder : holders_) waitpid(holder.pid, nullptr, 0);
    for (const Holder& holder : holders_) {
      for (int end : holder.ends) close(end);
    }
    for (int end : ownEnds_) close(end);
    close(own_);
    close(listener_);
  }

  // A process that holds `count` connections, and nothing else, as
  // descriptors 3 on. With `copy`, a child of it that holds copies of the
  // first `shared` of them too, and whose pid `copy` gets.
  pid_t holder(int count, pid_t* copy = nullptr, int shared = 0) {
    int told[2];
    if (pipe2(told, O_CLOEXEC) != 0) throw std::runtime_error("cannot pipe");
    const pid_t pid = fork();
    if (pid == 0) {
      // The pipe goes past the connections' numbers; nothing else is kept.
      const int tell = fcntl(told[1], F_DUPFD, 3 + count);
      close_range(3, static_cast<unsigned>(tell) - 1, 0);
      close_range(static_cast<unsigned>(tell) + 1, ~0u, 0);
      for (int i = 0; i < count; ++i) {
        const int connection = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(connection, address(), sizeof address_) != 0) _exit(2);
      }
      pid_t child = 0;
      if (copy != nullptr && (child = fork()) == 0) {
        close_range(3 + static_cast<unsigned>(shared), ~0u, 0);
        for (;;) pause();
      }
      if (write(tell, &child, sizeof child) != sizeof child) _exit(2);
      close(tell);
      for (;;) pause();
    }
    close(told[1]);
    if (pid < 0) throw std::runtime_error("cannot fork");
    Holder& holder = holders_.emplace_back(Holder{pid, {}});
    for (int i = 0; i < count; ++i)
      holder.ends.push_back(accept(listener_, nullptr, nullptr));
    pid_t child = 0;
    const bool toldOfIt = read(told[0], &child, sizeof child) == sizeof child;
    close(told[0]);
    if (!toldOfIt) throw std::runtime_error("the holder did not start");
    if (copy != nullptr) {
      holders_.push_back(Holder{child, {}});
      *copy = child;
    }
    return pid;
  }

  // The server closes one of the process's connections.
  void closeOneOf(pid_t pid) {
    for (Holder& holder : holders_) {
      if (holder.pid == pid && !holder.ends.empty()) {
        close(holder.ends.back());
        holder.ends.pop_back();
      }
    }
  }

  // Killed, and left a zombie until the test ends.
  void end(pid_t pid) {
    kill(pid, SIGKILL);
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }

 private:
  struct Holder {
    pid_t pid;
    std::vector<int> ends;
  };
  const sockaddr* address() const {
    return reinterpret_cast<const sockaddr*>(&address_);
  }
  void accepted() { ownEnds_.push_back(accept(listener_, nullptr, nullptr)); }

  TempFolder folder_;
  sockaddr_un address_{};
  int listener_ = -1;
  int own_ = -1;
  std::vector<int> ownEnds_;
  std::vector<Holder> holders_;
};

// A /proc of the test's own: the test's process as "self", the real folder
// of each process that the test shows, and made-up processes that hold
// what the test says. So the search of every process's descriptors sees
// what the test made, and nothing else of the machine.
class ProcView {
 public:
  ProcView() : folder_("velk-count-proc") {
    std::filesystem::create_directory_symlink("/proc/self", path("self"));
  }
  platform::procfs::Surroundings here() const {
    platform::procfs::Surroundings here = platform::procfs::thisMachine();
    here.procRoot = folder_.path();
    return here;
  }
  void show(pid_t pid) {
    std::filesystem::create_directory_symlink("/proc/" + std::to_string(pid),
                                              path(std::to_string(pid)));
  }
  // A process that holds copies of descriptor 3 of the process `of`, which
  // it reads from the real /proc, and nothing else.
  void madeUpCopy(pid_t pid, pid_t of) {
    const std::string descriptors = path(std::to_string(pid)) + "/fd";
    std::filesystem::create_directories(descriptors);
    std::filesystem::create_symlink(
        std::filesystem::read_symlink("/proc/" + std::to_string(of) + "/fd/3"),
        descriptors + "/7");
  }

 private:
  std::string path(const std::string& name) const {
    return folder_.path() + "/" + name;
  }
  TempFolder folder_;
};

ClientProcesses::Claim claimOf(pid_t pid) {
  return {std::nullopt, std::to_string(pid)};
}

// The count over time: what a check shows, as clients come and go and
// processes end between checks.
class ClientProcessesOverTime : public ::testing::Test {
 protected:
  // The pids that a check shows, by client.
  std::map<std::uint32_t, std::optional<pid_t>> check() {
    processes.checking(clients);
    std::map<std::uint32_t, std::optional<pid_t>> pids;
    for (const auto& [index, client] : clients) pids[index] = client.pid;
    return pids;
  }
  void claimed(std::uint32_t index, ClientProcesses::Claim claim) {
    clients[index];
    processes.claimed(index, std::move(claim));
  }
  // A process of the server's, shown in the test's /proc.
  pid_t holder(int count, pid_t* copy = nullptr, int shared = 0) {
    const pid_t pid = server.holder(count, copy, shared);
    proc.show(pid);
    if (copy != nullptr) proc.show(*copy);
    return pid;
  }

  PrivateServer server;
  ProcView proc;
  ClientProcesses processes{proc.here()};
  std::map<std::uint32_t, ClientInfo> clients;
};

// A player of two connections, whose own clients are two, and a third
// client that names it: none is the player's. In one interval the player
// drops one connection and the third client goes: it keeps the verdict of
// the last reading, not one of that reading's counts and who is left.
TEST_F(ClientProcessesOverTime, AClientThatGoesKeepsItsLastFreshVerdict) {
  const pid_t player = holder(2);
  holder(1);  // the third client's own process
  claimed(1, claimOf(player));
  claimed(2, claimOf(player));
  claimed(3, claimOf(player));
  EXPECT_EQ(check(),
            (std::map<std::uint32_t, std::optional<pid_t>>{
                {1, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}}));
  processes.went(2);
  server.closeOneOf(player);
  processes.went(3);
  EXPECT_EQ(check(), (std::map<std::uint32_t, std::optional<pid_t>>{
                         {1, player}, {2, std::nullopt}, {3, std::nullopt}}));
}

// The check that learns of the exit shows the pid no more, and neither
// does a quiet one beyond the pidfds, which compares the start times of
// the pids that it shows.
TEST_F(ClientProcessesOverTime, AProcessThatExitsVouchesForNothingFromThen) {
  const pid_t recorder = holder(1);
  claimed(1, claimOf(recorder));
  EXPECT_EQ(check()[1], recorder);
  server.end(recorder);
  claimed(2, claimOf(1));
  EXPECT_EQ(check()[1], std::nullopt);
}

// A recorder whose claimed pid flips between checks, as one that sets it a
// few hundred times a second does, is looked up at once only as it first
// records; then at a check whose claim is not the one that it was looked up
// with, and at no other: the flips and its streams' news read nothing.
TEST_F(ClientProcessesOverTime,
       AClaimThatFlipsIsLookedUpAtAChecksNewClaimAlone) {
  const pid_t recorder = holder(1);
  // A pid that no process can have.
  const ClientProcesses::Claim nobody{std::nullopt, "2147483647"};
  claimed(1, claimOf(recorder));
  processes.recording(1);
  EXPECT_EQ(processes.lookUps(), 1u);
  EXPECT_EQ(check()[1], recorder);
  auto flip = [&](const ClientProcesses::Claim& last) {
    for (int change = 0; change < 50; ++change) {
      claimed(1, change % 2 == 0 ? nobody : claimOf(recorder));
      processes.recording(1);
    }
    claimed(1, last);
  };
  flip(claimOf(recorder));
  EXPECT_EQ(check()[1], recorder);
  EXPECT_EQ(processes.lookUps(), 1u);
  flip(nobody);
  EXPECT_EQ(check()[1], std::nullopt);
  EXPECT_EQ(processes.lookUps(), 2u);
  flip(claimOf(recorder));
  EXPECT_EQ(check()[1], recorder);
  EXPECT_EQ(processes.lookUps(), 3u);
}

TEST_F(ClientProcessesOverTime, BeyondThePidfdsAQuietCheckComparesStartTimes) {
  constexpr std::uint32_t kFollowed = platform::procfs::ProcessExits::kBound;
  std::vector<pid_t> recorders;
  for (std::uint32_t index = 0; index <= kFollowed; ++index) {
    recorders.push_back(holder(1));
    claimed(index, claimOf(recorders.back()));
  }
  ASSERT_EQ(check()[kFollowed], recorders.back());
  server.end(recorders.back());
  EXPECT_EQ(check()[kFollowed], std::nullopt);
}

// A connection that another process holds too vouches for neither, as the
// descriptors of every process show it: a child that kept copies, or a
// made-up process of the test's /proc.
struct Sharing {
  const char* name;
  int connections;  // of the claimed process
  int copied;       // of those, held by its child too
  bool madeUp;      // the copy held by a made-up process instead
  std::uint32_t claimants;
  bool stands;
};

class SharedConnection : public ClientProcessesOverTime,
                         public ::testing::WithParamInterface<Sharing> {};

TEST_P(SharedConnection, VouchesForNeitherHolder) {
  const Sharing& row = GetParam();
  pid_t copy = 0;
  const pid_t player = row.copied > 0 && !row.madeUp
                           ? holder(row.connections, &copy, row.copied)
                           : holder(row.connections);
  if (row.madeUp) proc.madeUpCopy(4194400, player);  // past any pid_max
  for (std::uint32_t index = 1; index <= row.claimants; ++index) {
    claimed(index, claimOf(player));
  }
  const std::optional<pid_t> expected =
      row.stands ? std::optional(player) : std::nullopt;
  for (const auto& [index, pid] : check()) EXPECT_EQ(pid, expected) << index;
}

INSTANTIATE_TEST_SUITE_P(
    Holders, SharedConnection,
    ::testing::Values(Sharing{"HeldAlone", 1, 0, false, 1, true},
                      Sharing{"KeptByAChild", 1, 1, false, 1, false},
                      Sharing{"HeldByAnotherProcess", 1, 1, true, 1, false},
                      // What it holds alone still vouches, for as many.
                      Sharing{"OneOfTwoKeptByAChild", 2, 1, false, 1, true},
                      Sharing{"OneOfTwoKeptForTwoClients", 2, 1, false, 2,
                              false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
