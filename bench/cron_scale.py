#!/usr/bin/env python3
# Benchmark of the scheduler at scale, run by hand (not part of the tests):
#   bench/cron_scale.py [path-to-varnoke] [tasks] [minutes] [script|http]
# Writes a task file of the given number (1,000 by default) of enabled
# every-minute script tasks, each printing the time it started
# (date +%s.%N), starts the panel on a temporary root and a free loopback
# port, logs in and, for the given number of whole minutes (3 by default),
# asks GET /api/cron/tasks back to back on one connection while it samples
# the panel's thread count each second. Then it reads every run log and
# prints how late the runs started after their minute (their process, their
# script's first line, their first command), the list's answer times (all,
# and split by whether they were asked while the runs started) and the most
# threads the panel had.
# With "http", the tasks are HTTP tasks instead, each asking a loopback
# server of this script's (one thread, a listen queue of 4,096) for a path
# of its own; the figure is when each request's first bytes reached that
# server after the minute, as the kernel stamped them on arrival (so that
# this one thread, which competes with the panel's for the processors, does
# not count its own delay), and, beside it, when the server read them.
import http.client
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "build", "varnoke")
tasks = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
minutes = int(sys.argv[3]) if len(sys.argv) > 3 else 3
mode = sys.argv[4] if len(sys.argv) > 4 else "script"
password = "bench-password"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


work = tempfile.mkdtemp(prefix="vq-cron-bench-")
root = os.path.join(work, "root")
os.makedirs(os.path.join(root, "panel", "config"))
port = free_port()
with open(os.path.join(root, "panel", "config", "config.json"), "w") as f:
    json.dump({"port": port, "panel": {"bind": "127.0.0.1"}}, f)
stamp = "2026-01-01 00:00:00"
# The script notes when its first line ran (the seconds since boot, read by
# the shell itself, to 10 ms), and prints when its first command began, when
# its own process was made (in clock ticks since boot, field 22 of its stat
# line, read by the shell) and the first line's time.
script = ("read -r up idle < /proc/uptime\n"
          "date +%s.%N\n"
          "read -r f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 f13 f14 f15 f16 f17 f18 f19 f20 f21 f22 rest"
          " < /proc/$$/stat\necho $f22\necho $up")
# Boot time on the wall clock, to place the ticks.
booted = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
ticks = os.sysconf("SC_CLK_TCK")
arrivals = []  # (task, wall time of the request's first bytes, wall time they were read)
# The kernel's receive time of each packet, handed over with the data.
SO_TIMESTAMPNS = 35


def serve_http(listener):
    import selectors
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            if key.fileobj is listener:
                conn, _ = listener.accept()
                conn.setblocking(False)
                sel.register(conn, selectors.EVENT_READ, b"")
                continue
            conn = key.fileobj
            stamp = None
            try:
                data, ancillary, _, _ = conn.recvmsg(65536, socket.CMSG_SPACE(16))
                for level, kind, value in ancillary:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                        sec, nsec = struct.unpack("qq", value[:16])
                        stamp = sec + nsec / 1e9
            except OSError:
                data = b""
            if not data:
                sel.unregister(conn)
                conn.close()
                continue
            if not key.data:
                line = data.split(b"\r\n", 1)[0].split(b" ")
                read = time.time()
                arrivals.append((line[1].decode() if len(line) > 1 else "", stamp or read, read))
            sel.modify(conn, selectors.EVENT_READ, key.data + data)
            if b"\r\n\r\n" in key.data + data:
                try:
                    conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
                except OSError:
                    pass
                sel.unregister(conn)
                conn.close()


if mode == "http":
    listener = socket.socket()
    # Inherited by every accepted connection.
    listener.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    target = "http://127.0.0.1:%d" % listener.getsockname()[1]
    threading.Thread(target=serve_http, args=(listener,), daemon=True).start()
    task_list = [{"id": "%016x" % (i + 1), "name": "t%d" % i, "type": "http", "cron": "* * * * *",
                  "enabled": True, "url": "%s/t%d" % (target, i), "createdAt": stamp, "updatedAt": stamp}
                 for i in range(tasks)]
else:
    task_list = [{"id": "%016x" % (i + 1), "name": "t%d" % i, "type": "script_cmd", "cron": "* * * * *",
                  "enabled": True, "scriptContent": script, "createdAt": stamp, "updatedAt": stamp}
                 for i in range(tasks)]
with open(os.path.join(root, "panel", "config", "cron.json"), "w") as f:
    json.dump(task_list, f, indent=2)

