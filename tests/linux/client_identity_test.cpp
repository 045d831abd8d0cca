// The process and the bundle identifier that the watch shows for a client,
// whatever the client says of itself.
#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/pid_namespace.h"
#include "tests/support/program_copy.h"
#include "tests/support/skips.h"
#include "tests/support/sound_server_test.h"
#include "tests/support/system_call_trace.h"
#include "tests/support/watch_child.h"

namespace {

using namespace std::chrono_literals;

// What a check could begin to read /proc with (a folder's links are read
// relative to it once it is open), its timer settings and its lines.
constexpr const char* kCheckCalls =
    "open,openat,readlink,socket,timerfd_settime,write";

// A watch of `server` under strace, writing into `trace` the `calls`, with
// strace's `filters` (which paths, what to inject) too. Only those calls
// stop the watch, so that a reading of every process's descriptors costs
// no more under strace beside a process of many of them.
ChildOptions tracedWatch(const SoundServer& server, const std::string& trace,
                         const std::string& calls = kCheckCalls,
                         std::vector<std::string> filters = {}) {
  ChildOptions options = traced(trace, calls, {"watch"});
  filters.push_back("--seccomp-bpf");
  options.arguments.insert(
      std::ranges::find(options.arguments, std::string(VELK_AUDIO_PATH)),
      filters.begin(), filters.end());
  options.environment = server.clientEnvironment();
  // LeakSanitizer cannot trace a process that strace traces.
  withoutLeakCheck(options);
  return options;
}

// Ends a traced watch once it has made three checks after it wrote
// `listed`, and expects none of them to have read /proc.
void expectQuietChecksAfter(Child& watch, const std::string& trace,
                            const std::string& listed) {
  // A check sets the watch's timer up to three times: nine settings span
  // three checks at least.
  waitForChecksAfterTheLine(trace, listed, 9);
  watch.closeInput();
  watch.wait(3s);
  const std::vector<std::string> calls =
      afterTheLine(tracedCalls(trace), listed);
  EXPECT_GE(countContaining(calls, "timerfd_settime("), 9);
  EXPECT_THAT(calls, ::testing::Not(
                         ::testing::Contains(::testing::HasSubstr("/proc/"))));
}

// parecord's arguments that record the source into nothing.
std::vector<std::string> recordArguments() {
  return {std::string("--device=") + SoundServer::kSource, "--raw",
          "/dev/null"};
}

class ClientIdentity : public SoundServerTest {
 protected:
  ChildOptions clientOptions(std::vector<std::string> arguments) const {
    ChildOptions options;
    options.arguments = std::move(arguments);
    options.environment = server->clientEnvironment();
    return options;
  }
};

// Each namespaced client here knows itself as pid 1.
class NamespacedClients : public ClientIdentity {
 protected:
  void SetUp() override {
    if (!pidNamespacesWork()) SKIP_REFUSED("no pid namespaces here");
    ClientIdentity::SetUp();
  }

  // A test recorder, once its stream runs.
  std::unique_ptr<NamespacedProcess> startNamespacedClient(
      const ProgramCopy& binary, std::vector<std::string> arguments) {
    auto client = std::make_unique<NamespacedProcess>(
        binary.path(), clientOptions(std::move(arguments)));
    EXPECT_EQ(client->launcher().readLine(kWatchLineLimit), "ready\n");
    return client;
  }

  // pacat, which parecord is, under a name of its own.
  // Under names that no other test's process has: tests that run side by
  // side each make namespaced processes that know themselves as pid 1, and
  // only the binary tells them apart. Short enough to be the whole comm too.
  ProgramCopy pacat{"/usr/bin/pacat", "pacat-" + std::to_string(getpid())};
  ProgramCopy recorder{VELK_TEST_RECORDER_PATH,
                       "rec-" + std::to_string(getpid())};
};

TEST_P(NamespacedClients, TwoOfDifferentBinariesAreTwoEntries) {
  auto watch = startWatch(server->clientEnvironment());
  std::vector<std::string> arguments = recordArguments();
  arguments.insert(arguments.begin(), "--record");
  NamespacedProcess first(pacat.path(), clientOptions(arguments));
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{pacat.name(), first.hostPid()}}));
  auto second = startNamespacedClient(
      recorder, {"--application-id=com.example.boxed", SoundServer::kSource});
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{pacat.name(), first.hostPid()},
                       {"com.example.boxed", second->hostPid()}}));
  endWatch(*watch);
}

