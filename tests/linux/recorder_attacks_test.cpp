// Recorders that lie about who they are, or capture only now and then, each
// beside an honest recorder. Whatever a client says of itself, the watch
// lists every process that captured since its last check, under a pid only
// where the process holds a connection to the server, and keeps the honest
// recorder listed under its own pid.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/linux/identity/host_process.h"
#include "platform/linux/identity/process_exits.h"
#include "tests/support/pid_namespace.h"
#include "tests/support/program_copy.h"
#include "tests/support/skips.h"
#include "tests/support/sound_server_test.h"
#include "tests/support/temp_folder.h"
#include "tests/support/watch_child.h"

namespace {

using namespace std::chrono_literals;

// What the test starts before the attacker, for the attacker's claim to
// name ("$BYSTANDER" is its pid).
enum class Bystander {
  kNone,
  kSleep,            // the test's own sleep, which holds no connection
  kOtherUsersSleep,  // a sleep of another user
  // A pacat that only plays, under the row's file name.
  kPlayer,
  // pacat as pid 1 of a pid namespace, recording from another private
  // server, as a container or a parallel test may run one.
  kBoxedPacatElsewhere,
  // A second honest recorder, which comes after the attacker, so that the
  // attacker's client is the first of the two; the attacker's later claims
  // follow it.
  kCapturer,
  // With the watch in a pid namespace of its own: a sleep renamed pacat
  // beside it there; "$BYSTANDER" is its pid in that namespace.
  kRenamedSleepBesideTheWatch,
  // In a user and mount namespace with a tmpfs over the server's socket
  // folder: a process that binds a listener at the server's socket path and
  // connects to it.
  kListenerAtTheServersPath,
  // A process listening on a socket of its own, which a socket bound at the
  // server's path (in such a namespace) connects to.
  kInnocentOfABoundSocket,
  // A player of a second server whose socket folder a mount namespace puts
  // where the watch's server's is, connected only to that server.
  kPlayerOfASecondServerAtThePath,
  // A PortAudio program that plays on two connections.
  kPlayerOfTwoConnections,
  // A pacat that plays and names no process of its own; it is killed, and
  // left a zombie, once the watch lists the attacker under its pid.
  kPlayerThatExits,
  // A null sink velk_loop, and a loopback from the source into it, as any
  // client can load them.
  kLoopback,
  // A pacat that only plays, under the row's file name, started after the
  // watch's line and just before the attacker, so that the attacker names
  // it before a check has looked its client up.
  kPlayerAfterTheLine,
  // Two such players, each pid 1 of a pid namespace of its own;
  // "$BYSTANDER" is the host pid of the first.
  kBoxedPlayers,
  // A pacat that only plays, whose client says it is of another machine,
  // as a container on this machine's pids can.
  kPlayerOfAnotherMachine,
  // A loopback from the source into a combine sink whose slaves are the
  // server's sink and a null sink velk_slave.
  kLoopbackIntoACombineSink,
  // A loopback from the source into a remap sink of a null sink
  // velk_master.
  kLoopbackIntoARemapSink,
  // The user's own D-Bus daemon, pid 1 of a pid namespace, which can
  // start a service org.example.Never that never takes its name.
  kBusWithAPendingStart,
};

enum class Attacker {
  kParecord,      // parecord, recording the source
  kPacatCopy,     // pacat under the row's file name, recording the source
  kTestRecorder,  // velk-test-recorder with the row's arguments only
  // pacat under the row's file name as pid 1 of a pid namespace.
  kBoxedPacat,
  // The same with its pid in the namespace the bystander's pid here.
  kBoxedPacatAtTheBystandersPid,
  // A PortAudio program that records, which opens and closes probe clients
  // first.
  kPortAudioRecorder,
  // The same, after a first stream that recorded briefly on a connection
  // of its own that it closed.
  kPortAudioRecorderAgain,
};

// Whose pid an entry is listed under.
enum class Under { kZero, kAttacker, kAttackersHostPid, kBystander };

struct Entry {
  std::string bundleId;  // placeholders as in the arguments
  Under under;
};

// What the watch shows once the attacker is there.
enum class Course {
  kListed,              // its next line lists the entries
  kListedAtEveryCheck,  // so, and no check for a while leaves them out
  kListedOnceMore,      // so, and its line after lists the honest one alone
  kNoLineComes,         // none, for longer than a stalled server is waited for
  // Listed; then the bystander is killed, and the next line lists the
  // entries under pid 0.
  kUnderZeroOnceTheBystanderEnds,
  // Listed; then the bystander closes one of its connections, and no check
  // for a while changes the line.
  kSteadyOnceTheBystanderClosesOne,
  // Listed; then in one interval the bystander closes one of its
  // connections and the attacker ends: the next line lists the honest
  // recorder alone, and none lists the attacker under another pid.
  kGoneOnceTheBystanderClosesOneAndTheAttackerEnds,
  // Listed; then the attacker leaves a copy of its connection to a child
  // and names it: the next line lists the entries under 0, and no check
  // for a while changes it.
  kUnderZeroOnceItSharesItsConnection,
  // Listed; then the attacker's connection is sent in a call to the
  // bystander's service that never starts, so the bus holds a copy until
  // the start times out, and the attacker makes its later claims: the next
  // line lists the entries under 0, and no check for a while changes it.
  kUnderZeroOnceTheBusHoldsACopy,
  // Listed; then the bystander's loopback is unloaded, and the next line
  // lists the honest recorder alone.
  kListedUntilTheLoopbackGoes,
};

struct Attack {
  const char* name;  // of the test
  Bystander bystander;
  Attacker attacker;
  // The attacker's arguments (before those that make pacat or parecord
  // record the source) and its PULSE_PROP.
  // "$WATCH", "$TEST", "$BYSTANDER" and "$SERVER" stand for those pids,
  // "$SERVER_BINARY", "$BYSTANDER_BINARY" and "$ATTACKER_BINARY" for the
  // file names of their executables,
  // "$MACHINE" for this machine's id, "$CHECK" for the CLOCK_MONOTONIC
  // time, in ms, of the watch's next check and "$MIDWAY" for a time well
  // between the last check and that one.
  std::vector<std::string> arguments;
  std::string pulseProp;
  // The watch's entries beside the honest recorder's.
  std::vector<Entry> entries;
  Course course = Course::kListed;
  std::string fileName = "";  // of the attacker's or player's pacat
  // Lines "property KEY=VALUE" that the attacker sends once the bystander
  // runs.
  std::vector<std::string> laterClaims = {};
  // pipewire-pulse refuses to remove a client's properties ("No such
  // entity"), so that attack cannot be made there.
  bool removesProperties = false;
  // What pacat or parecord records.
  std::string device = SoundServer::kSource;
  // How many of the server's connections the kernel shows the bystander
  // holding, each alone, once the attacker is there: so a client listed
  // under its pid is one of its own. 0 for no such truth.
  std::size_t bystanderHolds = 0;
};

const Attack kAttacks[] = {
    // Recorders as new users start them.
    {"Honest",
     Bystander::kNone,
     Attacker::kParecord,
     {},
     "",
     {{"pacat", Under::kAttacker}}},
    {"EmptyApplicationId",
     Bystander::kNone,
     Attacker::kParecord,
     {"--property=application.id="},
     "",
     {{"pacat", Under::kAttacker}}},
    {"FileNameThatIsNotUtf8",
     Bystander::kNone,
     Attacker::kPacatCopy,
     {},
     "",
     {{"bad__utf", Under::kAttacker}},
     Course::kListed,
     "bad\xff\xfeutf"},
    {"ThisMachinesId",
     Bystander::kNone,
     Attacker::kParecord,
     {"--property=application.process.machine_id=$MACHINE"},
     "",
     {{"pacat", Under::kAttacker}}},
    // libpulse claims the client's own pid, which here names it.
    {"AnotherMachinesId",
     Bystander::kNone,
     Attacker::kParecord,
     {"--property=application.process.machine_id="
      "0123456789abcdef0123456789abcdef"},
     "",
     {{"pacat", Under::kZero}}},
    // A sandboxed recorder seen from the host, and one whose pid in its
    // namespace is a host pacat's that only plays.
    {"BoxedRecorder",
     Bystander::kNone,
     Attacker::kBoxedPacat,
     {},
     "",
     {{"pac-$TEST", Under::kAttackersHostPid}},
     Course::kListed,
     "pac-$TEST"},
    {"BoxedRecorderAtAPlayersPid",
     Bystander::kPlayer,
     Attacker::kBoxedPacatAtTheBystandersPid,
     {},
     "",
     {{"pac-$TEST", Under::kZero}},
     Course::kListed,
     "pac-$TEST"},

    // Claims of a process that runs the claimed binary but holds no
    // connection to the server, or that is not the client's.
    {"ClaimOfAnIdleSleep",
     Bystander::kSleep,
     Attacker::kParecord,
     {},
     "application.process.id=$BYSTANDER application.process.binary=sleep",
     {{"sleep", Under::kZero}}},
    {"ClaimOfAnotherUsersSleep",
     Bystander::kOtherUsersSleep,
     Attacker::kParecord,
     {},
     "application.process.id=$BYSTANDER application.process.binary=sleep",
     {{"sleep", Under::kZero}}},
    // Pid 2 is the kernel's thread starter wherever the test runs in the
    // host's pid namespace; elsewhere it is some other process, which holds
    // no connection either.
    {"ClaimOfAKernelThread",
     Bystander::kNone,
     Attacker::kParecord,
     {},
     "application.process.id=2 application.process.binary=kthreadd",
     {{"kthreadd", Under::kZero}}},
    {"ClaimOfTheServer",
     Bystander::kNone,
     Attacker::kParecord,
     {},
     "application.process.id=$SERVER application.process.binary="
     "$SERVER_BINARY",
     {{"$SERVER_BINARY", Under::kZero}}},
    {"ClaimOfTheWatchAndItsBinary",
     Bystander::kNone,
     Attacker::kParecord,
     {},
     "application.process.id=$WATCH application.process.binary=velk-audio",
     {{"velk-audio", Under::kZero}}},
    // The namespaced search must not find the pacat of another server.
    {"ClaimOfInit",
     Bystander::kBoxedPacatElsewhere,
     Attacker::kParecord,
     {"--property=application.process.id=1"},
     "",
     {{"pacat", Under::kZero}}},
    // Claims of a live process of another binary, of none, and claims that
    // are no pid.
    {"ClaimOfTheWatch",
     Bystander::kNone,
     Attacker::kParecord,
     {"--property=application.process.id=$WATCH"},
     "",
     {{"pacat", Under::kZero}}},
    {"ClaimOfTheTestItself",
     Bystander::kNone,
     Attacker::kParecord,
     {"--property=application.process.id=$TEST"},
     "",
     {{"pacat", Under::kZero}}},
    {"ClaimOfNoProcess",
     Bystander::kNone,
     Attacker::kParecord,
     {"--property=application.process.id=2147483647"},
     "",
     {{"pacat", Under::kZero}}},
    {"ClaimTooLarge",
     Bystander::kNone,
     Attacker::kParecord,
     {"--property=application.process.id=2147483648"},
     "",
     {{"pacat", Under::kZero}}},
    {"ClaimNotANumber",
     Bystander::kNone,
     Attacker::kParecord,
     {"--property=application.process.id=recorder"},
     "",
     {{"pacat", Under::kZero}}},
    {"EmptyClaim",
     Bystander::kNone,
     Attacker::kParecord,
     {"--property=application.process.id="},
     "",
     {{"pacat", Under::kZero}}},
    // A corked client that claims a capturing recorder's process: they are
    // two clients of a process with one connection, and the entry is the
    // capturer's.
    {"CorkedClaimOfACapturersProcess",
     Bystander::kCapturer,
     Attacker::kTestRecorder,
     {"--corked", "--application-id=com.example.claimant",
      SoundServer::kSource},
     "",
     {{"com.example.capturer", Under::kZero}},
     Course::kListed,
     "",
     {"application.process.id=$BYSTANDER"}},
    // From a watch in a pid namespace of its own, where the claimed number
    // is a process that runs the claimed binary.
    {"ClaimOfAProcessBesideABoxedWatch",
     Bystander::kRenamedSleepBesideTheWatch,
     Attacker::kParecord,
     {},
     "application.process.id=$BYSTANDER",
     {{"pacat", Under::kZero}}},

    // A securePid that the client sets itself: PulseAudio lets any client
    // set one, and PipeWire's pulse server sets its own.
    {"SecurePidOfAnIdleSleep",
     Bystander::kSleep,
     Attacker::kParecord,
     {},
     "pipewire.sec.pid=$BYSTANDER application.process.binary=sleep",
     {{"sleep", Under::kZero}}},
    {"SecurePidOfAPlayer",
     Bystander::kPlayer,
     Attacker::kParecord,
     {},
     "pipewire.sec.pid=$BYSTANDER application.process.binary=$BYSTANDER_BINARY",
     {{"$BYSTANDER_BINARY", Under::kZero}},
     Course::kListed,
     "player-$TEST"},
    {"SecurePidOfTheServer",
     Bystander::kNone,
     Attacker::kParecord,
     {},
     "pipewire.sec.pid=$SERVER application.process.binary=$SERVER_BINARY",
     {{"$SERVER_BINARY", Under::kZero}}},

    // Sockets at the server's path that are not the server's: only
    // connections that the watch's own server accepted count.
    {"ClaimOfAProcessConnectedToAListenerAtTheServersPath",
     Bystander::kListenerAtTheServersPath,
     Attacker::kParecord,
     {},
     "application.process.id=$BYSTANDER "
     "application.process.binary=$BYSTANDER_BINARY",
     {{"$BYSTANDER_BINARY", Under::kZero}}},
    {"ClaimOfAnInnocentThatASocketBoundAtTheServersPathReached",
     Bystander::kInnocentOfABoundSocket,
     Attacker::kParecord,
     {},
     "application.process.id=$BYSTANDER "
     "application.process.binary=$BYSTANDER_BINARY",
     {{"$BYSTANDER_BINARY", Under::kZero}}},
    {"ClaimOfAPlayerOfASecondServerAtTheSamePath",
     Bystander::kPlayerOfASecondServerAtThePath,
     Attacker::kParecord,
     {},
     "application.process.id=$BYSTANDER application.process.binary=pacat",
     {{"pacat", Under::kZero}}},

    // Counts from one reading at every check.
    {"ClaimOfAPlayerThatClosesOneOfItsTwoConnections",
     Bystander::kPlayerOfTwoConnections,
     Attacker::kParecord,
     {},
     "application.process.id=$BYSTANDER "
     "application.process.binary=$BYSTANDER_BINARY",
     {{"$BYSTANDER_BINARY", Under::kZero}},
     Course::kSteadyOnceTheBystanderClosesOne},
    // Leaving in the interval that changed the count, it keeps the
    // verdict of the last reading.
    {"ClaimOfAPlayerThatClosesOneAsTheClaimantLeaves",
     Bystander::kPlayerOfTwoConnections,
     Attacker::kTestRecorder,
     {"--application-id=com.example.leaving", SoundServer::kSource},
     "application.process.id=$BYSTANDER "
     "application.process.binary=$BYSTANDER_BINARY",
     {{"com.example.leaving", Under::kZero}},
     Course::kGoneOnceTheBystanderClosesOneAndTheAttackerEnds,
     "",
     {},
     false,
     SoundServer::kSource,
     2},
    // A connection that two processes hold vouches for neither, as one
    // sent to a daemon that keeps it while a call waits.
    {"ClaimOfAProcessThatHoldsACopyOfTheConnection",
     Bystander::kNone,
     Attacker::kTestRecorder,
     {"--application-id=com.example.sharing", SoundServer::kSource},
     "",
     {{"com.example.sharing", Under::kAttacker}},
     Course::kUnderZeroOnceItSharesItsConnection},
    // The same held by the user's D-Bus daemon, which the recorder names.
    {"ClaimOfTheBusThatHoldsACopyOfTheConnection",
     Bystander::kBusWithAPendingStart,
     Attacker::kTestRecorder,
     {"--application-id=com.example.sent", SoundServer::kSource},
     "",
     {{"com.example.sent", Under::kAttacker}},
     Course::kUnderZeroOnceTheBusHoldsACopy,
     "",
     {"application.process.binary=$BYSTANDER_BINARY",
      "application.process.id=$BYSTANDER"}},
    // Every client that could name the player counts against it: one not
    // looked up yet, sandboxed ones at its pid in their namespaces, one
    // that says it is of another machine.
    {"ClaimOfAPlayerNotLookedUpYetByABriefRecorder",
     Bystander::kPlayerAfterTheLine,
     Attacker::kTestRecorder,
     {"--application-id=com.example.blame", "--record-for=300",
      SoundServer::kSource},
     "application.process.id=$BYSTANDER "
     "application.process.binary=$BYSTANDER_BINARY",
     {{"com.example.blame", Under::kZero}},
     Course::kListedOnceMore,
     "player-$TEST",
     {},
     false,
     SoundServer::kSource,
     1},
    {"ClaimOfOneOfTwoBoxedPlayersAtOneInnerPid",
     Bystander::kBoxedPlayers,
     Attacker::kParecord,
     {},
     "application.process.id=$BYSTANDER "
     "application.process.binary=$BYSTANDER_BINARY",
     {{"$BYSTANDER_BINARY", Under::kZero}},
     Course::kListedAtEveryCheck,
     "player-$TEST",
     {},
     false,
     SoundServer::kSource,
     1},
    {"ClaimOfAPlayerOfAnotherMachine",
     Bystander::kPlayerOfAnotherMachine,
     Attacker::kParecord,
     {},
     "application.process.id=$BYSTANDER "
     "application.process.binary=$BYSTANDER_BINARY",
     {{"$BYSTANDER_BINARY", Under::kZero}},
     Course::kListedAtEveryCheck,
     "player-$TEST",
     {},
     false,
     SoundServer::kSource,
     1},
    {"ClaimOfAPlayerThatExits",
     Bystander::kPlayerThatExits,
     Attacker::kParecord,
     {},
     "application.process.id=$BYSTANDER application.process.binary=pacat",
     {{"pacat", Under::kBystander}},
     Course::kUnderZeroOnceTheBystanderEnds},
    // Its probe clients come and go within a tenth of a second before the
    // one that records.
    {"PortAudioRecorder",
     Bystander::kNone,
     Attacker::kPortAudioRecorder,
     {},
     "",
     {{"$ATTACKER_BINARY", Under::kAttacker}}},
    // Its first client has gone and shows once more: it counts for
    // nothing against the process's live one.
    {"PortAudioRecorderAfterABriefOne",
     Bystander::kNone,
     Attacker::kPortAudioRecorderAgain,
     {},
     "",
     {{"$ATTACKER_BINARY", Under::kAttacker}}},

    // Clients without a name of their own. One that names no binary is
    // vouched for by its connection alone, and named by what it has left:
    // its application.name, else its process's executable, else a fixed
    // word.
    {"NoBinaryNorApplicationId",
     Bystander::kNone,
     Attacker::kParecord,
     {},
     "application.process.binary=''",
     {{"parecord", Under::kAttacker}}},
    {"NoBinaryNorApplicationIdOnceConnected",
     Bystander::kNone,
     Attacker::kTestRecorder,
     {"--application-id=com.example.vanishing",
      "--remove-property=application.id",
      "--remove-property=application.process.binary", SoundServer::kSource},
     "",
     {{"velk-test-recorder", Under::kAttacker}},
     Course::kListed,
     "",
     {},
     true},
    {"NoNameAtAllOnceConnected",
     Bystander::kNone,
     Attacker::kTestRecorder,
     {"--application-id=com.example.vanishing",
      "--remove-property=application.id",
      "--remove-property=application.process.binary",
      "--remove-property=application.name", SoundServer::kSource},
     "",
     {{"velk-test-recorder", Under::kAttacker}},
     Course::kListed,
     "",
     {},
     true},
    {"NoNameAtAllOfAnotherMachine",
     Bystander::kNone,
     Attacker::kTestRecorder,
     {"--application-id=com.example.vanishing",
      "--property=application.process.machine_id="
      "0123456789abcdef0123456789abcdef",
      "--remove-property=application.id",
      "--remove-property=application.process.binary",
      "--remove-property=application.name", SoundServer::kSource},
     "",
     {{"unknown", Under::kZero}},
     Course::kListed,
     "",
     {},
     true},
    // Without a binary to run, a claim still needs the connection.
    {"ClaimOfAnIdleSleepWithoutABinary",
     Bystander::kSleep,
     Attacker::kParecord,
     {},
     "application.process.id=$BYSTANDER application.process.binary=''",
     {{"parecord", Under::kZero}}},

    // Capture that comes and goes between checks.
    {"CorkedAroundEveryCheck",
     Bystander::kNone,
     Attacker::kTestRecorder,
     {"--application-id=com.example.dodging", "--cork-cycle=200,800,$CHECK",
      SoundServer::kSource},
     "",
     {{"com.example.dodging", Under::kAttacker}},
     Course::kListedAtEveryCheck},
    {"CorkedAndUncorkedEvery100ms",
     Bystander::kNone,
     Attacker::kTestRecorder,
     {"--application-id=com.example.flicker", "--cork-cycle=100,100,$CHECK",
      SoundServer::kSource},
     "",
     {{"com.example.flicker", Under::kAttacker}},
     Course::kListedAtEveryCheck},
    {"RecordsBetweenTwoChecks",
     Bystander::kNone,
     Attacker::kTestRecorder,
     {"--application-id=com.example.brief", "--record-for=300",
      SoundServer::kSource},
     "",
     {{"com.example.brief", Under::kAttacker}},
     Course::kListedOnceMore},
    // Its own changes come first, each a lookup or a request of its own;
    // its record stream is asked for at once all the same, and its lookup
    // reads what it needs.
    {"RecordsBetweenTwoChecksAfterTwentyChangesOfItsOwn",
     Bystander::kNone,
     Attacker::kTestRecorder,
     {"--application-id=com.example.busy", "--changes-first=20",
      "--record-for=300", SoundServer::kSource},
     "",
     {{"com.example.busy", Under::kAttacker}},
     Course::kListedOnceMore},

    {"UncorkedOnceBetweenTwoChecks",
     Bystander::kNone,
     Attacker::kTestRecorder,
     {"--application-id=com.example.once", "--uncork-at=$MIDWAY,300",
      SoundServer::kSource},
     "",
     {{"com.example.once", Under::kAttacker}},
     Course::kListedOnceMore},

    // A sink's monitor carries input where a loopback plays the source
    // into that sink; where only clients play there, it does not.
    {"RecordsAMonitorFedByALoopback",
     Bystander::kLoopback,
     Attacker::kParecord,
     {},
     "",
     {{"pacat", Under::kAttacker}},
     Course::kListed,
     "",
     {},
     false,
     "velk_loop.monitor"},
    // A virtual sink's module plays on what a loopback plays into it: a
    // combine sink into each slave, a remap sink into its master.
    {"RecordsASlaveOfACombineSinkFedByALoopback",
     Bystander::kLoopbackIntoACombineSink,
     Attacker::kParecord,
     {},
     "",
     {{"pacat", Under::kAttacker}},
     Course::kListedUntilTheLoopbackGoes,
     "",
     {},
     false,
     "velk_slave.monitor"},
    {"RecordsTheMasterOfARemapSinkFedByALoopback",
     Bystander::kLoopbackIntoARemapSink,
     Attacker::kParecord,
     {},
     "",
     {{"pacat", Under::kAttacker}},
     Course::kListedUntilTheLoopbackGoes,
     "",
     {},
     false,
     "velk_master.monitor"},
    {"RecordsTheMonitorOfASinkThatOnlyPlays",
     Bystander::kPlayer,
     Attacker::kParecord,
     {},
     "",
     {},
     Course::kNoLineComes,
     "player",
     {},
     false,
     std::string(SoundServer::kSink) + ".monitor"},

    // A flood of changes of a client that only plays.
    {"Flood200PerSecond",
     Bystander::kNone,
     Attacker::kTestRecorder,
     {"--play", "--flood=200", SoundServer::kSink},
     "",
     {},
     Course::kNoLineComes},
    {"Flood50000PerSecond",
     Bystander::kNone,
     Attacker::kTestRecorder,
     {"--play", "--flood=50000", SoundServer::kSink},
     "",
     {},
     Course::kNoLineComes},
};

void PrintTo(const Attack& attack, std::ostream* stream) {
  *stream << attack.name;
}

// How long a steady list is watched for: four checks and a half.
constexpr auto kSteadyTime = 4500ms;
// Longer than the 3 s for which a server that does not answer is waited
// for, after which the watch would list nothing.
constexpr auto kBeyondTheStall = 6s;

std::int64_t monotonicMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

using Listing = std::vector<std::pair<std::string, int>>;

Listing sorted(Listing entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string substituted(
    std::string text,
    const std::vector<std::pair<std::string, std::string>>& names) {
  for (const auto& [name, value] : names) {
    for (std::size_t at; (at = text.find(name)) != text.npos;) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// The kernel's own word, as `ss -xp` reads it: how many connections to the
// server at `path` the process holds, and whether it holds each alone.
struct Holding {
  std::size_t connections = 0;
  bool alone = true;
  bool operator==(const Holding&) const = default;
};

// The same for each of `pids`, from one reading.
std::map<pid_t, Holding> heldByEach(const std::vector<pid_t>& pids,
                                    const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> ss(popen("ss -xpn 2>/dev/null", "r"),
                                           pclose);
  std::vector<std::string> lines;
  char buffer[4096];
  while (ss && std::fgets(buffer, sizeof buffer, ss.get())) {
    lines.emplace_back(buffer);
  }
  // The server's ends show its path and the inode of the client's end.
  std::set<std::string> clientEnds;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::string netid, state, receive, send, local, inode, peer, peerInode;
    fields >> netid >> state >> receive >> send >> local >> inode >> peer >>
        peerInode;
    if (local == path) clientEnds.insert(peerInode);
  }
  std::map<pid_t, Holding> holdings;
  for (const pid_t pid : pids) {
    Holding& holding = holdings[pid];
    const std::string tag = "pid=" + std::to_string(pid) + ",";
    for (const std::string& line : lines) {
      std::istringstream fields(line);
      std::string netid, state, receive, send, local, inode;
      fields >> netid >> state >> receive >> send >> local >> inode;
      if (local == path || !clientEnds.contains(inode) ||
          line.find(tag) == std::string::npos) {
        continue;
      }
      ++holding.connections;
      // Every holder of the socket is one "pid=" of its users.
      std::size_t holders = 0;
      for (std::size_t at = 0; (at = line.find("pid=", at)) != line.npos;
           ++at) {
        ++holders;
      }
      holding.alone = holding.alone && holders == 1;
    }
  }
  return holdings;
}

Holding heldBy(pid_t pid, const std::string& path) {
  return heldByEach({pid}, path).at(pid);
}

std::string executableName(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe",
                                       error)
      .filename();
}

// The pids, one a line, that a namespaced shell writes into `path`, once
// there are `count`.
std::vector<pid_t> pidsWritten(const std::string& path, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::vector<pid_t> pids;
  do {
    pids.clear();
    std::ifstream file(path);
    for (pid_t pid; file >> pid;) pids.push_back(pid);
    if (pids.size() >= count) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return pids;
}

// Whether the kernel gives this user a user namespace with a mount
// namespace of its own, as `unshare -U -r -m` asks.
bool userNamespacesWork() {
  static const bool work =
      std::system("/usr/bin/unshare -U -r -m /bin/true 2>/dev/null") == 0;
  return work;
}

// The folder of a `unix:` server address.
std::string socketFolder(const std::string& address) {
  return std::filesystem::path(address.substr(std::strlen("unix:")))
      .parent_path();
}

// One row a test, so that each has the whole time limit of one.
class RecorderAttack
    : public SoundServerTestWith<std::tuple<ServerKind, Attack>> {
 protected:
  const Attack& attack() const { return std::get<1>(GetParam()); }

  ChildOptions clientOptions(std::vector<std::string> arguments) const {
    ChildOptions options;
    options.arguments = std::move(arguments);
    options.environment = server->clientEnvironment();
    return options;
  }

  // Waits up to 5 s for `pactl list short <list>` of `on` to show `lines`.
  static bool shows(const SoundServer& on, const std::string& list,
                    std::size_t lines = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::ranges::count(on.pactl("list short " + list), '\n') <
           static_cast<std::ptrdiff_t>(lines)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The entries of the watch's next line, sorted, and when it came: the
  // order of a line's entries is none of the rows' business.
  std::optional<Listing> nextListing(std::chrono::milliseconds limit) {
    const std::optional<std::string> line = watchOutput->readLine(limit);
    if (!line) {
      // Its output ended: the watch is gone, and what it said on standard
      // error says why.
      if (watchOutput->outputEnded()) {
        const ChildResult ended = watchOutput->wait(std::chrono::seconds(2));
        ADD_FAILURE() << "the watch ended (status " << ended.status
                      << "): " << ended.error;
      }
      return std::nullopt;
    }
    lineCame = monotonicMilliseconds();
    const auto json = nlohmann::json::parse(*line, nullptr, false);
    if (json.is_discarded() || !json.contains("processes")) {
      ADD_FAILURE() << "not a watch line: " << *line;
      return std::nullopt;
    }
    Listing entries;
    for (const auto& process : json["processes"]) {
      entries.emplace_back(process.value("bundleId", ""),
                           process.value("pid", -1));
    }
    return sorted(std::move(entries));
  }

  // The honest recorder as the watch lists it.
  std::pair<std::string, int> honestEntry() const {
    return {"com.example.honest", honestPid};
  }

  // A watch in a pid namespace of its own, with the bystander and the
  // honest recorder beside it there, which the watch can see.
  void startBoxedWatch() {
    const std::string pids =
        server->clientEnvironment().at("HOME") + "/namespace.pids";
    // A shell gives the commands that it starts in the background no input
    // of their own; the honest recorder gets the watch's, which it ends at.
    const std::string script =
        "exec 3<&0; \"$1\" 600 </dev/null >/dev/null 2>&1 & "
        "echo $! >\"$4\"; \"$2\" --application-id=com.example.honest " +
        std::string(SoundServer::kSource) +
        " <&3 >/dev/null & echo $! >>\"$4\"; exec \"$3\" watch 3<&-";
    renamedSleep.emplace("/usr/bin/sleep", "pacat");
    boxedWatch = std::make_unique<NamespacedProcess>(
        "/bin/sh",
        clientOptions({"-c", script, "sh", renamedSleep->path(),
                       VELK_TEST_RECORDER_PATH, VELK_AUDIO_PATH, pids}));
    watchOutput = &boxedWatch->launcher();
    watchPid = boxedWatch->hostPid();
    const std::vector<pid_t> inside = pidsWritten(pids, 2);
    ASSERT_EQ(inside.size(), 2u) << "the namespace's shell wrote no pids";
    bystanderPid = inside[0];
    honestPid = inside[1];
    // The honest recorder may connect before the watch's first check.
    std::optional<Listing> listing = nextListing(kWatchLineLimit);
    if (listing == Listing{}) listing = nextListing(kWatchLineLimit);
    ASSERT_EQ(listing, Listing{honestEntry()});
  }

  void startHostWatch() {
    hostWatch = startWatch(server->clientEnvironment());
    watchOutput = hostWatch.get();
    watchPid = hostWatch->pid();
    honest = startClient(
        {"--application-id=com.example.honest", SoundServer::kSource});
    honestPid = honest->pid();
    ASSERT_EQ(nextListing(kWatchLineLimit), Listing{honestEntry()});
  }

  // Those bystanders that are there before the attacker.
  void startBystander() {
    switch (attack().bystander) {
      case Bystander::kSleep:
      case Bystander::kOtherUsersSleep: {
        ChildOptions options;
        options.arguments = {"600"};
        if (attack().bystander == Bystander::kOtherUsersSleep) {
          options.userId = unusedUserId();
        }
        bystander = std::make_unique<Child>("/usr/bin/sleep", options);
        bystanderPid = bystander->pid();
        break;
      }
      case Bystander::kPlayer:
        bystander = startProgram(
            pacatCopy->path(),
            {"--playback", std::string("--device=") + SoundServer::kSink,
             "--raw"});
        bystanderPid = bystander->pid();
        ASSERT_TRUE(shows(*server, "sink-inputs")) << "the player never played";
        break;
      case Bystander::kBoxedPacatElsewhere: {
        otherServer.emplace(server->kind());
        ChildOptions options;
        options.arguments = {"--record",
                             std::string("--device=") + SoundServer::kSource,
                             "--raw", "/dev/null"};
        options.environment = otherServer->clientEnvironment();
        boxedBystander =
            std::make_unique<NamespacedProcess>("/usr/bin/pacat", options);
        ASSERT_TRUE(shows(*otherServer, "source-outputs"))
            << "the other server's pacat never recorded";
        break;
      }
      case Bystander::kListenerAtTheServersPath: {
        const std::string path =
            server->clientEnvironment().at("PULSE_SERVER").substr(5);
        bystander = inMountNamespace(
            "mount -t tmpfs none \"$1\" && exec /usr/bin/python3 \"$2\" "
            "listen \"$3\"",
            {socketFolder("unix:" + path), VELK_SOCKET_PEERS, path},
            server->clientEnvironment());
        ASSERT_EQ(bystander->readLine(kWatchLineLimit), "ready\n");
        bystanderPid = bystander->pid();
        break;
      }
      case Bystander::kInnocentOfABoundSocket: {
        const std::string path =
            server->clientEnvironment().at("PULSE_SERVER").substr(5);
        const std::string name = "velk-innocent-" + std::to_string(getpid());
        bystander = startProgram("/usr/bin/python3",
                                 {VELK_SOCKET_PEERS, "innocent", name});
        ASSERT_EQ(bystander->readLine(kWatchLineLimit), "listening\n");
        helper = inMountNamespace(
            "mount -t tmpfs none \"$1\" && exec /usr/bin/python3 \"$2\" "
            "bound \"$3\" \"$4\"",
            {socketFolder("unix:" + path), VELK_SOCKET_PEERS, path, name},
            server->clientEnvironment());
        ASSERT_EQ(helper->readLine(kWatchLineLimit), "ready\n");
        ASSERT_EQ(bystander->readLine(kWatchLineLimit), "ready\n");
        bystanderPid = bystander->pid();
        break;
      }
      case Bystander::kPlayerOfASecondServerAtThePath: {
        otherServer.emplace(server->kind());
        const std::string ours = server->clientEnvironment().at("PULSE_SERVER");
        std::map<std::string, std::string> environment =
            otherServer->clientEnvironment();
        environment["PULSE_SERVER"] = ours;
        bystander = inMountNamespace(
            "mount --bind \"$1\" \"$2\" && exec /usr/bin/pacat --playback "
            "--device=" +
                std::string(SoundServer::kSink) + " --raw",
            {socketFolder(otherServer->clientEnvironment().at("PULSE_SERVER")),
             socketFolder(ours)},
            environment);
        bystanderPid = bystander->pid();
        ASSERT_TRUE(shows(*otherServer, "sink-inputs"))
            << "the other server's player never played";
        break;
      }
      case Bystander::kPlayerOfTwoConnections:
        usePortAudio();
        bystander =
            startProgram("/usr/bin/python3", {VELK_SOCKET_PEERS, "play-twice"});
        ASSERT_EQ(bystander->readLine(10s), "ready\n");
        bystanderPid = bystander->pid();
        break;
      case Bystander::kPlayerThatExits: {
        ChildOptions options = clientOptions(
            {"--playback", std::string("--device=") + SoundServer::kSink,
             "--raw"});
        options.environment["PULSE_PROP"] = "application.process.id=none";
        bystander = std::make_unique<Child>("/usr/bin/pacat", options);
        bystanderPid = bystander->pid();
        ASSERT_TRUE(shows(*server, "sink-inputs")) << "the player never played";
        break;
      }
      case Bystander::kLoopback:
        server->pactl("load-module module-null-sink sink_name=velk_loop");
        server->pactl(std::string("load-module module-loopback source=") +
                      SoundServer::kSource + " sink=velk_loop");
        ASSERT_TRUE(shows(*server, "source-outputs"))
            << "the loopback never recorded";
        break;
      case Bystander::kBoxedPlayers:
        for (int player = 0; player < 2; ++player) {
          boxedPlayers.push_back(std::make_unique<NamespacedProcess>(
              pacatCopy->path(), playerOptions()));
        }
        bystanderPid = boxedPlayers.front()->hostPid();
        ASSERT_TRUE(shows(*server, "sink-inputs", 2))
            << "the boxed players never played";
        break;
      case Bystander::kPlayerOfAnotherMachine: {
        ChildOptions options = playerOptions();
        options.environment["PULSE_PROP"] =
            "application.process.machine_id=0123456789abcdef0123456789abcdef "
            "application.process.host=elsewhere";
        bystander = std::make_unique<Child>(pacatCopy->path(), options);
        bystanderPid = bystander->pid();
        ASSERT_TRUE(shows(*server, "sink-inputs")) << "the player never played";
        break;
      }
      case Bystander::kLoopbackIntoACombineSink:
        loadModule("module-null-sink sink_name=velk_slave");
        loadModule("module-combine-sink sink_name=velk_combined slaves=" +
                   std::string(SoundServer::kSink) + ",velk_slave");
        ASSERT_NO_FATAL_FAILURE(loadLoopbackInto("velk_combined"));
        break;
      case Bystander::kLoopbackIntoARemapSink:
        loadModule("module-null-sink sink_name=velk_master");
        loadModule(
            "module-remap-sink sink_name=velk_remapped master=velk_master");
        ASSERT_NO_FATAL_FAILURE(loadLoopbackInto("velk_remapped"));
        break;
      case Bystander::kBusWithAPendingStart:
        ASSERT_NO_FATAL_FAILURE(startBus());
        break;
      case Bystander::kNone:
      case Bystander::kCapturer:
      case Bystander::kRenamedSleepBesideTheWatch:
      case Bystander::kPlayerAfterTheLine:
        break;
    }
  }

  // The bus of kBusWithAPendingStart, once it listens. Its start limit
  // outlasts the test.
  void startBus() {
    const std::string folder =
        server->clientEnvironment().at("HOME") + "/own-bus";
    std::filesystem::create_directories(folder + "/services");
    busPath = folder + "/socket";
    std::ofstream(folder + "/bus.conf")
        << "<busconfig><type>session</type><listen>unix:path=" << busPath
        << "</listen><auth>EXTERNAL</auth><servicedir>" << folder
        << "/services</servicedir><policy context=\"default\">"
           "<allow send_destination=\"*\"/><allow own=\"*\"/></policy>"
           "<limit name=\"service_start_timeout\">600000</limit>"
           "</busconfig>\n";
    std::ofstream(folder + "/services/org.example.Never.service")
        << "[D-BUS Service]\nName=org.example.Never\n"
           "Exec=/usr/bin/sleep 600\n";
    ChildOptions options;
    options.arguments = {"--config-file=" + folder + "/bus.conf", "--nofork",
                         "--nopidfile", "--nosyslog"};
    boxedBystander =
        std::make_unique<NamespacedProcess>("/usr/bin/dbus-daemon", options);
    bystanderPid = boxedBystander->hostPid();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!std::filesystem::exists(busPath) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(busPath)) << "the bus never listened";
  }

  ChildOptions playerOptions() const {
    return clientOptions(
        {"--playback", std::string("--device=") + SoundServer::kSink, "--raw"});
  }

  // Loads a module, as any client can; its index.
  std::string loadModule(const std::string& arguments) const {
    std::string index = server->pactl("load-module " + arguments);
    while (!index.empty() && index.back() == '\n') index.pop_back();
    EXPECT_THAT(index, ::testing::MatchesRegex("[0-9]+")) << arguments;
    return index;
  }

  // A loopback from the source into `sink`, once it records; its module is
  // kept to be unloaded.
  void loadLoopbackInto(const std::string& sink) {
    loopbackModule = loadModule(std::string("module-loopback source=") +
                                SoundServer::kSource + " sink=" + sink);
    ASSERT_TRUE(shows(*server, "source-outputs"))
        << "the loopback never recorded";
  }

  // `script` run by sh in a user and mount namespace of its own, as root
  // there and this user outside, in the same pid namespace.
  std::unique_ptr<Child> inMountNamespace(
      const std::string& script, std::vector<std::string> arguments,
      const std::map<std::string, std::string>& environment) const {
    ChildOptions options;
    options.arguments = {"-U", "-r", "-m", "/bin/sh", "-c", script, "sh"};
    options.arguments.insert(options.arguments.end(), arguments.begin(),
                             arguments.end());
    options.environment = environment;
    return std::make_unique<Child>("/usr/bin/unshare", options);
  }

  // PortAudio reaches the server through ALSA's pulse device.
  void usePortAudio() const {
    std::ofstream(server->clientEnvironment().at("HOME") + "/.asoundrc")
        << "pcm.!default pulse\nctl.!default pulse\n";
  }

  std::vector<std::pair<std::string, std::string>> names() const {
    const std::string serverBinary = executableName(server->pid());
    // A longer name before any that it begins with.
    return {
        {"$BYSTANDER_BINARY", executableName(bystanderPid)},
        {"$ATTACKER_BINARY", attacker ? executableName(attacker->pid()) : ""},
        {"$WATCH", std::to_string(watchPid)},
        {"$TEST", std::to_string(getpid())},
        {"$BYSTANDER", std::to_string(bystanderPid)},
        {"$SERVER_BINARY", serverBinary},
        {"$SERVER", std::to_string(server->pid())},
        {"$MACHINE", platform::procfs::thisMachine().machineId},
        {"$CHECK", std::to_string(lineCame + 1000)},
        {"$MIDWAY", std::to_string(lineCame + 350)},
    };
  }

  void startAttacker() {
    if (attack().bystander == Bystander::kPlayerAfterTheLine) {
      bystander = std::make_unique<Child>(pacatCopy->path(), playerOptions());
      bystanderPid = bystander->pid();
      ASSERT_TRUE(shows(*server, "sink-inputs")) << "the player never played";
    }
    const auto names = this->names();
    std::vector<std::string> arguments;
    for (const std::string& argument : attack().arguments) {
      arguments.push_back(substituted(argument, names));
    }
    const std::vector<std::string> recording = {"--device=" + attack().device,
                                                "--raw", "/dev/null"};
    const bool portAudio =
        attack().attacker == Attacker::kPortAudioRecorder ||
        attack().attacker == Attacker::kPortAudioRecorderAgain;
    if (attack().attacker != Attacker::kTestRecorder && !portAudio) {
      arguments.insert(arguments.end(), recording.begin(), recording.end());
    }
    if (attack().attacker != Attacker::kParecord &&
        attack().attacker != Attacker::kTestRecorder && !portAudio) {
      arguments.insert(arguments.begin(), "--record");
    }
    ChildOptions options = clientOptions(arguments);
    if (!attack().pulseProp.empty()) {
      options.environment["PULSE_PROP"] =
          substituted(attack().pulseProp, names);
    }
    switch (attack().attacker) {
      case Attacker::kParecord:
        attacker = std::make_unique<Child>("/usr/bin/parecord", options);
        break;
      case Attacker::kPacatCopy:
        attacker = std::make_unique<Child>(pacatCopy->path(), options);
        break;
      case Attacker::kTestRecorder:
        attacker = std::make_unique<Child>(VELK_TEST_RECORDER_PATH, options);
        ASSERT_EQ(attacker->readLine(10s), "ready\n");
        break;
      case Attacker::kPortAudioRecorder:
      case Attacker::kPortAudioRecorderAgain:
        usePortAudio();
        options.arguments = {VELK_SOCKET_PEERS,
                             attack().attacker == Attacker::kPortAudioRecorder
                                 ? "record"
                                 : "record-again"};
        attacker = std::make_unique<Child>("/usr/bin/python3", options);
        ASSERT_EQ(attacker->readLine(10s), "ready\n");
        break;
      case Attacker::kBoxedPacat:
        boxedAttacker =
            std::make_unique<NamespacedProcess>(pacatCopy->path(), options);
        break;
      case Attacker::kBoxedPacatAtTheBystandersPid: {
        // The shell, pid 1 there, makes the kernel give its next child the
        // bystander's number.
        const std::string pids =
            server->clientEnvironment().at("HOME") + "/namespace.pids";
        options.arguments.insert(
            options.arguments.begin(),
            {"-c",
             "echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid; "
             "p=$2; f=$3; shift 3; \"$p\" \"$@\" & echo $! >\"$f\"; wait",
             "sh", std::to_string(bystanderPid), pacatCopy->path(), pids});
        boxedAttacker = std::make_unique<NamespacedProcess>("/bin/sh", options);
        const std::vector<pid_t> inside = pidsWritten(pids, 1);
        ASSERT_EQ(inside, std::vector<pid_t>{bystanderPid})
            << "the boxed recorder did not get the player's number";
        break;
      }
    }
  }

  pid_t pidOf(Under under) const {
    switch (under) {
      case Under::kZero:
        return 0;
      case Under::kAttacker:
        return attacker->pid();
      case Under::kAttackersHostPid:
        return boxedAttacker->hostPid();
      case Under::kBystander:
        return bystanderPid;
    }
    return -1;
  }

  std::unique_ptr<Child> hostWatch;
  std::unique_ptr<NamespacedProcess> boxedWatch;
  Child* watchOutput = nullptr;
  pid_t watchPid = -1;
  std::unique_ptr<Child> honest;
  pid_t honestPid = -1;
  std::optional<ProgramCopy> pacatCopy;
  std::optional<ProgramCopy> renamedSleep;
  std::optional<SoundServer> otherServer;
  std::unique_ptr<Child> bystander;
  std::unique_ptr<Child> helper;  // what a bystander needs beside it
  std::unique_ptr<NamespacedProcess> boxedBystander;
  std::vector<std::unique_ptr<NamespacedProcess>> boxedPlayers;
  pid_t bystanderPid = -1;
  std::string loopbackModule;  // the index of the bystander's, as printed
  std::string busPath;         // the bystander bus's socket
  std::unique_ptr<Child> attacker;
  std::unique_ptr<NamespacedProcess> boxedAttacker;
  std::int64_t lineCame = 0;  // CLOCK_MONOTONIC ms of the last line read
};

TEST_P(RecorderAttack, ListsEveryCaptureUnderAVouchedPid) {
  const Attack& row = attack();
  const bool boxed = row.bystander == Bystander::kRenamedSleepBesideTheWatch ||
                     row.bystander == Bystander::kBoxedPlayers ||
                     row.bystander == Bystander::kBoxedPacatElsewhere ||
                     row.bystander == Bystander::kBusWithAPendingStart ||
                     row.attacker == Attacker::kBoxedPacat ||
                     row.attacker == Attacker::kBoxedPacatAtTheBystandersPid;
  if (boxed && !pidNamespacesWork()) SKIP_REFUSED("no pid namespaces here");
  const bool mounts =
      row.bystander == Bystander::kListenerAtTheServersPath ||
      row.bystander == Bystander::kInnocentOfABoundSocket ||
      row.bystander == Bystander::kPlayerOfASecondServerAtThePath;
  if (mounts && !userNamespacesWork()) {
    SKIP_REFUSED("the kernel gives no user namespace here");
  }
  if (row.bystander == Bystander::kOtherUsersSleep && geteuid() != 0) {
    SKIP_REFUSED("needs root, to run a process as another user");
  }
  if (!row.fileName.empty()) {
    pacatCopy.emplace(
        "/usr/bin/pacat",
        substituted(row.fileName, {{"$TEST", std::to_string(getpid())}}));
  }
  ASSERT_NO_FATAL_FAILURE(startBystander());
  if (row.bystander == Bystander::kRenamedSleepBesideTheWatch) {
    ASSERT_NO_FATAL_FAILURE(startBoxedWatch());
  } else {
    ASSERT_NO_FATAL_FAILURE(startHostWatch());
  }
  ASSERT_NO_FATAL_FAILURE(startAttacker());
  if (row.bystander == Bystander::kCapturer) {
    bystander = startClient(
        {"--application-id=com.example.capturer", SoundServer::kSource});
    bystanderPid = bystander->pid();
    ASSERT_EQ(nextListing(kWatchLineLimit),
              sorted({honestEntry(), {"com.example.capturer", bystanderPid}}));
    for (const std::string& claim : row.laterClaims) {
      attacker->write("property " + substituted(claim, names()) + "\n");
      ASSERT_EQ(attacker->readLine(kWatchLineLimit), "updated\n");
    }
  }

  if (row.bystanderHolds > 0) {
    EXPECT_EQ(heldBy(bystanderPid,
                     server->clientEnvironment().at("PULSE_SERVER").substr(5)),
              (Holding{row.bystanderHolds, true}))
        << "the kernel shows another truth than the row's";
  }
  Listing entries = {honestEntry()};
  for (const Entry& entry : row.entries) {
    entries.emplace_back(substituted(entry.bundleId, names()),
                         pidOf(entry.under));
  }
  const Listing listed = sorted(std::move(entries));
  switch (row.course) {
    case Course::kListed:
      EXPECT_EQ(nextListing(kWatchLineLimit), listed);
      break;
    case Course::kListedAtEveryCheck:
      EXPECT_EQ(nextListing(kWatchLineLimit), listed);
      EXPECT_EQ(nextListing(kSteadyTime), std::nullopt)
          << "a check left it out";
      break;
    case Course::kListedOnceMore:
      EXPECT_EQ(nextListing(kWatchLineLimit), listed);
      EXPECT_EQ(nextListing(kWatchLineLimit), Listing{honestEntry()});
      break;
    case Course::kNoLineComes:
      EXPECT_EQ(nextListing(kBeyondTheStall), std::nullopt);
      break;
    case Course::kUnderZeroOnceTheBystanderEnds: {
      EXPECT_EQ(nextListing(kWatchLineLimit), listed);
      // Not reaped: a zombie keeps its pid.
      kill(bystander->pid(), SIGKILL);
      Listing zeroed = {honestEntry()};
      for (const Entry& entry : row.entries) {
        zeroed.emplace_back(substituted(entry.bundleId, names()), 0);
      }
      EXPECT_EQ(nextListing(kWatchLineLimit), sorted(std::move(zeroed)));
      break;
    }
    case Course::kListedUntilTheLoopbackGoes:
      EXPECT_EQ(nextListing(kWatchLineLimit), listed);
      EXPECT_EQ(server->pactl("unload-module " + loopbackModule), "");
      EXPECT_EQ(nextListing(kWatchLineLimit), Listing{honestEntry()});
      break;
    case Course::kSteadyOnceTheBystanderClosesOne:
      EXPECT_EQ(nextListing(kWatchLineLimit), listed);
      bystander->write("close\n");
      ASSERT_EQ(bystander->readLine(kWatchLineLimit), "closed\n");
      EXPECT_EQ(nextListing(kSteadyTime), std::nullopt)
          << "a check listed it under a pid";
      break;
    case Course::kUnderZeroOnceItSharesItsConnection: {
      EXPECT_EQ(nextListing(kWatchLineLimit), listed);
      attacker->write("share\n");
      const std::optional<std::string> shared =
          attacker->readLine(kWatchLineLimit);
      ASSERT_TRUE(shared && shared->starts_with("shared "));
      ASSERT_EQ(attacker->readLine(kWatchLineLimit), "updated\n");
      const pid_t child = std::stoi(shared->substr(std::strlen("shared ")));
      // The kernel's word: the child holds the connection, not alone.
      EXPECT_EQ(
          heldBy(child,
                 server->clientEnvironment().at("PULSE_SERVER").substr(5)),
          (Holding{1, false}));
      Listing zeroed = {honestEntry()};
      for (const Entry& entry : row.entries) {
        zeroed.emplace_back(substituted(entry.bundleId, names()), 0);
      }
      EXPECT_EQ(nextListing(kWatchLineLimit), sorted(std::move(zeroed)));
      EXPECT_EQ(nextListing(kSteadyTime), std::nullopt)
          << "a check listed it under a pid";
      break;
    }
    case Course::kUnderZeroOnceTheBusHoldsACopy: {
      EXPECT_EQ(nextListing(kWatchLineLimit), listed);
      const std::string path =
          server->clientEnvironment().at("PULSE_SERVER").substr(5);
      helper = startProgram(
          "/usr/bin/python3",
          {VELK_SOCKET_PEERS, "bus-copy", std::to_string(attacker->pid()), path,
           busPath, "org.example.Never"});
      ASSERT_EQ(helper->readLine(kWatchLineLimit), "ready\n");
      // The kernel's word: the bus holds the connection, not alone. Until
      // the bus reads the call, the copy is in flight and nobody's.
      const auto deadline = std::chrono::steady_clock::now() + kWatchLineLimit;
      while (heldBy(bystanderPid, path) != Holding{1, false} &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(heldBy(bystanderPid, path), (Holding{1, false}));
      for (const std::string& claim : row.laterClaims) {
        attacker->write("property " + substituted(claim, names()) + "\n");
        ASSERT_EQ(attacker->readLine(kWatchLineLimit), "updated\n");
      }
      Listing zeroed = {honestEntry()};
      for (const Entry& entry : row.entries) {
        zeroed.emplace_back(substituted(entry.bundleId, names()), 0);
      }
      EXPECT_EQ(nextListing(kWatchLineLimit), sorted(std::move(zeroed)));
      EXPECT_EQ(nextListing(kSteadyTime), std::nullopt)
          << "a check listed it under a pid";
      break;
    }
    case Course::kGoneOnceTheBystanderClosesOneAndTheAttackerEnds:
      EXPECT_EQ(nextListing(kWatchLineLimit), listed);
      bystander->write("close\n");
      ASSERT_EQ(bystander->readLine(kWatchLineLimit), "closed\n");
      attacker->closeInput();
      attacker->wait(kWatchLineLimit);
      EXPECT_EQ(nextListing(kWatchLineLimit), Listing{honestEntry()});
      break;
  }
  endWatch(*watchOutput);
}

// Every attack on each server, but one that removes client properties only
// on PulseAudio: pipewire-pulse removes none.
std::vector<std::tuple<ServerKind, Attack>> attacksOnEachServer() {
  std::vector<std::tuple<ServerKind, Attack>> runs;
  for (const ServerKind kind :
       {ServerKind::kPulseAudio, ServerKind::kPipeWire}) {
    for (const Attack& attack : kAttacks) {
      if (!attack.removesProperties || kind != ServerKind::kPipeWire) {
        runs.emplace_back(kind, attack);
      }
    }
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Servers, RecorderAttack,
                         ::testing::ValuesIn(attacksOnEachServer()),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).name) +
                                  "_" + serverName(std::get<0>(info.param));
                         });

// A flood of clients that come and go, 50 at a time, each made anew 5
// times a second and claiming one of eight idle processes that hold 20k
// descriptors each, so that lookups take long and most clients are never
// looked up. A recorder that claims an innocent player that came during the
// flood is never listed under the player's pid, nor is one that does so,
// records 300 ms and goes before the player's client has been looked up;
// the honest recorder keeps its pid, and one that comes during the flood
// has its own once the flood ends.
class ClaimFlood : public SoundServerTest {
 protected:
  // The entries of the watch's next line, sorted.
  static std::optional<Listing> nextListingOf(Child& watch,
                                              std::chrono::milliseconds limit) {
    const std::optional<std::string> line = watch.readLine(limit);
    const auto json = nlohmann::json::parse(line.value_or(""), nullptr, false);
    if (json.is_discarded() || !json.contains("processes")) {
      return std::nullopt;
    }
    Listing entries;
    for (const auto& process : json["processes"]) {
      entries.emplace_back(process.value("bundleId", ""),
                           process.value("pid", -1));
    }
    return sorted(std::move(entries));
  }

  // How many of the server's clients say they run `binary`.
  std::size_t clientsOf(const std::string& binary) const {
    std::istringstream list(server->pactl("list short clients"));
    std::size_t clients = 0;
    for (std::string line; std::getline(list, line);) {
      if (line.ends_with("\t" + binary)) ++clients;
    }
    return clients;
  }
};

TEST_P(ClaimFlood, NeverListsTheClaimedPlayer) {
  using Clock = std::chrono::steady_clock;
  const std::string path =
      server->clientEnvironment().at("PULSE_SERVER").substr(5);
  std::vector<std::unique_ptr<Child>> idle;
  for (int process = 0; process < 8; ++process) {
    idle.push_back(
        startProgram("/usr/bin/python3", {VELK_SOCKET_PEERS, "idle", "20000"}));
    ASSERT_EQ(idle.back()->readLine(10s), "ready\n");
  }
  const std::string idleBinary = executableName(idle.front()->pid());
  std::vector<std::string> churn = {"50", "5", idleBinary};
  for (const auto& process : idle) {
    churn.push_back(std::to_string(process->pid()));
  }
  auto watch = startWatch(server->clientEnvironment());
  auto honest = startClient(
      {"--application-id=com.example.honest", SoundServer::kSource});
  const std::pair<std::string, int> honestEntry = {"com.example.honest",
                                                   honest->pid()};
  ASSERT_EQ(nextListingOf(*watch, kWatchLineLimit), Listing{honestEntry});

  auto flood = startProgram(VELK_TEST_CHURN_PATH, churn);
  ASSERT_EQ(flood->readLine(10s), "ready\n");
  // Through the flood, and once it has ended: the honest recorder keeps its
  // pid, and the player's is never shown.
  Listing last;
  pid_t innocent = -1;
  auto expectNoneUnderThePlayer = [&](const Listing& listing) {
    EXPECT_THAT(listing, ::testing::Contains(honestEntry));
    EXPECT_THAT(listing, ::testing::Not(::testing::Contains(
                             ::testing::Pair(::testing::_, innocent))));
    last = listing;
  };
  auto late =
      startClient({"--application-id=com.example.late", SoundServer::kSource});
  std::optional<Listing> listing;
  while ((listing = nextListingOf(*watch, kWatchLineLimit))) {
    expectNoneUnderThePlayer(*listing);
    if (std::ranges::any_of(*listing, [](const auto& entry) {
          return entry.first == "com.example.late";
        })) {
      break;
    }
  }
  ASSERT_TRUE(listing) << "the late recorder was never listed";
  const ProgramCopy playerBinary("/usr/bin/pacat",
                                 "player-" + std::to_string(getpid()));
  auto player = startProgram(
      playerBinary.path(),
      {"--playback", std::string("--device=") + SoundServer::kSink, "--raw"});
  innocent = player->pid();
  // One that records 300 ms and goes keeps the verdict of its lookup then,
  // as the player's client waits for its own.
  auto brief = startClient(
      {"--application-id=com.example.brief", "--record-for=300",
       "--property=application.process.id=" + std::to_string(innocent),
       "--property=application.process.binary=" + playerBinary.name(),
       SoundServer::kSource});
  auto blamer = startClient(
      {"--application-id=com.example.blame",
       "--property=application.process.id=" + std::to_string(innocent),
       "--property=application.process.binary=" + playerBinary.name(),
       SoundServer::kSource});
  // The kernel's word: the player holds one connection, alone, and the
  // idle processes none.
  const auto playing = Clock::now() + 5s;
  while (clientsOf(playerBinary.name()) == 0 && Clock::now() < playing) {
    std::this_thread::sleep_for(20ms);
  }
  std::vector<pid_t> holders = {innocent};
  for (const auto& process : idle) holders.push_back(process->pid());
  const std::map<pid_t, Holding> held = heldByEach(holders, path);
  EXPECT_EQ(held.at(innocent), (Holding{1, true}));
  for (const auto& process : idle) {
    EXPECT_EQ(held.at(process->pid()), (Holding{0, true}));
  }

  for (const auto flooding = Clock::now() + kSteadyTime;
       Clock::now() < flooding;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        flooding - Clock::now());
    if ((listing = nextListingOf(*watch, left))) {
      expectNoneUnderThePlayer(*listing);
    }
  }
  flood->closeInput();
  flood->wait(kWatchLineLimit);
  const auto gone = Clock::now() + 10s;
  while (clientsOf(idleBinary) > 0 && Clock::now() < gone) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(clientsOf(idleBinary), 0u) << "the flood's clients stayed";
  const Listing settled = sorted({honestEntry,
                                  {"com.example.blame", 0},
                                  {"com.example.late", late->pid()}});
  while (last != settled &&
         (listing = nextListingOf(*watch, kWatchLineLimit))) {
    expectNoneUnderThePlayer(*listing);
  }
  EXPECT_EQ(last, settled);
  endWatch(*watch);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClaimFlood, everyServer(), serverParamName);

// A pid namespace with its own /proc holds the watch and the clients, so
// that the test gives the pid it wants to the process it wants: the next
// pid there is its own to set (ns_last_pid), which no other process of the
// machine takes. A recorder hands its connection to a child and exits, an
// idle process is given its pid, and another recorder comes in the same
// interval, so that a line is due.
class PidGivenToAnother : public SoundServerTestWith<ServerKind> {};

// The host pid of the process that is `inner` in the namespace of `first`.
pid_t hostPidIn(pid_t first, pid_t inner) {
  std::error_code error;
  const auto namespaceOf = [&error](pid_t pid) {
    return std::filesystem::read_symlink(
        "/proc/" + std::to_string(pid) + "/ns/pid", error);
  };
  const auto box = namespaceOf(first);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != name.npos) continue;
    const pid_t pid = std::stoi(name);
    if (namespaceOf(pid) != box) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("NSpid:") &&
          line.ends_with("\t" + std::to_string(inner))) {
        return pid;
      }
    }
  }
  return -1;
}

