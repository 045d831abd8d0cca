"""The watch beside 100k unix sockets with a new recorder every 0.5 s,
each binary in turn, twice, in this one network namespace:
  python3 bench/lookups.py SECONDS BEFORE NOW
BEFORE is the way before (a whole-table dump for every new recorder), NOW
this build; the target is at most a third of BEFORE's CPU time."""
import os, signal, subprocess, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from schedstat import cpu_seconds  # noqa: E402

def socketpairs(count):
    """A process that makes `count` idle sockets, in pairs, and holds them
    in flight: sent over sockets of its own and closed, so that they are in
    the kernel's table but in no process's descriptors, which the search for
    a connection's second holder would read."""
    holder = subprocess.Popen(
        ["/usr/bin/python3", "-c",
         "import socket, signal\n"
         "carriers = []\n"
         f"for _ in range({count // 1000}):\n"
         "    carrier = socket.socketpair()\n"
         "    carriers.append(carrier)\n"
         "    for _ in range(4):\n"
         "        pairs = [socket.socketpair() for _ in range(125)]\n"
         "        socket.send_fds(carrier[0], [b'x'], [s.fileno() for p in pairs for s in p])\n"
         "        for p in pairs:\n"
         "            for s in p: s.close()\n"
         "print('ready', flush=True)\nsignal.pause()"],
        stdout=subprocess.PIPE, text=True)
    holder.stdout.readline()
    return [holder]

def recorder():
    return subprocess.Popen(["parecord", "--device=velk_source", "--raw", "/dev/null"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def share(binary, seconds):
    """The watch's CPU time as a share of a core while a new recorder comes
    every 0.5 s and stays 1 s."""
    watch = subprocess.Popen([binary, "watch"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL)
    time.sleep(2)  # past its start-up
    start = cpu_seconds(watch.pid)
    began = time.monotonic()
    live = []
    while time.monotonic() - began < seconds:
        live.append((time.monotonic(), recorder()))
        while live and time.monotonic() - live[0][0] >= 1:
            live.pop(0)[1].kill()
        time.sleep(0.5)
    used = cpu_seconds(watch.pid) - start
    elapsed = time.monotonic() - began
    for _, process in live:
        process.kill()
    watch.stdin.close()
    watch.wait()
    return used / elapsed * 100

def main(seconds, before, now):
    results = {"before": [], "now": [], "now, beside none": []}
    for _ in range(2):
        results["now, beside none"].append(share(now, seconds))
    holders = socketpairs(100000)
    try:
        for _ in range(2):
            results["before"].append(share(before, seconds))
            results["now"].append(share(now, seconds))
    finally:
        for holder in holders:
            holder.send_signal(signal.SIGKILL)
            holder.wait()
    print(f"lookups: a new recorder every 0.5 s, {seconds:.0f} s a run, two runs each in turn")
    for name in ("now, beside none", "before", "now"):
        runs = ", ".join(f"{figure:.2f}%" for figure in results[name])
        label = name if name.endswith("none") else f"{name}, beside 100k sockets"
        print(f"  {label:34} CPU {runs}")
    before_share = min(results["before"])
    now_share = max(results["now"])
    print(f"  now against before (worst run against best): {now_share / before_share:.2f}x "
          f"(target at most 0.33x: {'met' if now_share <= before_share / 3 else 'MISSED'})")

if __name__ == "__main__":
    main(float(sys.argv[1]), sys.argv[2], sys.argv[3])
