// The process's standard file handles, threads, the clocks and blocking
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
// end of input. A handle in non-blocking mode is waited on until it is
// readable, so only a real end of input returns 0 there too. A read error
// other than an interruption or a would-block also counts as end of input,
// so that a caller never spins on a broken handle.
std::size_t availableData(FileHandle handle, std::span<std::byte> buffer);

// Starts count threads that do nothing, all alive at once, and waits for
// their end. Returns 0 when every one of them started, else the system's
// error number (errno) of the first that did not; the ones that started have
// ended either way. libdispatch retries a thread that it cannot start for
// ever, inside the call that needed it, so a caller that depends on count
// threads of libdispatch's asks this first.
int tryThreads(int count);

// From now on, a thread that the program cannot start, libdispatch's own
// among them, is handed to handler with the system's error number instead
// of failing; handler ends the process. Returns true where the layer sees
// every thread the program starts (libdispatch linked into the program),
// false where libdispatch starts threads out of its reach (a shared
// libdispatch, or the system's own on macOS). Where it returns true, a
// command whose only thread is libdispatch's needs no tryThreads first: the
// shortage is caught where it happens, at no cost before it.
using ThreadShortageHandler = void (*)(int error);
bool endOnThreadShortage(ThreadShortageHandler handler);

// Opens count descriptors more than are open now, all at once, and closes
// them again. Returns 0 when it could, else the system's error number
// (EMFILE when the limit is too low). A caller that will need that many
// later, inside libraries that fail silently or crash without them, asks
// this first.
int tryDescriptors(int count);

// Maps bytes of address space (inaccessible, never touched) and unmaps it
// again. Returns 0 when it could, else the system's error number (ENOMEM
// when an address-space limit leaves too little). A caller whose libraries
// will map that much later, and fail silently without it, asks this first.
int tryAddressSpace(std::size_t bytes);

// Starts a detached thread that runs entry; nothing waits for it. Returns 0,
// or the system's error number when no thread could be started (entry then
// never runs).
using ThreadEntry = void (*)();
int detachNewThread(ThreadEntry entry);

// The current wall-clock date in seconds. Anyone may set this clock, so it
// is for what needs a date, never for measuring a time span.
double currentDate();

// Seconds on a clock that keeps counting while the machine sleeps and that
// no one can set: on Linux CLOCK_BOOTTIME, on macOS CLOCK_MONOTONIC (which
// counts sleep there). Its start is arbitrary, so only the difference
// between two reads means anything. For deadlines.
double bootClock();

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