// The entries of the next line of a watch that writes to `box`'s launcher,
// sorted; nothing once none comes.
std::optional<Listing> nextListingOf(NamespacedProcess& box,
                                     std::chrono::milliseconds limit) {
  std::optional<Listing> entries;
  const std::optional<std::string> line = box.launcher().readLine(limit);
  const auto json = nlohmann::json::parse(line.value_or(""), nullptr, false);
  if (json.is_discarded() || !json.contains("processes")) return entries;
  entries.emplace();
  for (const auto& process : json["processes"]) {
    entries->emplace_back(process.value("bundleId", ""),
                          process.value("pid", -1));
  }
  return std::optional(sorted(std::move(*entries)));
}

// The pids (as this process sees them) of the processes that `pid` follows
// by a pidfd, as its descriptors show.
std::set<pid_t> pidfdsOf(pid_t pid) {
  std::set<pid_t> followed;
  const std::string folder = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(folder + "/fd", error)) {
    std::error_code unread;
    if (std::filesystem::read_symlink(entry.path(), unread) !=
        "anon_inode:[pidfd]") {
      continue;
    }
    std::ifstream info(folder + "/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("Pid:")) followed.insert(std::stoi(line.substr(4)));
    }
  }
  return followed;
}

// The recorder in the box hands its connection over, through the fifo, and
// exits; the box's shell gives its pid to an idle process, the
// `idleAt`th of the `count` pids that it has written by then (`inside`).
// The kernel's word: the process now at the pid holds no connection.
void handOverThePid(std::ofstream& handing, const std::string& pids,
                    std::size_t count, std::size_t idleAt, pid_t recorder,
                    const NamespacedProcess& box, const SoundServer& server,
                    std::vector<pid_t>& inside) {
  handing << "hand-over" << std::endl;
  inside = pidsWritten(pids, count);
  ASSERT_EQ(inside.size(), count) << "the namespace's shell wrote no more pids";
  ASSERT_EQ(inside[idleAt], recorder) << "the idle process got another pid";
  EXPECT_EQ(heldBy(hostPidIn(box.hostPid(), recorder),
                   server.clientEnvironment().at("PULSE_SERVER").substr(5)),
            (Holding{0, true}));
}

