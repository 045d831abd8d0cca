#!/usr/bin/env python3
"""tests/macos/missing_pools.py against stand-in lldb and codesign programs
and a stand-in binary that makes one missing-pool report: it fails, naming
the cause, when lldb refuses to run the program or does not finish, and
passes only when lldb ran the program to its end."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "macos", "missing_pools.py")

# What lldb prints when it ran the program; its stop's frames in {frames}.
RAN = """\
(lldb) process launch -i /dev/null -- {word}
Process 4242 launched: '/tmp/velk-audio' (arm64)
* thread #1, queue = 'com.apple.main-thread', stop reason = breakpoint 1.1
  * frame #0: 0x1 libobjc.A.dylib`objc_autoreleaseNoPool
    frame #1: 0x2 {frames}
Process 4242 exited with status = 0 (0x00000000)
"""
REFUSED = """\
(lldb) process launch -i /dev/null -- {word}
error: process exited with status -1 (this is a non-interactive debug session, cannot get permission to debug processes.)
"""

# name, what lldb does, the exit status wanted, a text the output must hold
CASES = [
    ("refusal", f"cat <<'EOF'\n{REFUSED}EOF", 1,
     "lldb refused to run it (this is a non-interactive debug session)"),
    ("timeout", "exec sleep 30", 1, "TimeoutExpired"),
    ("no word of an exit", "echo '(lldb) process launch'", 1,
     "lldb did not say that the program exited"),
    ("a run outside the program's code",
     f"cat <<'EOF'\n{RAN.format(word='check', frames='AppKit`+[NSApp load]')}EOF",
     0, "note: a backtrace outside velk-audio's code"),
    ("a run through the program's code",
     f"cat <<'EOF'\n{RAN.format(word='check', frames='velk-audio`main')}EOF",
     1, "through velk-audio's code"),
]


def stand_in(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as file:
        file.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


class MissingPools(unittest.TestCase):
    def run_script(self, lldb_body):
        folder = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        bin_folder = os.path.join(folder, "bin")
        os.mkdir(bin_folder)
        stand_in(bin_folder, "lldb", lldb_body)
        # codesign keeps the entitlements file that it was given.
        stand_in(bin_folder, "codesign", textwrap.dedent(f"""\
            while [ $# -gt 0 ]; do
              [ "$1" = --entitlements ] && cp "$2" "{folder}/entitlements"
              shift
            done"""))
        binary = stand_in(folder, "velk-audio", textwrap.dedent("""\
            echo 'objc[1]: MISSING POOLS: (0x1) Object 0x2 of class NSConcreteData autoreleased with no pool in place - just leaking' >&2"""))
        env = dict(os.environ, PATH=bin_folder + os.pathsep + os.environ["PATH"],
                   LLDB_TIMEOUT="1")
        result = subprocess.run([sys.executable, SCRIPT, binary, "check"],
                                capture_output=True, text=True, env=env,
                                timeout=20)
        entitlements = os.path.join(folder, "entitlements")
        if not os.path.exists(entitlements):
            return result, ""
        with open(entitlements) as file:
            return result, file.read()

    def test_cases(self):
        for name, lldb_body, status, text in CASES:
            with self.subTest(name):
                result, signed = self.run_script(lldb_body)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, status, output)
                self.assertIn(text, output)
                self.assertIn("com.apple.security.get-task-allow", signed)


if __name__ == "__main__":
    # scripts/test passes its build folder, which this test does not need.
    unittest.main(argv=sys.argv[:1])
