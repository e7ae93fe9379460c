#!/usr/bin/env python3
"""A fault-injecting proxy in front of the Docker engine's unix socket, for tests.

Usage: engine_proxy.py --listen PATH [--target /var/run/docker.sock]

Every connection is forwarded byte for byte to the target (so hijacked `docker run`
connections work), unless a rule matches the request line of its first request. The test
drives it with one command per line on standard input and reads "ok" after each; the
first line printed is "listening on PATH".

  refuse                 stop listening: new connections are refused
  accept                 listen again
  stall REGEX            requests whose request line matches get no answer, ever
  fail REGEX             requests whose request line matches get 500 with an engine message
  delay REGEX SECONDS    requests whose request line matches are forwarded SECONDS later
  clear                  drop every stall, fail and delay rule
"""
import argparse
import os
import re
import socket
import sys
import threading
import time

LOCK = threading.Lock()
RULES = []  # (kind, compiled pattern, seconds)
HELD = []  # stalled connections, kept open
LISTENER = None
OPTIONS = None


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    try:
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def hung_up(client):
    client.setblocking(False)
    try:
        return client.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        client.setblocking(True)


def rule_for(request_line):
    with LOCK:
        for kind, pattern, seconds in RULES:
            if pattern.search(request_line):
                return kind, seconds
    return None, 0


def serve(client):
    buffered = b""
    while b"\r\n" not in buffered and len(buffered) < 65536:
        try:
            data = client.recv(65536)
        except OSError:
            data = b""
        if not data:
            client.close()
            return
        buffered += data
    request_line = buffered.split(b"\r\n", 1)[0].decode("latin-1")
    kind, seconds = rule_for(request_line)
    if kind == "stall":
        with LOCK:
            HELD.append(client)
        return
    if kind == "fail":
        body = b'{"message":"injected failure"}'
        client.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                       b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
        client.close()
        return
    if kind == "delay":
        time.sleep(seconds)
        if hung_up(client):
            client.close()  # a request whose sender is gone never reaches the engine
            return
    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        upstream.connect(OPTIONS.target)
    except OSError:
        client.close()
        return
    upstream.sendall(buffered)
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    pump(client, upstream)
    back.join()
    client.close()
    upstream.close()


def accept_loop(listener):
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return  # closed by "refuse"
        threading.Thread(target=serve, args=(client,), daemon=True).start()


def listen():
    global LISTENER
    if os.path.exists(OPTIONS.listen):
        os.unlink(OPTIONS.listen)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(OPTIONS.listen)
    listener.listen(128)
    LISTENER = listener
    threading.Thread(target=accept_loop, args=(listener,), daemon=True).start()


def refuse():
    global LISTENER
    if LISTENER is not None:
        # The socket file stays: connecting to it is refused while nobody listens.
        try:
            LISTENER.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        LISTENER.close()
        LISTENER = None


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--target", default="/var/run/docker.sock")
    OPTIONS = parser.parse_args()
    listen()
    print("listening on " + OPTIONS.listen, flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command = words[0]
        if command == "refuse":
            refuse()
        elif command == "accept":
            if LISTENER is None:
                listen()
        elif command in ("stall", "fail") and len(words) == 2:
            with LOCK:
                RULES.append((command, re.compile(words[1]), 0))
        elif command == "delay" and len(words) == 3:
            with LOCK:
                RULES.append(("delay", re.compile(words[1]), float(words[2])))
        elif command == "clear":
            with LOCK:
                RULES.clear()
        else:
            print("unknown command: " + line.strip(), flush=True)
            continue
        print("ok", flush=True)
    refuse()
    if os.path.exists(OPTIONS.listen):
        os.unlink(OPTIONS.listen)


if __name__ == "__main__":
    main()
