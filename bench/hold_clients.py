#!/usr/bin/env python3
"""Clients that hold the panel's connections for the starvation round:
   hold_clients.py PORT STALLED IDLE SECONDS
STALLED clients announce a login body of 100 bytes and send 5 of them;
IDLE clients make one request and then keep the connection open. All are
held for SECONDS, then closed. Prints "ready" once every one is connected.
"""
import socket
import sys
import time

port, stalled, idle, seconds = (int(a) for a in sys.argv[1:5])
held = []
body = b'{"a":'
for _ in range(stalled):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Content-Length: 100\r\n\r\n" + body)
    held.append(s)
for _ in range(idle):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/session HTTP/1.1\r\nHost: x\r\n\r\n")
    s.recv(65536)  # the answer; then the connection idles in keep-alive
    held.append(s)
print("ready", flush=True)
time.sleep(seconds)
for s in held:
    s.close()
