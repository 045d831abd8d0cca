// The route of the capture devices on a machine of the test's own: a folder
// laid out like / whose status files are those that a booted kernel printed
// (tests/linux/devices/recorded), whose device node is a link to /dev/null
// (a character device that any user can stat), and whose processes are
// folders of links.
#include "platform/linux/devices/capture_devices.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_folder.h"

namespace platform::devices {
void PrintTo(const DeviceCapture& capture, std::ostream* out) {
  *out << "{" << capture.pid << ", \"" << capture.label << "\"}";
}
}  // namespace platform::devices

namespace {

using platform::devices::CaptureDevices;
using platform::devices::captures;
using platform::devices::DeviceCapture;
using platform::devices::parseStatus;
using platform::devices::State;
using platform::devices::Status;
using platform::devices::Surroundings;
namespace fs = std::filesystem;

std::string recorded(const std::string& name) {
  std::ifstream file(std::string(VELK_RECORDED_DEVICES) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

struct StatusCase {
  const char* file;
  State state;
  pid_t owner;
  bool captures;
};

class RecordedStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(RecordedStatus, TellsItsStateAndItsOpener) {
  const StatusCase& row = GetParam();
  const Status status = parseStatus(recorded(row.file));
  EXPECT_EQ(status.state, row.state);
  EXPECT_EQ(status.owner, row.owner);
  EXPECT_EQ(captures(status.state), row.captures);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStateSeen, RecordedStatus,
    testing::Values(StatusCase{"status-closed", State::kClosed, 0, false},
                    StatusCase{"status-open", State::kOpen, 130, false},
                    StatusCase{"status-setup", State::kSetup, 137, false},
                    StatusCase{"status-prepared", State::kPrepared, 144, false},
                    StatusCase{"status-running", State::kRunning, 151, true},
                    StatusCase{"status-xrun", State::kXrun, 159, true},
                    StatusCase{"status-paused", State::kPaused, 121, false},
                    StatusCase{"status-running-thread", State::kRunning, 123,
                               true}),
    [](const auto& info) {
      std::string name = info.param.file;
      std::erase(name, '-');
      return name;
    });

TEST(RecordedStatus, AnEmptyOrStrangeTextIsNoCapture) {
  EXPECT_EQ(parseStatus("").state, State::kUnknown);
  EXPECT_EQ(parseStatus("state: SOMETHING\nowner_pid   : x\n"),
            (Status{State::kUnknown, 0}));
}

// A machine with one capture node, pcmC0D0c, of two substreams.
class Machine {
 public:
  Machine() : folder_("velk-devices") {
    const fs::path pcm = root() + "/proc/asound/card0/pcm0c";
    fs::create_directories(pcm / "sub0");
    fs::create_directories(pcm / "sub1");
    fs::create_directories(pcm.parent_path() / "pcm0p/sub0");
    status(0, "status-closed");
    status(1, "status-closed");
    fs::create_directories(root() + "/dev/snd");
    fs::create_symlink("/dev/null", root() + "/dev/snd/pcmC0D0c");
    fs::create_directories(root() + "/elsewhere");
    std::ofstream(root() + "/elsewhere/pcmC0D0c") << "";
  }

  std::string root() const { return folder_.path(); }

  void status(int sub, const std::string& recordedFile) {
    std::ofstream(root() + "/proc/asound/card0/pcm0c/sub" +
                  std::to_string(sub) + "/status")
        << recorded(recordedFile);
  }

  // A process that the watch may read: its executable and descriptors.
  void process(pid_t pid, const std::string& executable,
               const std::vector<std::string>& descriptors) {
    const std::string folder = root() + "/proc/" + std::to_string(pid);
    fs::create_directories(folder + "/fd");
    fs::create_symlink(executable, folder + "/exe");
    std::ofstream(folder + "/comm")
        << fs::path(executable).filename().string() << "\n";
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
      fs::create_symlink(descriptors[i],
                         folder + "/fd/" + std::to_string(i + 3));
    }
  }

  // Another user's process: its status, stat and name, nothing else.
  void stranger(pid_t pid, const std::string& comm) {
    const std::string folder = root() + "/proc/" + std::to_string(pid);
    fs::create_directories(folder);
    std::ofstream(folder + "/comm") << comm << "\n";
  }

  void file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root() + path).parent_path());
    std::ofstream(root() + path) << text;
  }

  std::string node() const { return root() + "/dev/snd/pcmC0D0c"; }

 private:
  TempFolder folder_;
};

