// The system's libdispatch is a shared library that takes its threads from
// the kernel's work queues: nothing of ours sees a thread it cannot have,
// so the commands try for theirs first.
#include "platform/files_and_threads.h"

namespace platform {

bool endOnThreadShortage(ThreadShortageHandler) { return false; }

}  // namespace platform