TEST_P(NamespacedClients, TwoThatCannotBeToldApartAreListedUnderPidZero) {
  // Both are there before the watch looks: the same binary, both pid 1.
  auto first = startNamespacedClient(
      recorder, {"--application-id=com.example.first", SoundServer::kSource});
  auto second = startNamespacedClient(
      recorder, {"--application-id=com.example.second", SoundServer::kSource});
  Child watch(VELK_AUDIO_PATH, clientOptions({"watch"}));
  EXPECT_EQ(watch.readLine(kWatchLineLimit),
            watchLine({{"com.example.first", 0}, {"com.example.second", 0}}));
  endWatch(watch);
}

// Once one of them has gone, nothing makes the other ambiguous: it is
// listed under its pid at the check after, beside the one that went, which
// captured since the last check.
TEST_P(NamespacedClients,
       TheOtherOfTwoThatCannotBeToldApartGetsItsPidOnceOneEnds) {
  auto first = startNamespacedClient(
      recorder, {"--application-id=com.example.first", SoundServer::kSource});
  auto second = startNamespacedClient(
      recorder, {"--application-id=com.example.second", SoundServer::kSource});
  Child watch(VELK_AUDIO_PATH, clientOptions({"watch"}));
  EXPECT_EQ(watch.readLine(kWatchLineLimit),
            watchLine({{"com.example.first", 0}, {"com.example.second", 0}}));
  first.reset();
  EXPECT_EQ(watch.readLine(kWatchLineLimit),
            watchLine({{"com.example.first", 0},
                       {"com.example.second", second->hostPid()}}));
  endWatch(watch);
}

// Two pacats of one binary in pid namespaces of their own, both there
// before the watch looks: their entries would be equal, so they are one.
// (One that came alone was established then, and keeps its pid.)
TEST_P(NamespacedClients, TwoEqualEntriesAreOne) {
  std::vector<std::string> arguments = recordArguments();
  arguments.insert(arguments.begin(), "--record");
  NamespacedProcess first(pacat.path(), clientOptions(arguments));
  NamespacedProcess second(pacat.path(), clientOptions(arguments));
  // Both record before the watch looks.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto recording = [&] {
    const std::string list = server->pactl("list short source-outputs");
    return std::count(list.begin(), list.end(), '\n');
  };
  while (recording() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(recording(), 2) << "the two recorders did not both record";
  Child watch(VELK_AUDIO_PATH, clientOptions({"watch"}));
  EXPECT_EQ(watch.readLine(kWatchLineLimit), watchLine({{pacat.name(), 0}}));
  endWatch(watch);
}

// PipeWire's own clients carry the pid that the kernel gave the server,
// which tells two namespaced recorders of one binary apart.
// Native PipeWire clients, which only PipeWire has.
class NativeClients : public ClientIdentity {};
class NativeNamespacedClients : public NamespacedClients {};

TEST_P(NativeNamespacedClients, RecordersAreToldApartByTheSecurePid) {
  const ProgramCopy pwCat("/usr/bin/pw-cat",
                          "pwrec-" + std::to_string(getpid()));
  const std::vector<std::string> arguments = {
      "--record", "--target", SoundServer::kSource, "/dev/null"};
  auto watch = startWatch(server->clientEnvironment());
  NamespacedProcess first(pwCat.path(), clientOptions(arguments));
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{pwCat.name(), first.hostPid()}}));
  NamespacedProcess second(pwCat.path(), clientOptions(arguments));
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{pwCat.name(), first.hostPid()},
                       {pwCat.name(), second.hostPid()}}));
  endWatch(*watch);
}

