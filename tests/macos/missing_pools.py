#!/usr/bin/env python3
"""Runs velk-audio's commands with the Objective-C runtime's check for
objects autoreleased without a pool, prints every report it makes, and fails
only on the reports that are the program's own.

usage: missing_pools.py BINARY WORD...

System frameworks' own load-time code can trip the check, so a report
counts as the program's when its class is one that the macOS layer creates,
or when its backtrace runs through the binary's own code. Backtraces come
from lldb stopping at objc_autoreleaseNoPool in a copy of the binary signed
without the hardened runtime and with com.apple.security.get-task-allow, so
that a session without a GUI may debug it. That hook is an empty function,
which the linker may fold with the runtime's other empty hooks, so a stop
counts only when the frame above it is autoreleaseNoPage, the runtime's
path for an object with no pool. Every other report is printed as a note.

A command with reports is "not checked", and the step fails saying why,
when lldb refuses to run the copy, when it or the program does not finish
in time, or when no stop came from autoreleaseNoPage: no stop means no
fault only when lldb really ran the program to its end and stopped where
the reports were made. After the first refusal or timeout lldb is not
tried again: each later session would be refused too, or cost the job
another LLDB_TIMEOUT.

LLDB_TIMEOUT (seconds, 300 by default) bounds each lldb session.
"""
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile

# The Objective-C classes whose objects the layer itself allocates.
LAYER_CLASSES = {"CATapDescription", "NSError"}
REPORT = re.compile(r"MISSING POOLS:.*?of class (\S+) autoreleased")
# lldb's own line when the program it launched has ended; a refusal to
# launch says "process exited with status -1" with no process id.
EXITED = re.compile(r"^Process \d+ exited with status = (\d+)", re.M)
REFUSALS = ("this is a non-interactive debug session",
            "process exited with status -1")


# The frame above a stop that the no-pool path made: libobjc's
# AutoreleasePoolPage::autoreleaseNoPage, which calls the hook.
NO_PAGE = re.compile(r"frame #1: .*autoreleaseNoPage")


class NotRun(Exception):
    """lldb did not run the program to its end: the reason. `final` when
    trying again would only be refused again or wait out the bound."""

    def __init__(self, reason, final=False):
        super().__init__(reason)
        self.final = final


def run(binary, word, env):
    try:
        return subprocess.run([binary, word], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60, env=env)
    except subprocess.TimeoutExpired:
        raise NotRun(f"{word} did not finish within 60 s")


def reports(stderr):
    return [line for line in stderr.decode(errors="replace").splitlines()
            if "MISSING POOLS" in line]


def signed_copy(binary, folder):
    """A copy of the binary that a debugger may attach to: signed ad hoc
    with get-task-allow, and so without the hardened runtime."""
    copy = os.path.join(folder, os.path.basename(binary))
    shutil.copy2(binary, copy)
    entitlements = os.path.join(folder, "debuggable.entitlements")
    with open(entitlements, "wb") as file:
        plistlib.dump({"com.apple.security.get-task-allow": True}, file)
    signed = subprocess.run(["codesign", "--force", "--sign", "-",
                             "--entitlements", entitlements, copy],
                            capture_output=True)
    if signed.returncode != 0:
        raise NotRun("codesign could not sign the debugged copy: " +
                     signed.stderr.decode(errors="replace").strip(),
                     final=True)
    return copy