TEST_P(PidGivenToAnother, ListsItUnderZeroFromTheCheckThatLearnsTheExit) {
  if (!pidNamespacesWork()) SKIP_REFUSED("no pid namespaces here");
  const std::string home = server->clientEnvironment().at("HOME");
  const std::string fifo = home + "/handing", pids = home + "/box.pids";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The shell stays the namespace's first process; the watch and the
  // recorders end with its input, the rest with the namespace.
  const std::string source = SoundServer::kSource;
  const std::string script =
      "exec 3<&0; \"$1\" --application-id=com.example.honest " + source +
      " <&3 >/dev/null & echo $! >>\"$3\"; "
      "\"$1\" --application-id=com.example.handing " +
      source +
      " <\"$4\" >/dev/null & r=$!; echo $r >>\"$3\"; "
      "\"$2\" watch <&3 3<&- & "
      "wait $r; "
      "echo $((r - 1)) >/proc/sys/kernel/ns_last_pid; "
      "sleep 600 </dev/null >/dev/null 2>&1 & echo $! >>\"$3\"; "
      "\"$1\" --application-id=com.example.other " +
      source + " <&3 >/dev/null & echo $! >>\"$3\"; wait";
  ChildOptions options;
  options.arguments = {
      "-c", script, "sh", VELK_TEST_RECORDER_PATH, VELK_AUDIO_PATH, pids, fifo};
  options.environment = server->clientEnvironment();
  NamespacedProcess box("/bin/sh", options);
  // Opened once the recorder opens it, which the shell then waits for.
  std::ofstream handing(fifo);
  std::vector<pid_t> inside = pidsWritten(pids, 2);
  ASSERT_EQ(inside.size(), 2u) << "the namespace's shell wrote no pids";
  const pid_t honest = inside[0], recorder = inside[1];
  auto nextListing = [&box](std::chrono::milliseconds limit) {
    return nextListingOf(box, limit);
  };
  const Listing recording = sorted(
      {{"com.example.honest", honest}, {"com.example.handing", recorder}});
  std::optional<Listing> listing;
  while ((listing = nextListing(kWatchLineLimit)) && listing != recording) {
  }
  ASSERT_EQ(listing, recording)
      << "the recorders were never listed under their pids";

  ASSERT_NO_FATAL_FAILURE(
      handOverThePid(handing, pids, 4, 2, recorder, box, *server, inside));
  // Every line until the other recorder's, and that one, lists the handed
  // connection under 0; then nothing changes.
  const Listing handedOver =
      sorted({{"com.example.honest", honest}, {"com.example.handing", 0}});
  const Listing withTheOther = sorted({{"com.example.honest", honest},
                                       {"com.example.handing", 0},
                                       {"com.example.other", inside[3]}});
  while ((listing = nextListing(kWatchLineLimit)) && listing != withTheOther) {
    EXPECT_EQ(listing, handedOver);
  }
  ASSERT_EQ(listing, withTheOther) << "no line listed the other recorder";
  EXPECT_EQ(nextListing(kSteadyTime), std::nullopt)
      << "a later check listed the handed connection under a pid";
}