// A sandboxed watch, which cannot see the host's processes.
TEST_P(NamespacedClients, AWatchInAPidNamespaceListsAHostRecorderUnderZero) {
  NamespacedProcess watch(VELK_AUDIO_PATH, clientOptions({"watch"}));
  EXPECT_EQ(watch.launcher().readLine(kWatchLineLimit), watchLine({}));
  auto recorder = startParecord();
  EXPECT_EQ(watch.launcher().readLine(kWatchLineLimit),
            watchLine({{"pacat", 0}}));
  endWatch(watch.launcher());
}

// The claims that a client makes just after a check, each a pid ("$OWN"
// for its own), the last one its own: whichever of them the interval's
// reading of /proc took, the next check looks again.
struct ClaimChange {
  const char* name;
  std::vector<std::string> claims;
};

const ClaimChange kClaimChanges[] = {
    {"Once", {"$OWN"}},
    {"TwiceWithinACheck", {"2", "$OWN"}},
};

class ChangedClaim
    : public SoundServerTestWith<std::tuple<ServerKind, ClaimChange>> {
 protected:
  // Makes the case's claims, each once the server has the one before. The
  // watch asks for a client when it hears of a change, and the server
  // answers with what it has then: the pause lets the watch's answer for a
  // claim come before the next claim, as a client that changes its claim
  // twice in a second does, rather than answer both at once.
  void changeClaims(Child& claimant) const {
    bool first = true;
    for (const std::string& claim : std::get<1>(GetParam()).claims) {
      if (!first) std::this_thread::sleep_for(300ms);
      first = false;
      claimant.write(
          "property application.process.id=" +
          (claim == "$OWN" ? std::to_string(claimant.pid()) : claim) + "\n");
      EXPECT_EQ(claimant.readLine(kWatchLineLimit), "updated\n");
    }
  }

  // The line that lists the claimant under its pid.
  std::string expectTheClaimantListedUnderItsPid(Child& watch);

  std::vector<std::unique_ptr<Child>> clients;
};

// The lines of `watch`, which has written its first: a claimant of pid 1
// comes, then an honest recorder, and then the claimant makes the case's
// claims. The claims follow a check's line, and the watch serves its
// connection between checks from its second check on.
std::string ChangedClaim::expectTheClaimantListedUnderItsPid(Child& watch) {
  auto claimant = startClient({"--application-id=com.example.claimant",
                               "--property=application.process.id=1",
                               SoundServer::kSource});
  EXPECT_EQ(watch.readLine(kWatchLineLimit),
            watchLine({{"com.example.claimant", 0}}));
  auto honest = startClient(
      {"--application-id=com.example.honest", SoundServer::kSource});
  EXPECT_EQ(watch.readLine(kWatchLineLimit),
            watchLine({{"com.example.claimant", 0},
                       {"com.example.honest", honest->pid()}}));
  changeClaims(*claimant);
  const std::string listed =
      watchLine({{"com.example.claimant", claimant->pid()},
                 {"com.example.honest", honest->pid()}});
  EXPECT_EQ(watch.readLine(kWatchLineLimit), listed);
  clients.push_back(std::move(claimant));
  clients.push_back(std::move(honest));
  return listed;
}

TEST_P(ChangedClaim, IsLookedAtAgainAtTheNextCheck) {
  auto watch = startWatch(server->clientEnvironment());
  expectTheClaimantListedUnderItsPid(*watch);
  endWatch(*watch);
}

// Once the claims are read, checks where nothing changes read nothing of
// /proc again.
TEST_P(ChangedClaim, ProcIsNotReadWhileNothingChangesAfterwards) {
  if (!straceInstalled()) SKIP_MISSING("strace is not installed");
  const std::string trace =
      server->clientEnvironment().at("XDG_RUNTIME_DIR") + "/watch.trace";
  Child watch("/usr/bin/strace", tracedWatch(*server, trace));
  EXPECT_EQ(watch.readLine(kWatchLineLimit), watchLine({}));
  const std::string listed = expectTheClaimantListedUnderItsPid(watch);
  expectQuietChecksAfter(watch, trace, listed);
}

