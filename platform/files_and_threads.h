// The process's standard file handles, threads, the clock and blocking
// sleep, random UUIDs, and the process itself (its id, its end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

enum class FileHandle { standardInput, standardOutput, standardError };

// Makes sure the three standard descriptors are open, opening the null
// device onto any that is not, so that a file the program opens later can
// never take their numbers. Called first thing in main, before anything is
// opened.
void openMissingStandardDescriptors();

// Writes all of bytes to the handle in one call. Whether that succeeded is
// not reported; a reader that has gone is the caller's concern only through
// the signal that the system may deliver for it.
void writeData(FileHandle handle, std::string_view bytes);

// Blocks until some bytes can be read from the handle and reads at most
// buffer.size() of them into buffer. Returns how many were read; 0 means
// end of input. A read error other than an interruption also counts as end
// of input, so that a caller never spins on a broken handle.
std::size_t availableData(FileHandle handle, std::span<std::byte> buffer);

// Starts a detached thread that runs entry. Nothing waits for it. If the
// system cannot start a thread the process ends abnormally, since its
// callers have no way on without one.
using ThreadEntry = void (*)();
void detachNewThread(ThreadEntry entry);

// The current wall-clock date in seconds.
double currentDate();

// Blocks the calling thread for the given number of seconds.
void sleepForTimeInterval(double seconds);

// A new random UUID in its standard 36-character text form.
std::string createUUIDString();

// The program's own process id.
std::int32_t getpid();

// Ends the process with the status, as the C library's exit does.
[[noreturn]] void exit(int status);

// Ends the process with the status at once, from any thread, running no exit
// handler and no destructor of the program or of a loaded library, so that
// nothing that another thread is using is torn down under it. Output written
// with writeData is never held back, so none is lost.
[[noreturn]] void exitNow(int status);

}  // namespace platform
