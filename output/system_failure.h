// The end of a command that the system leaves unable to do its job (no
// thread to be had, too few descriptors), and the checks that find that out
// before the command depends on what it would not get.
#pragma once

#include <cstddef>
#include <string_view>

// The sysexits value for an operating-system error.
inline constexpr int kExitOperatingSystemError = 71;

// The descriptors that the audio system's connections take at most, beyond
// the standard three: on Linux the sound server's socket, wake-up pipes and
// memory file, twice during a request (measured: about ten), with room.
inline constexpr int kAudioSystemDescriptors = 16;

// The address space that the audio system's libraries and the threads of
// a watch or a request map at most, beyond what the process holds at start:
// on Linux libpulse's memory pool and a thread's stack and malloc arena
// each (measured: a watch beside a live server peaks at about 240 MB in
// all), with room.
inline constexpr std::size_t kAudioSystemAddressSpace = std::size_t{256} << 20;

// Writes "velk-audio: <what failed>: <the system's reason>" and a line feed
// to standard error as plain text, and ends the process at once with 71. No
// result line is made up in place of the one the command owed. error is an
// errno value. Callable from any thread, with libdispatch's threads
// running.
[[noreturn]] void exitOnSystemFailure(std::string_view whatFailed, int error);

// From now on, a heap allocation that fails ends the process as above
// instead of throwing: with that little memory, even the exception object
// could not be made, and the program would abort without a word.
void endOnMemoryShortage();

// Ends the process as above unless count threads can be had at once.
void requireThreads(int count);

// Ends the process as above when libdispatch's one thread cannot be had:
// from now on where the platform catches every thread it cannot start
// (which costs nothing until one fails), else by a trial of one thread
// before anything else.
void requireDispatchThread();

// Ends the process as above unless count more descriptors can be opened.
void requireDescriptors(int count);

// Ends the process as above unless bytes more of address space can be
// mapped.
void requireAddressSpace(std::size_t bytes);

// What the audio system takes at its peak, during a watch or a request:
// its descriptors and address space.
void requireAudioSystemResources();