INSTANTIATE_TEST_SUITE_P(Servers, ChangedClaim,
                         ::testing::Combine(everyServer(),
                                            ::testing::ValuesIn(kClaimChanges)),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).name) +
                                  "_" + serverName(std::get<0>(info.param));
                         });

TEST_P(ClientIdentity, ProcIsNotReadWhileNothingChanges) {
  if (!straceInstalled()) SKIP_MISSING("strace is not installed");
  auto recorder =
      startClient({"--application-id=com.example.rec", SoundServer::kSource});
  const std::string trace =
      server->clientEnvironment().at("XDG_RUNTIME_DIR") + "/watch.trace";
  Child watch("/usr/bin/strace", tracedWatch(*server, trace));
  // Under strace a first check may come before the recorder is known; the
  // checks that count come after the line that lists it.
  const std::string listed = watchLine({{"com.example.rec", recorder->pid()}});
  ASSERT_TRUE(readUntilLine(watch, listed, 10s))
      << "the watch never listed the recorder";
  expectQuietChecksAfter(watch, trace, listed);
}

// A client that came and went between two checks, never looked up, costs
// the check after it nothing: neither /proc nor the socket table is read.
TEST_P(ClientIdentity, ShortClientsBetweenChecksReadNothing) {
  if (!straceInstalled()) SKIP_MISSING("strace is not installed");
  auto recorder =
      startClient({"--application-id=com.example.rec", SoundServer::kSource});
  const std::string trace =
      server->clientEnvironment().at("XDG_RUNTIME_DIR") + "/watch.trace";
  Child watch("/usr/bin/strace", tracedWatch(*server, trace));
  const std::string listed = watchLine({{"com.example.rec", recorder->pid()}});
  ASSERT_TRUE(readUntilLine(watch, listed, 10s))
      << "the watch never listed the recorder";
  // Just after a check, far from the next one: one that goes at once, and
  // one whose answer the watch has had while it was there.
  waitForChecksAfterTheLine(trace, listed, 3);
  server->pactl("info");
  auto lingering = startProgram("/usr/bin/pactl", {"subscribe"});
  std::this_thread::sleep_for(100ms);
  kill(lingering->pid(), SIGTERM);
  lingering->wait(3s);
  expectQuietChecksAfter(watch, trace, listed);
  EXPECT_EQ(countContaining(afterTheLine(tracedCalls(trace), listed),
                            "socket(AF_NETLINK"),
            0);
}

// A check that takes the watch longer than a server may stay silent (here
// the reading of every process's descriptors that vouching for a client
// anew makes, held up at one process's folder) is no silence of the
// server: it answered when asked, and stays there at the checks after.
TEST_P(ClientIdentity, ASlowReadingOfProcLeavesTheServerThere) {
  if (!straceInstalled()) SKIP_MISSING("strace is not installed");
  ChildOptions idle;
  idle.arguments = {"600"};
  Child holder("/bin/sleep", idle);
  // Longer than the 3 s that a silent server is answered for.
  constexpr auto kHeldUp = 4s;
  Child watch(
      "/usr/bin/strace",
      tracedWatch(
          *server,
          server->clientEnvironment().at("XDG_RUNTIME_DIR") + "/watch.trace",
          "openat",
          {"-P", "/proc/" + std::to_string(holder.pid()) + "/fd", "-e",
           "inject=openat:delay_exit=" +
               std::to_string(std::chrono::microseconds(kHeldUp).count())}));
  EXPECT_EQ(watch.readLine(kWatchLineLimit), watchLine({}));
  // A claim of pid 1 is vouched for by nobody, so nothing is read of every
  // process; the claimant's own pid then is, once its line is out and the
  // server has nothing more to say.
  auto claimant = startClient({"--application-id=com.example.claimant",
                               "--property=application.process.id=1",
                               SoundServer::kSource});
  EXPECT_EQ(watch.readLine(kWatchLineLimit),
            watchLine({{"com.example.claimant", 0}}));
  claimant->write("property application.process.id=" +
                  std::to_string(claimant->pid()) + "\n");
  EXPECT_EQ(claimant->readLine(kWatchLineLimit), "updated\n");
  EXPECT_EQ(watch.readLine(kWatchLineLimit + kHeldUp),
            watchLine({{"com.example.claimant", claimant->pid()}}));
  auto then = startClient({"--application-id=com.example.then",
                           "--property=application.process.id=1",
                           SoundServer::kSource});
  EXPECT_EQ(watch.readLine(kWatchLineLimit),
            watchLine({{"com.example.claimant", claimant->pid()},
                       {"com.example.then", 0}}));
  endWatch(watch);
}

