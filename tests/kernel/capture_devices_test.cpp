// The watch against real capture devices, in a kernel that scripts/kernel-vm
// boots with snd-dummy (card 0) and snd-aloop (card 1): real programs open
// them, and what the watch lists is checked against the descriptors that
// the kernel shows. Each case runs as root in a chroot of the host's root,
// alone in its own booted kernel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/skips.h"
#include "tests/support/watch_child.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Program starts are slow under emulation.
constexpr seconds kLimit{30};
constexpr const char* kCapturerLabel = "velk-device-capturer";
// Another user's process is named by the kernel's name for it, which is cut
// to 15 bytes.
constexpr const char* kCapturerComm = "velk-device-cap";

bool inKernel() { return std::getenv("VELK_IN_KERNEL_VM") != nullptr; }

std::string readText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Whether the process holds the node, as its descriptors show it.
bool holds(pid_t pid, const std::string& node) {
  struct stat wanted;
  if (stat(node.c_str(), &wanted) != 0) return false;
  std::error_code error;
  for (const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    struct stat file;
    if (stat(entry.path().c_str(), &file) == 0 && S_ISCHR(file.st_mode) &&
        file.st_rdev == wanted.st_rdev) {
      return true;
    }
  }
  return false;
}

// A capturer of the tests' own; its "ready PID TID" line says that it has
// reached its stage.
struct Capturer {
  std::unique_ptr<Child> child;
  pid_t pid = 0;     // the process that holds the device now
  pid_t opener = 0;  // the thread that opened it
};

Capturer startCapturer(std::vector<std::string> arguments,
                       std::optional<uid_t> user = std::nullopt,
                       bool waitReady = true) {
  ChildOptions options;
  options.arguments = std::move(arguments);
  options.userId = user;
  Capturer capturer;
  capturer.child = std::make_unique<Child>(VELK_DEVICE_CAPTURER_PATH, options);
  if (!waitReady) return capturer;
  const auto line = capturer.child->readLine(kLimit);
  if (!line || !line->starts_with("ready ")) {
    ADD_FAILURE() << "the capturer is not ready: "
                  << capturer.child->wait(seconds(1)).error;
    return capturer;
  }
  std::sscanf(line->c_str(), "ready %d %d", &capturer.pid, &capturer.opener);
  return capturer;
}

std::string line(const std::vector<std::pair<std::string, int>>& processes) {
  return watchLine(processes);
}

std::unique_ptr<Child> watchAs(std::optional<uid_t> user = std::nullopt) {
  ChildOptions options;
  options.arguments = {"watch"};
  options.userId = user;
  auto watch = std::make_unique<Child>(VELK_AUDIO_PATH, options);
  EXPECT_EQ(watch->readLine(kLimit), watchLine({}));
  return watch;
}

const std::string kDummy = "/dev/snd/pcmC0D0c";

class KernelDevices : public testing::Test {
 protected:
  void SetUp() override {
    if (!inKernel()) {
      SKIP_NOT_APPLICABLE("runs in the kernel that scripts/kernel-vm boots");
    }
  }
};

TEST_F(KernelDevices, ArecordIsListedUnderItsPidByItsBinary) {
  auto watch = watchAs();
  ChildOptions options;
  options.arguments = {"-q", "-D", "hw:0,0", "-f",    "S16_LE",
                       "-c", "2",  "-r",     "48000", "/dev/null"};
  // arecord is aplay under another name: the binary's own name is listed.
  Child arecord("/usr/bin/arecord", options);
  EXPECT_TRUE(readUntilLine(*watch, line({{"aplay", arecord.pid()}}), kLimit));
  EXPECT_TRUE(holds(arecord.pid(), kDummy));
  arecord.wait(milliseconds(0));
  // Under its pid to the end, and then not at all.
  EXPECT_EQ(watch->readLine(kLimit), line({}));
  endWatch(*watch);
}

TEST_F(KernelDevices, ASecondThreadsOpenIsListedUnderItsProcess) {
  auto watch = watchAs();
  Capturer capturer = startCapturer({"hw:0,0", "running", "--thread"});
  ASSERT_NE(capturer.pid, capturer.opener);
  EXPECT_TRUE(
      readUntilLine(*watch, line({{kCapturerLabel, capturer.pid}}), kLimit));
  EXPECT_TRUE(holds(capturer.pid, kDummy));
  capturer.child->closeInput();
  EXPECT_TRUE(readUntilLine(*watch, line({}), kLimit));
  endWatch(*watch);
}

