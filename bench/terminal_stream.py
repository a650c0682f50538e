#!/usr/bin/env python3
"""Terminal throughput and echo latency against a running panel.

    bench/terminal_stream.py <port> <password> [megabytes]

Logs in, opens a terminal session, reads its event stream on a raw socket
and then (1) has the shell print the given amount of output (50 MB by
default) and times it until the closing marker arrives, checking that no
byte was lost; (2) types one key 200 times, each after the echo of the one
before, and times each from the request to the echo's event.
"""
import http.client
import json
import socket
import statistics
import sys
import time


def login(port, password):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("POST", "/api/login", json.dumps({"username": "admin", "password": password}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    body = json.loads(r.read())
    sid = [v.split(";")[0].split("=", 1)[1] for k, v in r.getheaders()
           if k.lower() == "set-cookie" and v.startswith("vq_sid=")][0]
    return sid, body["csrf"]


class Api:
    def __init__(self, port, sid, csrf):
        self.c = http.client.HTTPConnection("127.0.0.1", port)
        self.h = {"Content-Type": "application/json", "Cookie": "vq_sid=" + sid, "X-CSRF-Token": csrf}

    def post(self, path, body):
        self.c.request("POST", path, json.dumps(body), self.h)
        r = self.c.getresponse()
        return json.loads(r.read())


class Events:
    """The data of the stream's events, unframed, as they arrive."""

    def __init__(self, port, sid, sid_id):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.s.settimeout(10)
        self.s.sendall(("GET /api/terminal/stream/%s HTTP/1.1\r\nHost: x\r\nCookie: vq_sid=%s\r\n\r\n"
                        % (sid_id, sid)).encode())
        self.raw = bytearray()
        self.pos = 0
        self.body = bytearray()
        self.bpos = 0
        self.head = False

    def _fill(self):
        chunk = self.s.recv(1 << 20)
        if not chunk:
            raise EOFError
        self.raw += chunk
        if not self.head:
            end = self.raw.find(b"\r\n\r\n")
            if end < 0:
                return
            self.pos = end + 4
            self.head = True
        while True:
            line = self.raw.find(b"\r\n", self.pos)
            if line < 0:
                break
            size = int(self.raw[self.pos:line], 16)
            if len(self.raw) < line + 2 + size + 2:
                break
            self.body += self.raw[line + 2:line + 2 + size]
            self.pos = line + 4 + size
        del self.raw[:self.pos]
        self.pos = 0

    def next_data(self):
        while True:
            end = self.body.find(b"\n\n", self.bpos)
            if end >= 0:
                ev = bytes(self.body[self.bpos:end])
                self.bpos = end + 2
                if self.bpos > (1 << 20):
                    del self.body[:self.bpos]
                    self.bpos = 0
                if ev.startswith(b"data: "):
                    return json.loads(ev[6:])["data"]
                continue
            self._fill()


def main():
    port, password = int(sys.argv[1]), sys.argv[2]
    mb = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    sid, csrf = login(port, password)
    api = Api(port, sid, csrf)
    tid = api.post("/api/terminal/open", {"cwd": ""})["id"]
    ev = Events(port, sid, tid)
    total = mb * 1000 * 1000
    api.post("/api/terminal/input",
             {"id": tid, "data": "head -c %d /dev/zero | tr '\\0' a; echo; echo END-$((1+1))\r" % total})
    got = 0
    start = None
    tail = ""
    while True:
        try:
            d = ev.next_data()
        except socket.timeout:
            print("output: the end marker never came (lost on the way)")
            break
        # The echo of the command comes key by key; the output in reads.
        if start is None:
            if len(d) < 64:
                continue
            start = time.monotonic()
        got += d.count("a")
        tail = (tail + d)[-64:]
        if "END-2" in tail:
            break
    secs = time.monotonic() - start - (10 if "END-2" not in tail else 0)
    print("output: %d of %d bytes in %.2f s, %.1f MB/s" % (got, total, secs, got / secs / 1e6))

    lat = []
    for i in range(200):
        key = "x"
        t0 = time.monotonic()
        api.post("/api/terminal/input", {"id": tid, "data": key})
        while True:
            if ev.next_data() == key:
                break
        lat.append((time.monotonic() - t0) * 1000)
    lat.sort()
    print("echo of one key: median %.2f ms, p99 %.2f ms, max %.2f ms"
          % (statistics.median(lat), lat[int(len(lat) * 0.99) - 1], lat[-1]))
    api.post("/api/terminal/close", {"id": tid})


if __name__ == "__main__":
    main()
