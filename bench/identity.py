"""The measurements of bench/identity, which starts the server and runs
this with the seconds of each measurement:
  python3 bench/identity.py SECONDS
The verdicts are functions of the figures alone, so that they can be fed
figures that were made up."""
import json, os, subprocess, sys, threading, time


def met(ok): return "met" if ok else "MISSED"

def cpu_seconds(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{task}/schedstat").read().split()[0])
        except OSError:
            pass
    return total / 1e9

class Watch:
    def __init__(self, seconds):
        self.seconds = seconds
        self.process = subprocess.Popen(["build-bench/velk-audio", "watch"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.lines = []
        threading.Thread(target=self.read, daemon=True).start()
        time.sleep(2)  # past its start-up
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

def listed_at_next_check(watch, new, before):
    """Seconds from the recorder's start to the first line that lists it,
    and whether that line has its pid."""
    started = time.monotonic()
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

def report(results, seconds):
    """The figures and their verdicts: `results` holds each measurement's
    share of a core, and for the last three, under NAME.new, the new
    recorder's delay (None: never listed) and whether it had its pid."""
    print(f"identity: looking clients up, beside a private PulseAudio, {seconds:.0f} s each")
    idle = results["idle"]
    print(f"  idle watch                             CPU {idle:.3f}% of a core")
    print(f"  one short-lived client a second        CPU {results['pactl']:.3f}% "
          f"(target at most 2x idle: {results['pactl'] / max(idle, 1e-9):.2f}x, "
          f"{met(results['pactl'] <= 2 * idle)})")
    for name, label, target in (("connects", "200 connects a second, 5 recording", 3),
                                ("connects50k", "the same beside 50k socketpairs", 10),
                                ("flips50k", "40 flipping claims beside 50k pairs", 10)):
        delay, own = results[name + ".new"]
        shown = "never" if delay is None else f"after {delay:.2f} s"
        print(f"  {label:38} CPU {results[name]:.2f}% (target at most {target}%: "
              f"{met(results[name] <= target)}); a new recorder listed {shown}, "
              f"under its pid: {met(own and delay is not None and delay <= 1.2)}")

def main(seconds):
    results = {}
    print("identity: idle ...", file=sys.stderr)
    watch = Watch(seconds); time.sleep(seconds); results["idle"] = watch.share()

    print("identity: one short-lived client a second ...", file=sys.stderr)
    watch = Watch(seconds)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        subprocess.run(["pactl", "info"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
    results["pactl"] = watch.share()

    recording = [recorder() for _ in range(5)]
    time.sleep(1)
    for name, pairs in (("connects", 0), ("connects50k", 50000), ("flips50k", 50000)):
        print(f"identity: {name} ...", file=sys.stderr)
        holders = socketpairs(pairs) if pairs else []
        load = (clients(seconds, "flip", "40", "10") if name.startswith("flips")
                else clients(seconds, "connect", "200"))
        watch = Watch(seconds)
        time.sleep(seconds / 2)
        before = [p["pid"] for p in watch.lines[-1][1]["processes"]] if watch.lines else []
        new = recorder()
        results[name + ".new"] = listed_at_next_check(watch, new, before)
        time.sleep(max(0, seconds / 2 - (results[name + ".new"][0] or 5)))
        results[name] = watch.share()
        stop([load, new] + holders)
    stop(recording)
    report(results, seconds)

if __name__ == "__main__":
    main(float(sys.argv[1]))