// The opener forks and exits at once; the child starts the capture once the
// parent is gone. The parent's number is never listed.
TEST_F(KernelDevices, TheChildOfAnOpenerThatExitedIsListed) {
  auto watch = watchAs();
  Capturer capturer = startCapturer({"hw:0,0", "running", "--fork"});
  const pid_t parent = capturer.child->pid();
  ASSERT_NE(capturer.pid, parent);
  const std::string expected = line({{kCapturerLabel, capturer.pid}});
  bool listed = false;
  for (int lines = 0; lines < 10 && !listed; ++lines) {
    const auto next = watch->readLine(kLimit);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->find("\"pid\":" + std::to_string(parent) + "}"),
              std::string::npos)
        << *next;
    listed = *next == expected;
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE(holds(capturer.pid, kDummy));
  EXPECT_FALSE(holds(parent, kDummy));
  kill(capturer.pid, SIGTERM);
  EXPECT_TRUE(readUntilLine(*watch, line({}), kLimit));
  endWatch(*watch);
}

// Two programs share card 0's first substream through dsnoop: the first
// opened and started it, the second attached to it.
TEST_F(KernelDevices, BothProgramsOfADsnoopAreListed) {
  std::ofstream(std::string(std::getenv("HOME")) + "/.asoundrc")
      << readText(VELK_DSNOOP_CONF);
  auto watch = watchAs();
  Capturer first = startCapturer({"shared", "running"});
  Capturer second = startCapturer({"shared", "running"});
  EXPECT_TRUE(readUntilLine(
      *watch, line({{kCapturerLabel, first.pid}, {kCapturerLabel, second.pid}}),
      kLimit));
  EXPECT_TRUE(holds(first.pid, kDummy));
  EXPECT_TRUE(holds(second.pid, kDummy));
  second.child->closeInput();
  first.child->closeInput();
  EXPECT_TRUE(readUntilLine(*watch, line({}), kLimit));
  endWatch(*watch);
}

// Started just after a check, a capture of 600 ms ends before the next one:
// only the kernel's notice of the open tells it.
TEST_F(KernelDevices, ACaptureBetweenTwoChecksIsListedAtTheNext) {
  auto watch = watchAs();
  Capturer marker = startCapturer({"hw:1,0", "running"});
  ASSERT_TRUE(
      readUntilLine(*watch, line({{kCapturerLabel, marker.pid}}), kLimit));
  Capturer brief =
      startCapturer({"hw:0,0", "running", "--go", "--ms", "600"}, {}, false);
  marker.child->closeInput();
  // The list changes at a check; the capture starts right after it.
  ASSERT_TRUE(readUntilLine(*watch, line({}), kLimit));
  brief.child->write("\n");
  const auto ready = brief.child->readLine(kLimit);
  ASSERT_TRUE(ready && ready->starts_with("ready "));
  std::sscanf(ready->c_str(), "ready %d", &brief.pid);
  EXPECT_TRUE(
      readUntilLine(*watch, line({{kCapturerLabel, brief.pid}}), kLimit));
  endWatch(*watch);
}

// Opened and configured, as a sound server probes a card, but not started:
// a capture beside it on the loopback card is what is listed.
TEST_F(KernelDevices, ADeviceOpenedButNotStartedIsNotListed) {
  auto watch = watchAs();
  Capturer probe = startCapturer({"hw:0,0", "prepared"});
  EXPECT_TRUE(holds(probe.pid, kDummy));
  EXPECT_NE(
      readText("/proc/asound/card0/pcm0c/sub0/status").find("state: PREPARED"),
      std::string::npos);
  Capturer loopback = startCapturer({"hw:1,0", "running"});
  const std::string expected = line({{kCapturerLabel, loopback.pid}});
  bool listed = false;
  for (int lines = 0; lines < 10 && !listed; ++lines) {
    const auto next = watch->readLine(kLimit);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->find("\"pid\":" + std::to_string(probe.pid) + "}"),
              std::string::npos)
        << *next;
    listed = *next == expected;
  }
  EXPECT_TRUE(listed);
  endWatch(*watch);
}

// Another user's capturer, whose descriptors the watch cannot read: the
// thread that the kernel recorded as the opener stands for its process,
// since it started before the watch saw the open.
TEST_F(KernelDevices, AnotherUsersCapturerIsListedByItsOpener) {
  // No udev in the booted kernel gives the user its nodes.
  for (const auto& node : fs::directory_iterator("/dev/snd")) {
    fs::permissions(node.path(), fs::perms::all);
  }
  auto watch = watchAs(65534);
  Capturer capturer = startCapturer({"hw:0,0", "running", "--thread"}, 65533);
  ASSERT_NE(capturer.pid, capturer.opener);
  EXPECT_TRUE(
      readUntilLine(*watch, line({{kCapturerComm, capturer.pid}}), kLimit));
  capturer.child->closeInput();
  EXPECT_TRUE(readUntilLine(*watch, line({}), kLimit));
  endWatch(*watch);
}

