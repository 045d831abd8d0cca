// The route of the kernel's capture devices: a program that opens the
// microphone itself (arecord -D hw:…, a JACK server, an app on alsa-lib
// alone) is seen by no sound server, but the kernel shows every capture
// substream's state to any user, and which processes hold its device node.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/linux/devices/substream_status.h"
#include "platform/linux/identity/process_exits.h"
#include "platform/linux/identity/socket_diagnostics.h"

namespace platform::devices {

// A process that captures from a device.
struct DeviceCapture {
  pid_t pid;          // 0: no process is vouched for
  std::string label;  // the binary's file name; never empty
  bool operator==(const DeviceCapture&) const = default;
};

// The process objects of captures whose process is not known, one per
// label, apart from the pulse route's and from the layer's objects.
inline constexpr std::uint32_t kFirstUnknownDeviceObject = 0x30000000;

// The label of a capture whose process is not known.
inline constexpr const char* kUnknownLabel = "unknown";

// Where the route reads. The shipped program reads the machine's own /proc
// and /dev; tests give a folder laid out like them, and clocks of their
// own.
struct Surroundings {
  std::string root;  // "" for the machine itself
  // CLOCK_BOOTTIME, which /proc/<pid>/stat's start times count in.
  std::function<std::chrono::nanoseconds()> bootTime;
  long ticksPerSecond;  // of those start times
  // The listeners of the sound servers whose clients the watch lists: their
  // processes' own captures feed those clients, who are listed instead.
  std::vector<std::string> serverSockets;
};
Surroundings thisMachine();

class CaptureDevices {
 public:
  // The longest that one check, or one notice between checks, spends
  // reading other processes' descriptors; what is left is read at the next.
  static constexpr std::chrono::milliseconds kSearchBudget{100};

  // Notices of opens and the exits of holders are served on `queue`, the
  // queue of the checks; where it is null (or the kernel gives no notice),
  // every status file is read at every check.
  CaptureDevices(Surroundings here, dispatch_queue_t queue);
  ~CaptureDevices();
  CaptureDevices(const CaptureDevices&) = delete;
  CaptureDevices& operator=(const CaptureDevices&) = delete;

  // The processes that capture now, or that captured since the last check,
  // one entry each (and one for all of those not vouched for).
  std::vector<DeviceCapture> checking();

  // What the latest check read, for the tests of its cost.
  std::size_t statusReads() const { return statusReads_; }

 private:
  struct Substream {
    std::string path;  // its status file
    Status status;
    // The boot clock when the watch first saw it open with this owner.
    std::chrono::nanoseconds seenOpen{0};
    bool capturedSince = false;  // at a reading since the last check
  };
  struct Node {
    std::string name;  // pcmC<C>D<D>c
    std::vector<Substream> substreams;
    bool noticed = false;  // opened or closed since it was last read
    // Opened since the last check, and not started when last read.
    bool starting = false;
    bool search = true;   // its holders must be found again
    bool opener = false;  // no holder could be seen: the opener stands
    std::map<pid_t, std::string> holders;  // at the latest search
  };
  // A search of the holders, which may take more than one check.
  struct Search {
    std::set<dev_t> wanted;
    pid_t after = 0;  // the last process read
    std::map<dev_t, std::map<pid_t, std::string>> holders;
    std::set<pid_t> servers;
  };

  void enumerate();
  // Reads a node's status files; true when one captures.
  bool read(Node& node);
  bool capturing(const Node& node) const;
  void searchHolders(std::vector<Node*> nodes);
  std::optional<DeviceCapture> opener(const Substream& substream);
  std::string labelOf(pid_t pid) const;

  void watchNotices();
  static void onNotice(void* self);
  static void onLater(void* self);
  void noticed();
  bool readStarting(bool noticedOnly);
  void readSoon();

  const Surroundings here_;
  dispatch_queue_t queue_;
  std::map<std::string, Node> nodes_;
  bool enumerated_ = false;
  bool rescan_ = false;
  int notices_ = -1;  // the inotify instance, where there is one
  int watchedSnd_ = -1;
  dispatch_source_t noticeSource_ = nullptr;
  bool readSoonDue_ = false;
  std::chrono::milliseconds readSoonPause_{20};
  procfs::ProcessExits exits_;
  std::optional<Search> pending_;
  std::set<pid_t> serverPids_;
  std::size_t statusReads_ = 0;
};

}  // namespace platform::devices
