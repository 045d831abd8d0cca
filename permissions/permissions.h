// The two audio permissions: their present state as status words, and the
// request that makes the system ask the user for the system-audio one.
#pragma once

#include <string_view>

#include "output/event_record.h"

namespace Permissions {

// The microphone permission: "granted", "denied", "restricted" or
// "not_determined". Asks the user nothing and never fails.
std::string_view microphone();

// The permission to record what other processes play: "authorized",
// "denied", "unknown" or "preflight_unavailable". Asks the user nothing and
// never fails.
std::string_view systemAudio();

// Makes the system ask the user for the system-audio permission, retrying
// for up to timeout seconds, and returns the outcome as a record with
// "granted", "systemAudio", "attempts" and, when no attempt succeeded,
// "detail". Blocks until then; lets no error out.
EventRecord requestSystemAudio(double timeout = 60.0);

}  // namespace Permissions