// The environment that `scripts/sound-server start` gives its clients.
std::map<std::string, std::string> serverEnvironment(const std::string& out) {
  std::map<std::string, std::string> environment;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("export ")) continue;
    const std::size_t equals = line.find('=');
    environment[line.substr(7, equals - 7)] = line.substr(equals + 1);
  }
  return environment;
}

// The daemon of a private server records card 0 for its client, parecord:
// the client is listed, the daemon that holds the device is not. There is no
// udev in the booted kernel: the server is given the device by name.
void serverRecordsForItsClient(const std::string& kind,
                               const std::string& daemon,
                               const std::string& tool,
                               std::vector<std::string> giveDevice) {
  fs::create_directories("/tmp/server");
  ChildOptions start;
  start.arguments = {"start", kind, "/tmp/server"};
  const ChildResult started =
      runChild(VELK_SOUND_SERVER_SCRIPT, start, "", seconds(60));
  ASSERT_EQ(started.status, 0) << started.error;
  const auto environment = serverEnvironment(started.output);
  ChildOptions load;
  load.environment = environment;
  load.arguments = std::move(giveDevice);
  ASSERT_EQ(runChild(tool, load, "", seconds(30)).status, 0);
  pid_t server = 0;
  std::istringstream pids(readText("/tmp/server/pids"));
  for (pid_t pid; pids >> pid;) {
    if (readText("/proc/" + std::to_string(pid) + "/comm") == daemon + "\n") {
      server = pid;
    }
  }
  ASSERT_NE(server, 0);

  ChildOptions watchOptions;
  watchOptions.arguments = {"watch"};
  watchOptions.environment = environment;
  Child watch(VELK_AUDIO_PATH, watchOptions);
  ChildOptions record;
  record.environment = environment;
  record.arguments = {"--device=velk_mic", "/dev/null"};
  Child parecord("/usr/bin/parecord", record);
  // parecord is pacat under another name.
  EXPECT_TRUE(readUntilLine(watch, line({{"pacat", parecord.pid()}}), kLimit));
  EXPECT_TRUE(holds(server, kDummy));
  EXPECT_FALSE(holds(parecord.pid(), kDummy));
  parecord.wait(milliseconds(0));
  EXPECT_TRUE(readUntilLine(watch, line({}), kLimit));
  endWatch(watch);
  ChildOptions stop;
  stop.arguments = {"stop", "/tmp/server"};
  runChild(VELK_SOUND_SERVER_SCRIPT, stop, "", seconds(30));
}

TEST_F(KernelDevices, ThePulseServersOwnCaptureIsLeftOut) {
  serverRecordsForItsClient("pulseaudio", "pulseaudio", "/usr/bin/pactl",
                            {"load-module", "module-alsa-source",
                             "device=hw:0,0", "source_name=velk_mic"});
}

// The PipeWire daemon is told as the holder of its pipewire-0 listener.
TEST_F(KernelDevices, ThePipeWireDaemonsOwnCaptureIsLeftOut) {
  serverRecordsForItsClient(
      "pipewire", "pipewire", "/usr/bin/pw-cli",
      {"create-node", "adapter",
       "{ factory.name=api.alsa.pcm.source node.name=velk_mic "
       "media.class=Audio/Source api.alsa.path=hw:0,0 object.linger=true }"});
}

// A JACK server, which the watch does not speak to, holds card 0.
TEST_F(KernelDevices, AJackServerIsListed) {
  auto watch = watchAs();
  ChildOptions options;
  options.environment = {{"JACK_NO_AUDIO_RESERVATION", "1"}};
  options.arguments = {"--no-realtime", "-d", "alsa", "-d", "hw:0", "-r",
                       "48000",         "-p", "1024", "-n", "2"};
  Child jackd("/usr/bin/jackd", options);
  EXPECT_TRUE(readUntilLine(*watch, line({{"jackd", jackd.pid()}}), kLimit));
  EXPECT_TRUE(holds(jackd.pid(), kDummy));
  jackd.wait(milliseconds(0));
  EXPECT_TRUE(readUntilLine(*watch, line({}), kLimit));
  endWatch(*watch);
}

// Booted without a sound card: no status files, no device nodes.
TEST_F(KernelDevices, NoSoundCardListsNothingAndSaysNothing) {
  ASSERT_FALSE(fs::exists("/proc/asound/card0"));
  auto watch = watchAs();
  // Several checks go by; none lists anything.
  EXPECT_EQ(watch->readLine(seconds(4)), std::nullopt);
  endWatch(*watch);
}

}  // namespace
