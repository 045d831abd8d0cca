// The body of main: reads the command word, runs that one command and ends
// the process with its exit status.
#pragma once

[[noreturn]] void runCommandLine(int argc, const char* const argv[]);
