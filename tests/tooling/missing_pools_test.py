#!/usr/bin/env python3
"""tests/macos/missing_pools.py against stand-in lldb and codesign programs
and a stand-in binary that makes missing-pool reports: it fails, naming the
cause, when lldb refuses to run the program, does not finish, or never stops
on the runtime's no-pool path; it counts a stop only when autoreleaseNoPage
made it, keeps the errors of the layer's classes whatever lldb did, and
stops trying lldb after its first refusal or timeout."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "macos", "missing_pools.py")

# A stop of the runtime's no-pool path, called from {frames}.
NO_POOL = """\
* thread #1, queue = 'com.apple.main-thread', stop reason = breakpoint 1.1
  * frame #0: 0x1 libobjc.A.dylib`objc_autoreleaseNoPool
    frame #1: 0x2 libobjc.A.dylib`AutoreleasePoolPage::autoreleaseNoPage(objc_object*)
    frame #2: 0x3 {frames}
"""
# A stop at the same address from another empty hook that the linker folded
# with objc_autoreleaseNoPool: not a missing pool, wherever it was called.
FOLDED = """\
* thread #1, queue = 'com.apple.main-thread', stop reason = breakpoint 1.1
  * frame #0: 0x1 libobjc.A.dylib`objc_autoreleaseNoPool
    frame #1: 0x4 libobjc.A.dylib`realizeClassWithoutSwift(objc_class*, objc_class*)
    frame #2: 0x5 velk-audio`main
"""
REFUSED = """\
(lldb) process launch -i /dev/null -- check
error: process exited with status -1 (this is a non-interactive debug session, cannot get permission to debug processes.)
"""


def ran(*stops):
    """What lldb prints when it ran the program and stopped at each stop."""
    return ("(lldb) process launch -i /dev/null -- check\n"
            "Process 4242 launched: '/tmp/velk-audio' (arm64)\n" +
            "".join(stops) +
            "Process 4242 exited with status = 0 (0x00000000)\n")


def prints(text):
    return f"cat <<'EOF'\n{text}EOF"


OUTSIDE = NO_POOL.format(frames="AppKit`+[NSApp load]")
THROUGH = NO_POOL.format(frames="velk-audio`main")

# name, what lldb does, the exit status wanted, a text the output must hold,
# a text it must not
CASES = [
    ("refusal", prints(REFUSED), 1,
     "lldb refused to run it (this is a non-interactive debug session)", None),
    ("timeout", "exec sleep 30", 1, "TimeoutExpired", None),
    ("no word of an exit", "echo '(lldb) process launch'", 1,
     "lldb did not say that the program exited", None),
    ("a run outside the program's code", prints(ran(OUTSIDE)), 0,
     "note: a backtrace outside velk-audio's code", None),
    ("a run through the program's code", prints(ran(THROUGH)), 1,
     "error: autoreleased without a pool through velk-audio's code", None),
    ("a folded hook through the program's code, and no other stop",
     prints(ran(FOLDED)), 1,
     "check was not checked: lldb stopped 1 time(s), never called from "
     "autoreleaseNoPage", "through velk-audio's code"),
    ("a folded hook beside a stop outside the program's code",
     prints(ran(FOLDED, OUTSIDE)), 0,
     "note: a stop not called from autoreleaseNoPage", "error"),
    ("a breakpoint with no location", prints(ran()), 1,
     "check was not checked: lldb stopped 0 time(s)", None),
]

# What lldb does, and the lldb sessions wanted for three command words:
# a refusal or a timeout ends the trying, any other failure does not.
TRIES = [
    ("refusal", prints(REFUSED), 1),
    ("timeout", "exec sleep 30", 1),
    ("a folded hook only", prints(ran(FOLDED)), 3),
]


def stand_in(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as file:
        file.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


class MissingPools(unittest.TestCase):
    def run_script(self, lldb_body, words=("check",),
                   classes=("NSConcreteData",)):
        """The script's result, the entitlements it signed with, and how
        many times it ran lldb."""
        folder = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        bin_folder = os.path.join(folder, "bin")
        os.mkdir(bin_folder)
        sessions = os.path.join(folder, "sessions")
        stand_in(bin_folder, "lldb", f"echo >>'{sessions}'\n" + lldb_body)
        # codesign keeps the entitlements file that it was given.
        stand_in(bin_folder, "codesign", textwrap.dedent(f"""\
            while [ $# -gt 0 ]; do
              [ "$1" = --entitlements ] && cp "$2" "{folder}/entitlements"
              shift
            done"""))
        binary = stand_in(folder, "velk-audio", "\n".join(
            f"echo 'objc[1]: MISSING POOLS: (0x1) Object 0x2 of class {cls} "
            "autoreleased with no pool in place - just leaking' >&2"
            for cls in classes))
        env = dict(os.environ, PATH=bin_folder + os.pathsep + os.environ["PATH"],
                   LLDB_TIMEOUT="1")
        result = subprocess.run([sys.executable, SCRIPT, binary, *words],
                                capture_output=True, text=True, env=env,
                                timeout=20)
        signed = ""
        if os.path.exists(os.path.join(folder, "entitlements")):
            with open(os.path.join(folder, "entitlements")) as file:
                signed = file.read()
        runs = 0
        if os.path.exists(sessions):
            with open(sessions) as file:
                runs = len(file.readlines())
        return result, signed, runs

    def test_cases(self):
        for name, lldb_body, status, text, absent in CASES:
            with self.subTest(name):
                result, signed, _ = self.run_script(lldb_body)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, status, output)
                self.assertIn(text, output)
                if absent is not None:
                    self.assertNotIn(absent, output)
                self.assertIn("com.apple.security.get-task-allow", signed)

    def test_errors_of_the_layers_classes_are_kept_when_lldb_cannot_run(self):
        result, _, _ = self.run_script(prints(REFUSED),
                                       classes=("CATapDescription", "NSError"))
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 1, output)
        self.assertIn("2 object(s) of velk-audio autoreleased without a pool; "
                      "1 command(s) not checked", output)

    def test_lldb_is_not_tried_again_after_a_refusal_or_a_timeout(self):
        words = ("check", "permissions", "watch")
        for name, lldb_body, sessions in TRIES:
            with self.subTest(name):
                result, _, runs = self.run_script(lldb_body, words=words)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, 1, output)
                self.assertEqual(runs, sessions, output)
                self.assertIn("0 object(s) of velk-audio autoreleased without "
                              "a pool; 3 command(s) not checked", output)
                if sessions == 1:
                    for word in words[1:]:
                        self.assertIn(f"{word} was not checked: lldb was not "
                                      "tried again after: ", output)


if __name__ == "__main__":
    # scripts/test passes its build folder, which this test does not need.
    unittest.main(argv=sys.argv[:1])