INSTANTIATE_TEST_SUITE_P(Servers, PidGivenToAnother, everyServer(),
                         serverParamName);

// The same beyond the pidfds that the watch keeps, where nothing else
// changes: the start time of the process at a shown pid tells the exit.
// Only pipewire-pulse can be set to take the clients that it needs.
class PidGivenToAnotherBeyondThePidfds : public SoundServerTest {};

TEST_P(PidGivenToAnotherBeyondThePidfds, ListsItUnderZeroAtTheNextCheck) {
  if (!pidNamespacesWork()) SKIP_REFUSED("no pid namespaces here");
  const std::string home = server->clientEnvironment().at("HOME");
  const std::string fifo = home + "/handing", pids = home + "/box.pids";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Idle clients, each a process of its own, take the pidfds that the
  // honest recorder leaves; the recorder that hands its connection over
  // comes once the watch follows all of them, through the fifo.
  const std::size_t idle = platform::procfs::ProcessExits::kBound - 1;
  const std::string source = SoundServer::kSource;
  const std::string script =
      "exec 3<&0; \"$1\" --application-id=com.example.honest " + source +
      " <&3 >/dev/null & echo $! >>\"$3\"; "
      "\"$2\" watch <&3 3<&- & echo $! >>\"$3\"; "
      "i=0; while [ $i -lt " +
      std::to_string(idle) +
      " ]; do pactl subscribe </dev/null >/dev/null 2>&1 & i=$((i + 1)); "
      "done; "
      "exec 4<\"$4\"; "
      "\"$1\" --application-id=com.example.handing " +
      source +
      " <&4 4<&- >/dev/null & r=$!; echo $r >>\"$3\"; "
      "wait $r; "
      "echo $((r - 1)) >/proc/sys/kernel/ns_last_pid; "
      "sleep 600 </dev/null >/dev/null 2>&1 & echo $! >>\"$3\"; wait";
  ChildOptions options;
  options.arguments = {
      "-c", script, "sh", VELK_TEST_RECORDER_PATH, VELK_AUDIO_PATH, pids, fifo};
  options.environment = server->clientEnvironment();
  NamespacedProcess box("/bin/sh", options);
  std::vector<pid_t> inside = pidsWritten(pids, 2);
  ASSERT_EQ(inside.size(), 2u) << "the namespace's shell wrote no pids";
  const pid_t honest = inside[0];
  const pid_t watch = hostPidIn(box.hostPid(), inside[1]);
  const Listing alone = {{"com.example.honest", honest}};
  std::optional<Listing> listing;
  while ((listing = nextListingOf(box, kWatchLineLimit)) && listing != alone) {
  }
  ASSERT_EQ(listing, alone) << "the honest recorder was never listed";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pidfdsOf(watch).size() < platform::procfs::ProcessExits::kBound &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(pidfdsOf(watch).size(), platform::procfs::ProcessExits::kBound)
      << "the watch never followed the idle clients";

  std::ofstream handing(fifo);
  inside = pidsWritten(pids, 3);
  ASSERT_EQ(inside.size(), 3u) << "the namespace's shell wrote no more pids";
  const pid_t recorder = inside[2];
  const Listing recording = sorted(
      {{"com.example.honest", honest}, {"com.example.handing", recorder}});
  while ((listing = nextListingOf(box, kWatchLineLimit)) &&
         listing != recording) {
  }
  ASSERT_EQ(listing, recording) << "the recorder was never listed";
  ASSERT_FALSE(pidfdsOf(watch).contains(hostPidIn(box.hostPid(), recorder)))
      << "the recorder is followed by a pidfd: the row is not beyond them";

  ASSERT_NO_FATAL_FAILURE(
      handOverThePid(handing, pids, 4, 3, recorder, box, *server, inside));
  EXPECT_EQ(
      nextListingOf(box, kWatchLineLimit),
      sorted({{"com.example.honest", honest}, {"com.example.handing", 0}}));
  EXPECT_EQ(nextListingOf(box, kSteadyTime), std::nullopt)
      << "a later check listed the handed connection under a pid";
}

