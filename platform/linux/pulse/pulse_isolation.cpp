#include "platform/linux/pulse/pulse_isolation.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>

namespace platform::pulse {
namespace {

// In a remote session (SSH_CONNECTION set) libpulse looks for a server
// address published on the X display ($DISPLAY) whenever it creates a
// context, with a blocking X connection that no bound of ours can cut short:
// an X server that accepts and never answers (a stale forwarded display)
// holds the tick or the attempt for ever. Nothing else in
// this program uses the display, so it is taken from libpulse's sight; the
// price is that an address published only on the display is not found.
// PULSE_LOG_SYSLOG and PULSE_LOG_JOURNAL would send libpulse's log lines to
// a system log, over any target set below, and this program writes no log.
// This runs before main, while the process has a single thread: changing
// the environment later could race with a thread reading it.
__attribute__((constructor)) void keepLibpulseToItself() {
  unsetenv("DISPLAY");
  unsetenv("PULSE_LOG_SYSLOG");
  unsetenv("PULSE_LOG_JOURNAL");
}

// libpulse logs through libpulsecommon, which it loads; the log target is
// set there by calls that no header declares (pulsecore/log.h, not
// installed). The target is opaque here: only these calls touch it.
struct LogTarget;
using NewTarget = LogTarget* (*)(int type, const char* file);
using TargetName = char* (*)(const LogTarget*);
using FreeTarget = void (*)(LogTarget*);
using SetTarget = void (*)(LogTarget*);

}  // namespace

// Why a log target and not descriptor juggling: keeping libpulse off
// descriptor 2 would mean moving our own standard error elsewhere, with the
// sanitizers' reports, and guarding every libpulse call that could log,
// from every thread. The null target silences libpulse alone, at its
// source, once. It is set inside the one-time load of libpulse, which every
// use of the library waits for, so no libpulse call is running yet on any
// thread; other threads may exist.
void silenceLog(void* libpulse) {
  const auto newTarget =
      reinterpret_cast<NewTarget>(::dlsym(libpulse, "pa_log_target_new"));
  const auto targetName = reinterpret_cast<TargetName>(
      ::dlsym(libpulse, "pa_log_target_to_string"));
  const auto freeTarget =
      reinterpret_cast<FreeTarget>(::dlsym(libpulse, "pa_log_target_free"));
  const auto setTarget =
      reinterpret_cast<SetTarget>(::dlsym(libpulse, "pa_log_set_target"));
  if (newTarget == nullptr || targetName == nullptr || freeTarget == nullptr ||
      setTarget == nullptr) {
    return;
  }
  // The null target's number depends on how libpulse was built (a journal
  // target comes before it, or not), so ask the library for each number's
  // name: stderr, syslog and maybe journal come first, and are only named.
  for (int type = 0; type < 4; ++type) {
    LogTarget* target = newTarget(type, nullptr);
    if (target == nullptr) return;
    char* name = targetName(target);
    const bool null = name != nullptr && std::strcmp(name, "null") == 0;
    ::free(name);
    if (null) setTarget(target);
    freeTarget(target);
    if (null) return;
  }
}

}  // namespace platform::pulse