// A claim that changes keeps the connection that the client came with, so
// no change reads the kernel's socket table again: a client that changed
// its claim at every check would otherwise have each check dump every
// socket of the machine.
TEST_P(ClientIdentity, AClaimThatKeepsChangingReadsTheSocketTableOnce) {
  if (!straceInstalled()) SKIP_MISSING("strace is not installed");
  const std::string trace =
      server->clientEnvironment().at("XDG_RUNTIME_DIR") + "/watch.trace";
  Child watch("/usr/bin/strace", tracedWatch(*server, trace, "socket,write"));
  EXPECT_EQ(watch.readLine(kWatchLineLimit), watchLine({}));
  auto claimant = startClient({"--application-id=com.example.claimant",
                               "--property=application.process.id=1",
                               SoundServer::kSource});
  EXPECT_EQ(watch.readLine(kWatchLineLimit),
            watchLine({{"com.example.claimant", 0}}));
  // Each change is seen by a check of its own: the line that follows it.
  for (int change = 0; change < 6; ++change) {
    const bool own = change % 2 == 0;
    claimant->write("property application.process.id=" +
                    (own ? std::to_string(claimant->pid()) : "1") + "\n");
    EXPECT_EQ(claimant->readLine(kWatchLineLimit), "updated\n");
    EXPECT_EQ(watch.readLine(kWatchLineLimit),
              watchLine({{"com.example.claimant", own ? claimant->pid() : 0}}));
  }
  watch.closeInput();
  watch.wait(3s);
  // The one reading is that of the check after the claimant came.
  EXPECT_EQ(countContaining(afterTheFirstLine(tracedCalls(trace)),
                            "socket(AF_NETLINK"),
            1);
}

// The pidfds that process `holder` holds of process `pid`, as the kernel
// shows them in each one's fdinfo.
std::size_t pidfdsOf(pid_t holder, pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(holder);
  std::size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(folder + "/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) !=
        "anon_inode:[pidfd]") {
      continue;
    }
    std::ifstream info(folder + "/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      count += line == "Pid:\t" + std::to_string(pid);
    }
  }
  return count;
}

// A process is followed for as long as a client of it is there: one that
// ends its connection and goes on running would otherwise keep a pidfd of
// the watch's for as long as it runs, and a hundred such would use up the
// watch's bound of them.
TEST_P(ClientIdentity, AProcessThatDisconnectsAndRunsOnIsNoLongerFollowed) {
  Child watch(VELK_AUDIO_PATH, clientOptions({"watch"}));
  EXPECT_EQ(watch.readLine(kWatchLineLimit), watchLine({}));
  auto recorder =
      startClient({"--application-id=com.example.rec", SoundServer::kSource});
  EXPECT_EQ(watch.readLine(kWatchLineLimit),
            watchLine({{"com.example.rec", recorder->pid()}}));
  EXPECT_EQ(pidfdsOf(watch.pid(), recorder->pid()), 1u);
  recorder->write("disconnect\n");
  EXPECT_EQ(recorder->readLine(kWatchLineLimit), "disconnected\n");
  EXPECT_EQ(watch.readLine(kWatchLineLimit), watchLine({}));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pidfdsOf(watch.pid(), recorder->pid()) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pidfdsOf(watch.pid(), recorder->pid()), 0u);
  EXPECT_EQ(kill(recorder->pid(), 0), 0) << "the recorder ended";
  endWatch(watch);
}

