"""Wall time of whole commands, run one after the other in turn.

usage: interleaved.py RUNS OUT.json COMMAND...

Each round starts every command once, in an order shuffled afresh (so that
no command always follows the same one, such as a peer that has just freed
a lot of memory), with its output thrown away, and times it from spawn to
exit. OUT.json maps each command to its times in seconds.
"""
import json
import os
import random
import sys
import time


def main():
    runs, out, commands = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    null = os.open(os.devnull, os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1),
               (os.POSIX_SPAWN_DUP2, null, 2)]
    times = {command: [] for command in commands}
    for _ in range(10):  # warm the caches
        for command in commands:
            os.waitpid(os.posix_spawn(command.split()[0], command.split(),
                                      os.environ, file_actions=actions), 0)
    order = list(commands)
    shuffle = random.Random(0).shuffle
    for _ in range(runs):
        shuffle(order)
        for command in order:
            argv = command.split()
            start = time.perf_counter()
            pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
            os.waitpid(pid, 0)
            times[command].append(time.perf_counter() - start)
    with open(out, "w") as file:
        json.dump(times, file)


if __name__ == "__main__":
    main()