def backtraces(copy, word):
    """The backtraces of each stop at objc_autoreleaseNoPool; NotRun when
    lldb did not run the binary to its end."""
    lldb = shutil.which("lldb")
    if lldb is None:
        raise NotRun("no lldb on PATH", final=True)
    limit = float(os.environ.get("LLDB_TIMEOUT", "300"))
    try:
        session = subprocess.run(
            [lldb, "--batch",
             "-o", "settings set target.env-vars OBJC_DEBUG_MISSING_POOLS=YES",
             "-o", "breakpoint set -n objc_autoreleaseNoPool -G true",
             "-o", "breakpoint command add -o bt 1",
             "-o", f"process launch -i /dev/null -- {word}",
             "--", copy],
            capture_output=True, timeout=limit, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise NotRun(f"lldb did not finish {word} within {limit:g} s "
                     "(TimeoutExpired)", final=True)
    text = (session.stdout + session.stderr).decode(errors="replace")
    refusal = next((r for r in REFUSALS if r in text), None)
    if refusal is not None or not EXITED.search(text):
        why = f"lldb refused to run it ({refusal})" if refusal else \
            "lldb did not say that the program exited"
        raise NotRun(f"{why}; its last lines:\n    " +
                     "\n    ".join(text.splitlines()[-5:]),
                     final=refusal is not None)
    stops, current = [], None
    for line in text.splitlines():
        if line.lstrip().startswith("* thread"):
            current = [line]
            stops.append(current)
        elif current is not None and line.lstrip().startswith(("frame #", "* frame #")):
            current.append(line)
        else:
            current = None
    return ["\n".join(stop) for stop in stops if len(stop) > 1]


class Debugger:
    """lldb, tried until its first refusal or timeout."""

    def __init__(self, binary, folder):
        self.binary, self.folder = binary, folder
        self.copy = None
        self.gave_up = None

    def backtraces(self, word):
        if self.gave_up is not None:
            raise NotRun(f"lldb was not tried again after: {self.gave_up}")
        try:
            if self.copy is None:
                self.copy = signed_copy(self.binary, self.folder)
            return backtraces(self.copy, word)
        except NotRun as reason:
            if reason.final:
                self.gave_up = str(reason).splitlines()[0]
            raise


def check(binary, word, env, own_code, debugger):
    """The errors of one command word, and why it was not checked, or
    None."""
    errors = 0
    found = reports(run(binary, word, env).stderr)
    print(f"{word}: {len(found)} missing-pool report(s)")
    for line in found:
        match = REPORT.search(line)
        cls = match.group(1) if match else None
        if cls in LAYER_CLASSES:
            errors += 1
            print(f"  error: an object of the layer's class {cls}: {line}")
        else:
            print(f"  note: {line}")
    if not found:
        return errors, None
    try:
        traces = debugger.backtraces(word)
    except NotRun as reason:
        return errors, str(reason)
    from_no_page = 0
    for trace in traces:
        if not NO_PAGE.search(trace):
            print("  note: a stop not called from autoreleaseNoPage, at a "
                  "hook that shares objc_autoreleaseNoPool's code:")
        elif own_code in trace:
            from_no_page += 1
            errors += 1
            print("  error: autoreleased without a pool through velk-audio's code:")
        else:
            from_no_page += 1
            print("  note: a backtrace outside velk-audio's code:")
        print("    " + "\n    ".join(trace.splitlines()))
    if from_no_page == 0:
        return errors, (f"lldb stopped {len(traces)} time(s), never called "
                        "from autoreleaseNoPage, so no report has a backtrace")
    return errors, None


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    binary, words = sys.argv[1], sys.argv[2:]
    own_code = os.path.basename(binary) + "`"
    env = dict(os.environ, OBJC_DEBUG_MISSING_POOLS="YES")
    errors = unchecked = 0
    with tempfile.TemporaryDirectory() as folder:
        debugger = Debugger(binary, folder)
        for word in words:
            try:
                found, why = check(binary, word, env, own_code, debugger)
            except NotRun as reason:
                found, why = 0, str(reason)
            errors += found
            if why is not None:
                unchecked += 1
                print(f"  error: {word} was not checked: {why}")
    if errors or unchecked:
        sys.exit(f"{errors} object(s) of velk-audio autoreleased without a "
                 f"pool; {unchecked} command(s) not checked")
    print("no object of velk-audio autoreleased without a pool")


if __name__ == "__main__":
    main()
