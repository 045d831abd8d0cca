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
  socket_peers.py idle COUNT      holds COUNT descriptors (fewer where its
                                  limit cannot be raised so far), and no
                                  connection
  socket_peers.py bus-copy PID SERVER BUS NAME
                                  takes a copy of the connection of process
                                  PID to the listener at the path SERVER (as
                                  the kernel lets a tracer), sends it in a
                                  call to NAME on the D-Bus daemon at the
                                  path BUS, and closes its own copy; "ready"
                                  once the call is sent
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
import resource
import signal
import socket
import struct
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


PIDFD_GETFD = 438


def hold_descriptors(count):
    """Copies of /dev/null, `count` descriptors in all where the limit on
    them can be raised so far (as root's can), else as many as it allows."""
    wanted = count + 16
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
    except (ValueError, OSError):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        count = hard - 16
    null = os.open("/dev/null", os.O_RDONLY)
    return [null] + [os.dup(null) for _ in range(count - 1)]


def copy_of(pid, descriptor):
    """A copy of the process's descriptor, as pidfd_getfd gives it."""
    libc = ctypes.CDLL(None, use_errno=True)
    handle = os.pidfd_open(pid)
    try:
        copy = libc.syscall(PIDFD_GETFD, handle, descriptor, 0)
        if copy < 0:
            sys.exit("pidfd_getfd: " + os.strerror(ctypes.get_errno()))
        return copy
    finally:
        os.close(handle)


def connection_of(pid, server):
    """A copy of the process's connection to the listener at `server`."""
    folder = "/proc/%d/fd" % pid
    for name in os.listdir(folder):
        if not os.readlink(os.path.join(folder, name)).startswith("socket:"):
            continue
        copy = copy_of(pid, int(name))
        try:
            with socket.socket(fileno=os.dup(copy)) as probe:
                peer = probe.getpeername()
        except OSError:
            peer = None
        if peer == server:
            return copy
        os.close(copy)
    sys.exit("no connection to " + server)


def bus_message(serial, destination, path, interface, member,
                signature="", body=b"", fds=0):
    """A D-Bus method call, little-endian, in the wire format of the bus."""
    message = bytearray()

    def align(size):
        message.extend(b"\0" * (-len(message) % size))

    def text(kind, value):
        data = value.encode()
        if kind == "g":
            message.append(len(data))
        else:
            align(4)
            message.extend(struct.pack("<I", len(data)))
        message.extend(data + b"\0")

    fields = [(1, "o", path), (3, "s", member), (6, "s", destination)]
    if interface:
        fields.append((2, "s", interface))
    if signature:
        fields.append((8, "g", signature))
    message.extend(b"l\x01\x00\x01")
    message.extend(struct.pack("<II", len(body), serial))
    message.extend(b"\0\0\0\0")  # the fields' length, once known
    start = len(message)
    for code, kind, value in fields:
        align(8)
        message.append(code)
        text("g", kind)
        text(kind, value)
    if fds:
        align(8)
        message.append(9)
        text("g", "u")
        align(4)
        message.extend(struct.pack("<I", fds))
    struct.pack_into("<I", message, 12, len(message) - start)
    align(8)
    return bytes(message) + body


def bus_copy(pid, server, bus, name):
    copy = connection_of(pid, server)
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.connect(bus)
    lines = connection.makefile("rb")
    connection.sendall(b"\0AUTH EXTERNAL %s\r\n" %
                       str(os.getuid()).encode().hex().encode())
    if not lines.readline().startswith(b"OK "):
        sys.exit("the bus refused the user")
    connection.sendall(b"NEGOTIATE_UNIX_FD\r\n")
    if not lines.readline().startswith(b"AGREE_UNIX_FD"):
        sys.exit("the bus takes no descriptors")
    connection.sendall(b"BEGIN\r\n")
    connection.sendall(bus_message(1, "org.freedesktop.DBus",
                                   "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "Hello"))
    call = bus_message(2, name, "/", name, "Take", "h",
                       struct.pack("<I", 0), 1)
    connection.sendmsg([call], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                 struct.pack("i", copy))])
    os.close(copy)
    # To be kept open: the bus holds the call for this connection.
    return connection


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
    folder = "/proc/%d/fd" % child.pid
    kept = [copy_of(child.pid, int(name)) for name in os.listdir(folder)
            if os.readlink(os.path.join(folder, name)).startswith("socket:")]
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
    elif mode == "idle":
        descriptors = hold_descriptors(int(arguments[0]))
        ready()
        hold()
    elif mode == "bus-copy":
        connection = bus_copy(int(arguments[0]), *arguments[1:])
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
