#!/usr/bin/python3
"""Holds the built-in addresses of a development build while tests run, so that a test that reaches one is seen.

Usage: default-address-listener.py [--log FILE] --while PID ENDPOINT...
ENDPOINT is tcp:HOST:PORT or udp:HOST:PORT. Every TCP connection is accepted and answered one byte every few
seconds (never a usable reply); every datagram is taken and not answered. Each one appends a line to the log
(default $TOLLVANE_DEFAULT_ADDRESS_LOG) naming the process that sent it and the test it belongs to.
Returns once every endpoint is bound, printing the listener's process id, and keeps listening in the background
until PID has ended or the listener is sent SIGTERM; status 1 when an endpoint cannot be bound.
"""

import argparse
import os
import select
import socket
import sys
import time

TRICKLE_SECONDS = 3
HOLD_SECONDS = 120


def parse_endpoint(text):
    kind, host, port = text.split(":")
    if kind not in ("tcp", "udp"):
        raise ValueError(text)
    return kind, host, int(port)


def socket_inode(kind, port):
    """The inode of the sender's socket (local port `port`) in this namespace's table."""
    for table in (f"/proc/net/{kind}", f"/proc/net/{kind}6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[9] != "0":
                        return fields[9]
        except (OSError, StopIteration):
            continue
    return None


def owner_of(inode):
    target = f"socket:[{inode}]"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                    return int(pid)
        except OSError:
            continue
    return None


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return "?"


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def describe(kind, port):
    """The sending process, and the test (a GoogleTest filter on an ancestor's command line) it belongs to."""
    inode = socket_inode(kind, port)
    pid = owner_of(inode) if inode else None
    if pid is None:
        return "by a process that has already closed the socket"
    text = f"by pid {pid} ({command_line(pid)[:300]})"
    ancestor = pid
    for _ in range(10):
        line = command_line(ancestor)
        if "--gtest_filter=" in line:
            text += f" in the test {line.split('--gtest_filter=', 1)[1].split()[0]}"
            break
        ancestor = parent_of(ancestor)
        if ancestor <= 1:
            break
    return text


def record(log_path, text):
    with open(log_path, "a") as log:
        log.write(time.strftime("%H:%M:%S ") + text + "\n")


def serve(log_path, watched, sockets):
    held = {}  # accepted connection -> (when it is closed, when its next byte goes)
    while True:
        try:
            os.kill(watched, 0)
        except ProcessLookupError:
            return
        except PermissionError:
            pass
        ready, _, _ = select.select(list(sockets) + list(held), [], [], 1.0)
        now = time.monotonic()
        for s in ready:
            if s in held:
                try:
                    if not s.recv(4096):
                        raise OSError
                except OSError:
                    s.close()
                    del held[s]
                continue
            kind, where = sockets[s]
            try:
                if kind == "tcp":
                    conn, peer = s.accept()
                    held[conn] = (now + HOLD_SECONDS, now + TRICKLE_SECONDS)
                    what = ""
                else:
                    data, peer = s.recvfrom(65536)
                    what = f" ({len(data)} bytes)"
            except OSError:
                continue
            record(log_path, f"{kind} {where} from {peer[0]}:{peer[1]}{what} {describe(kind, peer[1])}")
        for conn, (end, next_byte) in list(held.items()):
            if now < end and now < next_byte:
                continue
            try:
                if now >= end:
                    raise OSError
                conn.send(b"\0")
                held[conn] = (end, now + TRICKLE_SECONDS)
            except OSError:
                conn.close()
                del held[conn]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", default=os.environ.get("TOLLVANE_DEFAULT_ADDRESS_LOG"))
    parser.add_argument("--while", dest="watched", type=int, required=True)
    parser.add_argument("endpoints", nargs="+", type=parse_endpoint)
    args = parser.parse_args()
    if not args.log:
        parser.error("no log: give --log or set TOLLVANE_DEFAULT_ADDRESS_LOG")

    sockets = {}
    for kind, host, port in args.endpoints:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
        except OSError as e:
            print(f"default-address-listener: cannot hold {kind}:{host}:{port}: {e}", file=sys.stderr)
            return 1
        if kind == "tcp":
            s.listen(64)
        sockets[s] = (kind, f"{host}:{port}")
    open(args.log, "a").close()

    child = os.fork()
    if child:
        print(child, flush=True)
        return 0
    os.setsid()
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    serve(args.log, args.watched, sockets)
    return 0


if __name__ == "__main__":
    sys.exit(main())