// A recorder that names no binary is vouched for by its connection alone.
// Found at the watch's first reading, it is matched knowing the server's
// own process: on PipeWire every pulse client's secure pid is
// pipewire-pulse's, which must not pass for the recorder's.
TEST_P(ClientIdentity, ARecorderOfNoBinaryThereBeforeTheWatchIsUnderItsPid) {
  ChildOptions recording = clientOptions(recordArguments());
  recording.environment["PULSE_PROP"] = "application.process.binary=''";
  Child recorder("/usr/bin/parecord", recording);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server->pactl("list short source-outputs").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(server->pactl("list short source-outputs"), "")
      << "parecord never recorded";
  Child watch(VELK_AUDIO_PATH, clientOptions({"watch"}));
  EXPECT_EQ(watch.readLine(kWatchLineLimit),
            watchLine({{"parecord", recorder.pid()}}));
  endWatch(watch);
}

// A watch of another user can read neither a root recorder's executable
// nor its descriptors, so nothing vouches for its claim: it is listed, but
// under pid 0.
TEST_P(ClientIdentity, ARecorderWhoseDescriptorsCannotBeReadIsUnderZero) {
  if (geteuid() != 0) {
    SKIP_REFUSED("needs root, to run the watch as a user of its own");
  }
  const std::map<std::string, std::string> environment =
      server->clientEnvironment();
  const std::filesystem::path runtime = environment.at("XDG_RUNTIME_DIR");
  using std::filesystem::perms;
  for (const auto& folder :
       {runtime.parent_path(), runtime, runtime / "pulse"}) {
    std::filesystem::permissions(folder, perms::others_exec,
                                 std::filesystem::perm_options::add);
  }
  if (environment.contains("XDG_CONFIG_HOME")) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             environment.at("XDG_CONFIG_HOME"))) {
      std::filesystem::permissions(entry.path(),
                                   perms::others_read | perms::others_exec,
                                   std::filesystem::perm_options::add);
    }
  }
  ProgramCopy program(VELK_AUDIO_PATH);
  ChildOptions options;
  options.arguments = {"watch"};
  options.environment = environment;
  options.environment["HOME"] = "/nonexistent";
  options.environment["XDG_RUNTIME_DIR"] = "/nonexistent";
  options.userId = unusedUserId();
  withoutLeakCheck(options);
  Child watch(program.path(), options);
  ASSERT_EQ(watch.readLine(kWatchLineLimit), watchLine({}));
  auto recorder = startParecord();
  EXPECT_EQ(watch.readLine(kWatchLineLimit), watchLine({{"pacat", 0}}));
  endWatch(watch);
}

// PipeWire passes a native client's binary name on as it is, which
// libpulse's text reading refuses when it is not UTF-8.
TEST_P(NativeClients, ARecorderWhoseNameIsNotUtf8IsListed) {
  ProgramCopy pwCat("/usr/bin/pw-cat", "bad\xff\xfeutf");
  auto watch = startWatch(server->clientEnvironment());
  auto recorder =
      startProgram(pwCat.path(),
                   {"--record", "--target", SoundServer::kSource, "/dev/null"});
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"bad__utf", recorder->pid()}}));
  endWatch(*watch);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientIdentity, everyServer(),
                         serverParamName);
INSTANTIATE_TEST_SUITE_P(Servers, NamespacedClients, everyServer(),
                         serverParamName);
INSTANTIATE_TEST_SUITE_P(Servers, NativeClients,
                         ::testing::Values(ServerKind::kPipeWire),
                         serverParamName);
INSTANTIATE_TEST_SUITE_P(Servers, NativeNamespacedClients,
                         ::testing::Values(ServerKind::kPipeWire),
                         serverParamName);

}  // namespace