struct Clock {
  std::chrono::nanoseconds now{std::chrono::seconds(5)};
};

Surroundings at(const Machine& machine, Clock& clock,
                std::vector<std::string> serverSockets = {}) {
  return Surroundings{machine.root(), [&clock] { return clock.now; }, 100,
                      std::move(serverSockets)};
}

using Captures = std::vector<DeviceCapture>;

TEST(CaptureDevices, NoCardNoStatusFilesNothing) {
  TempFolder empty("velk-devices");
  Clock clock;
  CaptureDevices devices(
      Surroundings{empty.path(), [&clock] { return clock.now; }, 100, {}},
      nullptr);
  EXPECT_EQ(devices.checking(), Captures{});
  EXPECT_EQ(devices.checking(), Captures{});
}

struct HolderCase {
  const char* name;
  const char* status;
  Captures listed;
};

class ByItsHolder : public testing::TestWithParam<HolderCase> {};

// The holder is the process whose descriptor is the node's device; a link
// that only bears the node's name, or another device, is not.
TEST_P(ByItsHolder, ListsWhatTheStateSays) {
  Machine machine;
  machine.status(0, GetParam().status);
  machine.process(151, "/usr/bin/arecord", {"/dev/zero", machine.node()});
  machine.process(152, "/usr/bin/namesake",
                  {machine.root() + "/elsewhere/pcmC0D0c"});
  machine.process(153, "/usr/bin/other", {"/dev/zero"});
  Clock clock;
  CaptureDevices devices(at(machine, clock), nullptr);
  EXPECT_EQ(devices.checking(), GetParam().listed);
}