env = dict(os.environ, VQ_ADMIN_PASSWORD=password)
panel = subprocess.Popen([binary, "-root", root], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
try:
    for _ in range(400):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/api/session")
            c.getresponse().read()
            break
        except OSError:
            time.sleep(0.05)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("POST", "/api/login", json.dumps({"username": "admin", "password": password}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    sid = [v.split(";")[0].split("=", 1)[1] for k, v in r.getheaders()
           if k.lower() == "set-cookie" and v.startswith("vq_sid=")][0]

    # From the first whole minute at least 20 s away on (the panel makes a
    # run ready up to 10 s ahead), for the given number of minutes.
    start = ((int(time.time()) + 20) // 60 + 1) * 60
    end = start + 60 * minutes
    time.sleep(max(0, start - time.time() - 2))

    threads = []
    stop = threading.Event()

    def sample_threads():
        while not stop.is_set():
            try:
                with open("/proc/%d/status" % panel.pid) as s:
                    for line in s:
                        if line.startswith("Threads:"):
                            threads.append(int(line.split()[1]))
            except OSError:
                pass
            stop.wait(1)

    sampler = threading.Thread(target=sample_threads, daemon=True)
    sampler.start()
    answers = []
    asked = []
    unanswered = 0
    api = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    while time.time() < end + 5:
        asked.append(time.time())
        t0 = time.monotonic()
        try:
            api.request("GET", "/api/cron/tasks", headers={"Cookie": "vq_sid=" + sid})
            body = api.getresponse().read()
            if len(json.loads(body)["tasks"]) != tasks:
                print("the list lost tasks")
        except (OSError, http.client.HTTPException, ValueError):
            # No whole answer within the minute: counted, and a new connection.
            unanswered += 1
            api.close()
            api = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        answers.append(time.monotonic() - t0)
        time.sleep(0.1)
    stop.set()
    sampler.join()
    # Runs still going end within their time-out; a few seconds suffice here.
    time.sleep(5)
finally:
    panel.terminate()
    panel.wait()

late = []
spawned = []
script_began = []
run_minutes = []
logs = os.path.join(root, "panel", "logs", "cron")
for task in os.listdir(logs) if os.path.isdir(logs) else []:
    for name in os.listdir(os.path.join(logs, task)):
        with open(os.path.join(logs, task, name), encoding="utf-8", errors="replace") as f:
            body = f.read().split("#RUN_BODY#\n", 1)[-1].strip()
        try:
            lines = body.splitlines()
            began = float(lines[0])
            made = booted + int(lines[1]) / ticks
            first_line = booted + float(lines[2])
        except (ValueError, IndexError):
            continue
        if start <= began < end:
            minute = (int(began) // 60) * 60
            late.append(began - minute)
            run_minutes.append(minute)
            spawned.append(made - minute)
            script_began.append(first_line - minute)
shutil.rmtree(work, ignore_errors=True)

if mode == "http":
    reached = [at - (int(at) // 60) * 60 for _, at, _ in arrivals if start <= at < end]
    read = [r - (int(at) // 60) * 60 for _, at, r in arrivals if start <= at < end]
    print("tasks: %d, minutes: %d, requests reached: %d (expected %d)" %
          (tasks, minutes, len(reached), tasks * minutes))
    if reached:
        print("request reached its server after the minute: median %.3f s, 99th %.3f s, latest %.3f s" %
              (statistics.median(reached), percentile(reached, 0.99), max(reached)))
        print("the server read it after the minute: median %.3f s, 99th %.3f s, latest %.3f s" %
              (statistics.median(read), percentile(read, 0.99), max(read)))

print("tasks: %d, minutes: %d, runs started: %d (expected %d)" % (tasks, minutes, len(late), tasks * minutes))
if late:
    print("process made after the minute: median %.3f s, 99th %.3f s, latest %.3f s" %
          (statistics.median(spawned), percentile(spawned, 0.99), max(spawned)))
    by_minute = {}
    for made, m in zip(spawned, run_minutes):
        by_minute.setdefault(m, [0, 0])
        by_minute[m][0] += 1
        by_minute[m][1] += made > 0
    print("runs whose process was made after the minute, by minute: %s" %
          ", ".join("%d of %d" % tuple(reversed(v)) for _, v in sorted(by_minute.items())))
    print("script's first line (a shell builtin) after the minute: median %.2f s, 99th %.2f s, latest %.2f s" %
          (statistics.median(script_began), percentile(script_began, 0.99), max(script_began)))
    print("first command (date) after the minute: median %.3f s, 99th %.3f s, latest %.3f s" %
          (statistics.median(late), percentile(late, 0.99), max(late)))


def list_figures(name, values):
    if values:
        print("GET /api/cron/tasks, %s (%d requests): median %.1f ms, 99th %.1f ms, slowest %.1f ms" %
              (name, len(values), statistics.median(values) * 1000, percentile(values, 0.99) * 1000,
               max(values) * 1000))


print("GET /api/cron/tasks: %d requests, %d without an answer within 60 s" % (len(answers), unanswered))
list_figures("all", answers)
# By when in the minute they were asked: while the runs started (the last
# 2 s before a minute to 15 s after it), while a panel that makes them
# ready ahead made them (the 8 s before that), or otherwise.
windows = [("asked 58-15 s, while the runs started", lambda t: t >= 58 or t < 15),
           ("asked 50-58 s, while runs were made ready", lambda t: 50 <= t < 58),
           ("asked 15-50 s", lambda t: 15 <= t < 50)]
for name, within in windows:
    list_figures(name, [a for a, at in zip(answers, asked) if within(at % 60)])
print("panel threads: most %d" % (max(threads) if threads else 0))
