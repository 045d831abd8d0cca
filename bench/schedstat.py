"""What the benches read of a process: the CPU time of all its threads, from
their schedstat (nanoseconds on a CPU, finer than stat's ticks)."""
import os


def cpu_seconds(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{task}/schedstat").read().split()[0])
        except OSError:
            pass
    return total / 1e9
