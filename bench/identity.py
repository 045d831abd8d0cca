"""The measurements of bench/identity, which starts the server and runs
this with the seconds of each measurement:
  python3 bench/identity.py SECONDS
With VELK_AUDIO_BEFORE naming another build, a watch of it runs beside
each one measured, at the same time under the same load, and its figures
are shown beside them: on a shared machine, only figures of one moment
compare. The verdicts are functions of the figures alone, so that they can
be fed figures that were made up."""
import json, os, subprocess, sys, threading, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from schedstat import cpu_seconds  # noqa: E402


def met(ok): return "met" if ok else "MISSED"

class Watch:
    def __init__(self, seconds, binary=None):
        self.seconds = seconds
        binary = binary or os.environ.get("VELK_AUDIO", "build-bench/velk-audio")
        self.process = subprocess.Popen([binary, "watch"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.lines = []
        threading.Thread(target=self.read, daemon=True).start()
    def begin(self):
        self.start = cpu_seconds(self.process.pid)
    def read(self):
        for line in self.process.stdout:
            self.lines.append((time.monotonic(), json.loads(line)))
    def share(self):
        """Its CPU time since it started up, as a share of a core."""
        used = cpu_seconds(self.process.pid) - self.start
        self.process.stdin.close()
        self.process.wait()
        return used / self.seconds * 100

def recorder():
    return subprocess.Popen(["parecord", "--device=velk_source", "--raw", "/dev/null"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def first_listing(lines, started, new, before):
    """Of the watch's (time, line) pairs, the first since `started` that
    lists a process more than `before` did: seconds from `started` to it,
    and whether it lists the new recorder's pid `new`; None where none has
    come yet."""
    for when, line in lines:
        if when < started:
            continue
        pids = [p["pid"] for p in line["processes"]]
        if new in pids:
            return when - started, True
        if len(pids) > len(before):
            return when - started, False
    return None

def listed_at_next_check(watch, new, before, started):
    """Seconds from the recorder's start at `started` to the first line
    that lists it, and whether that line has its pid."""
    deadline = started + 5
    while time.monotonic() < deadline:
        found = first_listing(list(watch.lines), started, new.pid, before)
        if found is not None:
            return found
        time.sleep(0.02)
    return None, False

def socketpairs(count):
    """Processes that hold `count` idle socketpairs between them."""
    holders = []
    for share in [count // 6 + (1 if i < count % 6 else 0) for i in range(6)]:
        holders.append(subprocess.Popen(
            ["/usr/bin/python3", "-c",
             "import socket, sys, signal\n"
             f"pairs = [socket.socketpair() for _ in range({share})]\n"
             "print('ready', flush=True)\nsignal.pause()"],
            stdout=subprocess.PIPE, text=True))
    for holder in holders:
        holder.stdout.readline()
    return holders

def clients(seconds, *arguments):
    process = subprocess.Popen(["build-bench/velk-bench-clients", *arguments,
                                str(seconds + 4)], stdout=subprocess.PIPE, text=True)
    process.stdout.readline()
    return process

def stop(processes):
    for process in processes:
        process.kill()
        process.wait()

def listed(new):
    delay, own = new
    return "never" if delay is None else f"after {delay:.2f} s", \
        met(own and delay is not None and delay <= 1.2)

def report(results, seconds, before=None):
    """The figures and their verdicts: `results` holds each measurement's
    share of a core, and for the last three, under NAME.new, the new
    recorder's delay (None: never listed) and whether it had its pid;
    `before`, where given, the same of the build measured beside it."""
    print(f"identity: looking clients up, beside a private PulseAudio, {seconds:.0f} s each")
    def beside(figure):
        if before is None:
            return ""
        return f" [before: {figure(before)}]"
    idle = results["idle"]
    print(f"  idle watch                             CPU {idle:.3f}% of a core"
          + beside(lambda r: f"{r['idle']:.3f}%"))
    print(f"  one short-lived client a second        CPU {results['pactl']:.3f}% "
          f"(target at most 2x idle: {results['pactl'] / max(idle, 1e-9):.2f}x, "
          f"{met(results['pactl'] <= 2 * idle)})"
          + beside(lambda r: f"{r['pactl']:.3f}%, "
                   f"{r['pactl'] / max(r['idle'], 1e-9):.2f}x"))
    for name, label, target in (("connects", "200 connects a second, 5 recording", 3),
                                ("connects50k", "the same beside 50k socketpairs", 10),
                                ("flips50k", "40 flipping claims beside 50k pairs", 10)):
        shown, own = listed(results[name + ".new"])
        print(f"  {label:38} CPU {results[name]:.2f}% (target at most {target}%: "
              f"{met(results[name] <= target)}); a new recorder listed {shown}, "
              f"under its pid: {own}"
              + beside(lambda r: f"{r[name]:.2f}%, listed "
                       f"{listed(r[name + '.new'])[0]}, under its pid: "
                       f"{listed(r[name + '.new'])[1]}"))

def watches(seconds):
    """The watch measured, and one of VELK_AUDIO_BEFORE beside it."""
    before = os.environ.get("VELK_AUDIO_BEFORE")
    running = [Watch(seconds)] + ([Watch(seconds, before)] if before else [])
    # Past their start-up, and past the other's coming, which each looks up
    # at the check after its first line.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not all(watch.lines for watch in running):
        time.sleep(0.05)
    time.sleep(3)
    for watch in running:
        watch.begin()
    return running

def main(seconds):
    runs = [{}, {}]
    def shares(name, running):
        for results, watch in zip(runs, running):
            results[name] = watch.share()

    print("identity: idle ...", file=sys.stderr)
    running = watches(seconds); time.sleep(seconds); shares("idle", running)

    print("identity: one short-lived client a second ...", file=sys.stderr)
    running = watches(seconds)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        subprocess.run(["pactl", "info"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
    shares("pactl", running)

    recording = [recorder() for _ in range(5)]
    time.sleep(1)
    for name, pairs in (("connects", 0), ("connects50k", 50000), ("flips50k", 50000)):
        print(f"identity: {name} ...", file=sys.stderr)
        holders = socketpairs(pairs) if pairs else []
        load = (clients(seconds, "flip", "40", "10") if name.startswith("flips")
                else clients(seconds, "connect", "200"))
        running = watches(seconds)
        time.sleep(seconds / 2)
        before = [[p["pid"] for p in watch.lines[-1][1]["processes"]] if watch.lines else []
                  for watch in running]
        new = recorder()
        started = time.monotonic()
        for results, watch, listing in zip(runs, running, before):
            results[name + ".new"] = listed_at_next_check(watch, new, listing, started)
        waited = max((results[name + ".new"][0] or 5) for results in runs[:len(running)])
        time.sleep(max(0, seconds / 2 - waited))
        shares(name, running)
        stop([load, new] + holders)
    stop(recording)
    report(runs[0], seconds, runs[1] if runs[1] else None)

if __name__ == "__main__":
    main(float(sys.argv[1]))
