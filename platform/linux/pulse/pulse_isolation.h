// What libpulse may not do to this process: write its log lines to
// standard error (the channel of the result line) or to a system log, or
// wait on an X display while it creates a context.
#pragma once

namespace platform::pulse {

// Sends libpulse's log lines nowhere. Called with the handle of the loaded
// libpulse before its first context is created, which is when it first
// logs (reading client.conf). Does nothing where libpulse lacks the calls.
void silenceLog(void* libpulse);

}  // namespace platform::pulse
