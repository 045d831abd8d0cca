// One malloc arena for the whole process. glibc gives every thread that
// allocates its own arena, reserved as 128 MiB of address space and set up
// with four system calls; the output channel's worker thread would make one
// at every start to encode a single line. None of our threads allocates
// enough for the shared arena's lock to matter.
//
// Linked into the program as an object of its own (an archive member that
// nothing refers to would be left out), and run before main so that it
// comes before any thread.
#include <malloc.h>

namespace {

[[gnu::constructor]] void useOneArena() { mallopt(M_ARENA_MAX, 1); }

}  // namespace
