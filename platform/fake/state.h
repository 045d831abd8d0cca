// The state behind the fake platform, shared by its files.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace fake {

struct Device {
  std::vector<std::string> tapList;
};

struct IOProc {
  AudioObjectID device;
  dispatch_queue_t queue;  // retained while the procedure exists
};

struct LedgerEntry {
  std::string what;
  bool released = false;
};

inline constexpr double kClockStart = 1000.0;

// Everything that reset() starts afresh: each default is written here once,
// and reset() assigns a new State.
struct State {
  Scenario scenario;
  std::vector<std::string> log;
  std::string standardOutput;
  std::string standardError;
  double clock = kClockStart;

  int enumeration = -1;
  std::map<std::string, std::size_t> statusCalls;
  std::size_t consentCalls = 0;
  std::map<std::string, std::size_t> consentCallsByService;
  std::size_t uuids = 0;

  AudioObjectID nextTap = 100;
  AudioObjectID nextDevice = 200;
  std::uintptr_t nextProc = 1;
  std::set<AudioObjectID> taps;
  std::map<AudioObjectID, Device> devices;
  std::map<platform::AudioDeviceIOProcID, IOProc> procs;
  std::vector<CreatedTap> createdTaps;
  std::vector<std::map<std::string, std::string>> createdDevices;
  std::vector<std::vector<std::string>> writtenTapLists;
  std::vector<std::string> ioQueueLabels;

  std::map<platform::ObjectRef, LedgerEntry> ledger;
  std::vector<std::string> ledgerFaults;
};

// Never destroyed: the process may exit while another thread is inside the
// fake.
State& state();
// One lock for everything: the fake is called from the main thread, the
// output queue and the end-of-input thread, and calls itself again through
// the objects that it makes.
std::unique_lock<std::recursive_mutex> lock();
void record(std::string entry);

std::string fourCharText(std::uint32_t code);
std::string procName(platform::AudioDeviceIOProcID proc);

}  // namespace fake