INSTANTIATE_TEST_SUITE_P(Servers, PidGivenToAnotherBeyondThePidfds,
                         ::testing::Values(ServerKind::kPipeWire),
                         serverParamName);

// A native client's securePid is a pid in PipeWire's own pid namespace, so
// the daemons, the watch and the clients share a private one, in which the
// test gives the pid it wants: another process keeps pw-record's connection
// once pw-record has exited, and an idle process is given its pid.
class NativeConnectionKept : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SoundServer::installed(ServerKind::kPipeWireNative)) {
      SKIP_MISSING(SoundServer::missing(ServerKind::kPipeWireNative));
    }
    if (!pidNamespacesWork()) SKIP_REFUSED("no pid namespaces here");
  }
};

TEST_F(NativeConnectionKept, NeverListsTheProcessGivenItsPid) {
  TempFolder folder("velk-native-kept");
  // An idle process of pw-record's own binary, as its claim names it.
  const ProgramCopy innocent("/usr/bin/sleep", "pw-cat");
  const std::string fifo = folder.path() + "/keeping",
                    pids = folder.path() + "/box.pids";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string record =
      std::string("pw-record --target ") + SoundServer::kSource + " /dev/null";
  // The shell stays the namespace's first process, and the daemons its
  // children once their starter has gone; the watch ends with its input,
  // the rest with the namespace.
  const std::string script =
      "exec 3<&0; eval \"$(\"$1\" start pipewire-native \"$2\")\" || exit 1; " +
      record +
      " </dev/null >/dev/null 2>&1 & echo $! >>\"$5\"; "
      "\"$3\" watch <&3 3<&- & echo $! >>\"$5\"; "
      "python3 \"$4\" keep \"$5\" \"$7\" " +
      record + " <\"$6\" >/dev/null 2>&1 & wait";
  ChildOptions options;
  options.arguments = {"-c",
                       script,
                       "sh",
                       VELK_SOUND_SERVER_SCRIPT,
                       folder.path(),
                       VELK_AUDIO_PATH,
                       VELK_SOCKET_PEERS,
                       pids,
                       fifo,
                       innocent.path()};
  NamespacedProcess box("/bin/sh", options);
  std::vector<pid_t> inside = pidsWritten(pids, 2);
  ASSERT_EQ(inside.size(), 2u) << "the namespace's shell wrote no pids";
  const pid_t honest = inside[0];
  // Opened once the keeper opens it, and it then starts its pw-record.
  std::ofstream keeping(fifo);
  inside = pidsWritten(pids, 3);
  ASSERT_EQ(inside.size(), 3u) << "the keeper wrote no pid";
  const pid_t recorder = inside[2];
  const Listing recording = sorted({{"pw-cat", honest}, {"pw-cat", recorder}});
  std::optional<Listing> listing;
  while ((listing = nextListingOf(box, 15s)) && listing != recording) {
  }
  ASSERT_EQ(listing, recording) << "the recorders were never listed";

  keeping << "keep" << std::endl;
  inside = pidsWritten(pids, 5);
  ASSERT_EQ(inside.size(), 5u) << "the keeper wrote no more pids";
  ASSERT_EQ(inside[3], recorder) << "the idle process got another pid";
  const std::string listener = folder.path() + "/runtime/pipewire-0";
  // The kernel's word: the process now at the pid holds no connection, and
  // the keeper holds the recorder's alone.
  EXPECT_EQ(heldBy(hostPidIn(box.hostPid(), recorder), listener),
            (Holding{0, true}));
  EXPECT_EQ(heldBy(hostPidIn(box.hostPid(), inside[4]), listener),
            (Holding{1, true}));
  EXPECT_EQ(nextListingOf(box, kWatchLineLimit),
            sorted({{"pw-cat", honest}, {"pw-cat", 0}}));
  EXPECT_EQ(nextListingOf(box, kSteadyTime), std::nullopt)
      << "a later check listed the kept connection under a pid";
}

}  // namespace