INSTANTIATE_TEST_SUITE_P(
    States, ByItsHolder,
    testing::Values(HolderCase{"Running", "status-running", {{151, "arecord"}}},
                    HolderCase{"Xrun", "status-xrun", {{151, "arecord"}}},
                    HolderCase{"OpenedOnly", "status-open", {}},
                    HolderCase{"Configured", "status-setup", {}},
                    HolderCase{"Prepared", "status-prepared", {}},
                    HolderCase{"Paused", "status-paused", {}},
                    HolderCase{"Closed", "status-closed", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureDevices, ACaptureThatStopsIsListedAtOneMoreCheckThenGoes) {
  Machine machine;
  machine.status(0, "status-running");
  machine.process(151, "/usr/bin/arecord", {machine.node()});
  Clock clock;
  CaptureDevices devices(at(machine, clock), nullptr);
  EXPECT_EQ(devices.checking(), (Captures{{151, "arecord"}}));
  machine.status(0, "status-closed");
  EXPECT_EQ(devices.checking(), (Captures{{151, "arecord"}}));
  EXPECT_EQ(devices.checking(), Captures{});
}

TEST(CaptureDevices, EveryProcessSharingTheDeviceThroughDsnoop) {
  Machine machine;
  machine.status(0, "status-running-dsnoop");
  machine.process(120, "/usr/bin/first", {"/dev/zero", machine.node()});
  machine.process(126, "/usr/bin/second", {machine.node()});
  Clock clock;
  CaptureDevices devices(at(machine, clock), nullptr);
  EXPECT_EQ(devices.checking(), (Captures{{120, "first"}, {126, "second"}}));
}

// The opener (179) forked and exited; its child holds the device, and the
// opener's number now names a process that holds nothing.
TEST(CaptureDevices, TheChildThatHoldsItNotTheOpenersNumber) {
  Machine machine;
  machine.status(0, "status-running-forked");
  machine.process(179, "/usr/bin/later", {"/dev/zero"});
  machine.process(185, "/usr/bin/capturer", {machine.node()});
  Clock clock;
  CaptureDevices devices(at(machine, clock), nullptr);
  EXPECT_EQ(devices.checking(), (Captures{{185, "capturer"}}));
}

// Where no holder's descriptors can be read, the opener's thread (123, of
// process 120, as the kernel printed them) stands for its process, if that
// thread started before the watch first saw the substream open.
struct OpenerCase {
  const char* name;
  bool threadThere;
  std::chrono::milliseconds firstSeen;
  Captures listed;
};

class TheOpener : public testing::TestWithParam<OpenerCase> {};

TEST_P(TheOpener, StandsOnlyIfItStartedBeforeTheOpenWasSeen) {
  const OpenerCase& row = GetParam();
  Machine machine;
  machine.status(0, "status-running-thread");
  machine.stranger(120, "cap");
  machine.file("/proc/120/status", recorded("process-status"));
  machine.file("/proc/120/stat", recorded("process-stat"));
  if (row.threadThere) {
    machine.file("/proc/123/status", recorded("thread-status"));
    machine.file("/proc/123/stat", recorded("thread-stat"));
  }
  Clock clock{row.firstSeen};
  CaptureDevices devices(at(machine, clock), nullptr);
  EXPECT_EQ(devices.checking(), row.listed);
  // What counts is the first sighting, not the time of a later check.
  clock.now += std::chrono::seconds(60);
  EXPECT_EQ(devices.checking(), row.listed);
}

// The thread started at 209 ticks: 2.09 s after boot.
INSTANTIATE_TEST_SUITE_P(
    Cases, TheOpener,
    testing::Values(OpenerCase{"StartedBefore",
                               true,
                               std::chrono::milliseconds(2200),
                               {{120, "cap"}}},
                    OpenerCase{"ANumberGivenAgainLater",
                               true,
                               std::chrono::milliseconds(2050),
                               {{0, "unknown"}}},
                    OpenerCase{"WithinTheTickItStarted",
                               true,
                               std::chrono::milliseconds(2095),
                               {{0, "unknown"}}},
                    OpenerCase{"Gone",
                               false,
                               std::chrono::milliseconds(5000),
                               {{0, "unknown"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A sound server's own capture feeds its clients, who are listed in its
// place: the server is the process that holds its listener, told by the
// socket's file.
TEST(CaptureDevices, TheServersOwnCaptureIsLeftOut) {
  Machine machine;
  const std::string path = machine.root() + "/native";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // The server's own thread opened it, as the kernel recorded it.
  machine.status(0, "status-running-thread");
  machine.file("/proc/123/status", recorded("thread-status"));
  machine.file("/proc/123/stat", recorded("thread-stat"));
  machine.process(
      120, "/usr/bin/pulseaudio",
      {machine.node(), "/proc/self/fd/" + std::to_string(listener)});
  machine.process(126, "/usr/bin/arecord", {machine.node()});
  Clock clock;
  CaptureDevices devices(at(machine, clock, {path}), nullptr);
  EXPECT_EQ(devices.checking(), (Captures{{126, "arecord"}}));
  close(listener);
}

// Without notices, every status file is read at every check; with them, a
// check while nothing is open reads nothing.
TEST(CaptureDevices, AQuietCheckReadsNothingWhereNoticesCome) {
  Machine machine;
  Clock clock;
  CaptureDevices polled(at(machine, clock), nullptr);
  polled.checking();
  polled.checking();
  EXPECT_EQ(polled.statusReads(), 2u);

  dispatch_queue_t queue = dispatch_queue_create("velk.devices.test", nullptr);
  {
    CaptureDevices noticed(at(machine, clock), queue);
    struct Reads {
      CaptureDevices* devices;
      std::size_t first = 0, second = 0;
    } reads{&noticed};
    dispatch_sync_f(queue, &reads, [](void* context) {
      auto& reads = *static_cast<Reads*>(context);
      reads.devices->checking();
      reads.first = reads.devices->statusReads();
      reads.devices->checking();
      reads.second = reads.devices->statusReads();
    });
    EXPECT_EQ(reads.first, 2u);
    EXPECT_EQ(reads.second, 0u);
    dispatch_sync_f(queue, nullptr, [](void*) {});
  }
  dispatch_release(queue);
}

}  // namespace
