"""Processes for the recorder attacks: PortAudio clients, and sockets that
pose as the sound server's. Each prints "ready" once it is set up, then
holds what it made until it is killed.

  socket_peers.py record          records the default input through PortAudio
  socket_peers.py record-again    the same, after a first stream that
                                  recorded briefly on a connection of its own
  socket_peers.py play-twice      two PortAudio output streams, two
                                  connections; the line "close" on standard
                                  input closes the second ("closed")
  socket_peers.py listen PATH     a listener bound at PATH, and a connection
                                  of its own to it
  socket_peers.py innocent NAME   a listener at the abstract NAME; "ready"
                                  once it has accepted a connection
  socket_peers.py bound PATH NAME a socket bound at PATH, connected to the
                                  abstract NAME
  socket_peers.py keep FILE SLEEP PROGRAM [ARGUMENT]...
                                  runs PROGRAM, and writes its pid into FILE;
                                  at the line "keep" on standard input takes
                                  a copy of each of its sockets (as the
                                  kernel lets a parent), kills it, gives its
                                  pid to "SLEEP 600" in its pid namespace
                                  (whose first process it must be a child
                                  of, and root in) and writes that pid, then
                                  its own, into FILE, a line each
"""
import ctypes
import os
import signal
import socket
import subprocess
import sys


def ready():
    print("ready", flush=True)


def hold():
    while True:
        signal.pause()


def port_audio():
    import pyaudio

    return pyaudio.PyAudio(), pyaudio.paInt16


def write_pid(path, pid):
    with open(path, "a") as file:
        print(pid, file=file, flush=True)


def keep(path, sleep, program):
    child = subprocess.Popen(program, stdin=subprocess.DEVNULL)
    write_pid(path, child.pid)
    for line in sys.stdin:
        if line.strip() == "keep":
            break
    else:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd_getfd = 438
    handle = os.pidfd_open(child.pid)
    folder = "/proc/%d/fd" % child.pid
    kept = []
    for name in os.listdir(folder):
        if os.readlink(os.path.join(folder, name)).startswith("socket:"):
            descriptor = libc.syscall(pidfd_getfd, handle, int(name), 0)
            if descriptor < 0:
                sys.exit("pidfd_getfd: " + os.strerror(ctypes.get_errno()))
            kept.append(descriptor)
    child.kill()
    child.wait()
    with open("/proc/sys/kernel/ns_last_pid", "w") as last:
        last.write(str(child.pid - 1))
    idle = subprocess.Popen([sleep, "600"], stdin=subprocess.DEVNULL)
    write_pid(path, idle.pid)
    write_pid(path, os.getpid())
    hold()


def main(mode, *arguments):
    if mode in ("record", "record-again"):
        audio, sample = port_audio()
        if mode == "record-again":
            probe = audio.open(format=sample, channels=1, rate=44100,
                               input=True, frames_per_buffer=1024)
            probe.read(1024, exception_on_overflow=False)
            probe.close()
        stream = audio.open(format=sample, channels=1, rate=44100, input=True,
                            frames_per_buffer=1024)
        ready()
        while True:
            stream.read(1024, exception_on_overflow=False)
    elif mode == "play-twice":
        audio, sample = port_audio()
        streams = [audio.open(format=sample, channels=1, rate=44100,
                              output=True) for _ in range(2)]
        ready()
        for line in sys.stdin:
            if line.strip() == "close":
                streams.pop().close()
                print("closed", flush=True)
        hold()
    elif mode == "listen":
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(arguments[0])
        listener.listen(4)
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.connect(arguments[0])
        accepted, _ = listener.accept()
        ready()
        hold()
    elif mode == "innocent":
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind("\0" + arguments[0])
        listener.listen(4)
        print("listening", flush=True)
        accepted, _ = listener.accept()
        ready()
        hold()
    elif mode == "keep":
        keep(arguments[0], arguments[1], arguments[2:])
    elif mode == "bound":
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.bind(arguments[0])
        client.connect("\0" + arguments[1])
        ready()
        hold()


if __name__ == "__main__":
    main(*sys.argv[1:])
