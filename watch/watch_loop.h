// The watch command: a watch line at once and at every change of the
// capturing processes, checked once a second, until standard input ends.
#pragma once

// Never returns: the process ends with status 0 at the end of standard input.
[[noreturn]] void watchInputProcesses();
