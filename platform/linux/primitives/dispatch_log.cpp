// libdispatch writes its complaints to the system log. One comes at every
// watch for an ordinary user: the thread that serves its timers asks for a
// raised priority, which needs a privilege (CAP_SYS_NICE) that a desktop
// session lacks. This program writes no log, and LIBDISPATCH_LOG=NO is
// libdispatch's own switch for that. It reads the switch once, at its first
// complaint.
//
// Linked into the program as an object of its own, like the malloc arena,
// and run before any other constructor, libdispatch's among them, while
// the process has a single thread: the environment is changed before
// anyone reads it.
#include <stdlib.h>

namespace {

[[gnu::constructor(101)]] void keepLibdispatchOffTheSystemLog() {
  setenv("LIBDISPATCH_LOG", "NO", 1);
}

}  // namespace
