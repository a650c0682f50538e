#!/usr/bin/env python3
# Benchmark of the run history, run by hand (not part of the tests):
#   bench/cron_history.py [path-to-varnoke] [logs] [rounds]
# Starts the panel on a temporary root with one task whose run-log folder
# holds the given number (20,000 by default) of small run logs, logs in and
# asks GET /api/cron/tasks/<id>/runs for the first page, a middle one and
# the last (20 a page), each the given number of times (20 by default), on
# one connection; prints the median and slowest answer of each.
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "build", "varnoke")
logs = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
password = "bench-password"

s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
work = tempfile.mkdtemp(prefix="vq-cron-history-")
root = os.path.join(work, "root")
os.makedirs(os.path.join(root, "panel", "config"))
with open(os.path.join(root, "panel", "config", "config.json"), "w") as f:
    json.dump({"port": port, "panel": {"bind": "127.0.0.1"}}, f)
task = "00000000000000aa"
stamp = "2026-01-01 00:00:00"
with open(os.path.join(root, "panel", "config", "cron.json"), "w") as f:
    json.dump([{"id": task, "name": "t", "type": "script_cmd", "cron": "@yearly", "enabled": False,
                "scriptContent": "echo", "createdAt": stamp, "updatedAt": stamp}], f)
folder = os.path.join(root, "panel", "logs", "cron", task)
os.makedirs(folder)
for i in range(logs):
    rid = "20200101_%06d" % i
    with open(os.path.join(folder, rid + ".log"), "w") as f:
        f.write('#RUN_META#\n{"id":"%s","startAt":"2020-01-01 00:00:00","endAt":"2020-01-01 00:00:01",'
                '"exitCode":0,"state":"ok"}\n#RUN_BODY#\nrun %d\n' % (rid, i))

panel = subprocess.Popen([binary, "-root", root], env=dict(os.environ, VQ_ADMIN_PASSWORD=password),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    for _ in range(400):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/api/session")
            c.getresponse().read()
            break
        except OSError:
            time.sleep(0.05)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("POST", "/api/login", json.dumps({"username": "admin", "password": password}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    sid = [v.split(";")[0].split("=", 1)[1] for k, v in r.getheaders()
           if k.lower() == "set-cookie" and v.startswith("vq_sid=")][0]
    pages = (logs + 19) // 20
    for name, page in (("first", 1), ("middle", pages // 2), ("last", pages)):
        times = []
        for _ in range(rounds):
            t0 = time.monotonic()
            c.request("GET", "/api/cron/tasks/%s/runs?page=%d&size=20" % (task, page),
                      headers={"Cookie": "vq_sid=" + sid})
            body = json.loads(c.getresponse().read())
            times.append(time.monotonic() - t0)
            assert body["total"] == logs, body.get("total")
        print("%d logs, %s page: median %.1f ms, slowest %.1f ms" %
              (logs, name, statistics.median(times) * 1000, max(times) * 1000))
finally:
    panel.terminate()
    panel.wait()
    shutil.rmtree(work, ignore_errors=True)
