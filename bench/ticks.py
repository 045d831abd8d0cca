"""The system calls of a watch's quiet ticks: it runs under strace, and what
is counted is every call made from 2 s after its first line for 10 s, so
that its start (the first lookups, which take as long as /proc is large)
falls outside the count however long it takes."""
import os, subprocess, time


def calls_per_quiet_tick(binary, env, folder, settle=2.0, seconds=10.0):
    trace = os.path.join(folder, "strace.ticks")
    watch = subprocess.Popen(["strace", "-f", "-ttt", "-o", trace, binary, "watch"],
                             env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    watch.stdout.readline()
    time.sleep(settle + seconds + 0.5)
    watch.stdin.close()
    watch.wait()
    first, stamps = None, []
    for line in open(trace):
        fields = line.split(None, 2)
        # "PID SECONDS call(...)"; a call that another thread's interrupted
        # is finished on a "<... call resumed>" line, counted once.
        if len(fields) < 3 or fields[2].startswith(("<...", "+++", "---")):
            continue
        stamp = float(fields[1])
        if first is None and fields[2].startswith('write(1, "{'):
            first = stamp
        stamps.append(stamp)
    if first is None:
        raise SystemExit("the traced watch wrote no line")
    start, end = first + settle, first + settle + seconds
    return sum(start <= stamp < end for stamp in stamps) / seconds
