// Threads that cannot be started, beside a shared libdispatch: it starts its
// threads where no wrapper of pthread_create reaches (the build takes
// thread_shortage_wrapped.cpp with the static one), so the caller tries for
// its threads first instead.
#include "platform/files_and_threads.h"

namespace platform {

bool endOnThreadShortage(ThreadShortageHandler) { return false; }

}  // namespace platform
