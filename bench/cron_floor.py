#!/usr/bin/env python3
# The machine's own floor under bench/cron_scale.py, run by hand:
#   bench/cron_floor.py [tasks] [rounds]
# Starts the benchmark's script (date +%s.%N first) as that many processes
# at one moment without the panel, from this one small process, each in a
# session of its own with its output on a pipe, two ways per round:
# - "made ahead": the processes are made first and wait on a pipe each, as
#   the panel's prepared runs do (/bin/sh reading a line, then executing
#   /bin/sh with the script); at the moment one pass writes the lines, at
#   real-time priority when allowed;
# - "made at the moment": one pass starts `/bin/sh script` for each.
# It prints how long after the moment the scripts' first lines ran and their
# first commands began: what the programs themselves cost here, whoever
# starts them.
import os
import statistics
import sys
import tempfile
import time

tasks = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3

work = tempfile.mkdtemp(prefix="vq-cron-floor-")
script = os.path.join(work, "task.sh")
# As the benchmark's: the first line's time (seconds since boot, read by the
# shell itself), then the first command's.
with open(script, "w") as f:
    f.write("read -r up idle < /proc/uptime\ndate +%s.%N\necho $up\n")
booted = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
gate = 'printf R; read -r vq_gate <&3 || exit 0; exec 3<&- "$0" "$@"'
null = os.open("/dev/null", os.O_RDONLY)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def spawn(args, gate_read=None):
    out_r, out_w = os.pipe()
    actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, out_w, 1),
               (os.POSIX_SPAWN_DUP2, out_w, 2)]
    if gate_read is not None:
        actions.append((os.POSIX_SPAWN_DUP2, gate_read, 3))
    pid = os.posix_spawn("/bin/sh", args, os.environ, file_actions=actions, setsid=True)
    os.close(out_w)
    return pid, out_r


def urgent():
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK, os.sched_param(1))
        return True
    except (OSError, AttributeError):
        return False


def ordinary():
    try:
        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    except (OSError, AttributeError):
        pass


def collect(runs, moment):
    late, first = [], []
    for pid, out in runs:
        data = b""
        while True:
            chunk = os.read(out, 4096)
            if not chunk:
                break
            data += chunk
        os.close(out)
        os.waitpid(pid, 0)
        try:
            words = data.split()
            late.append(float(words[-2]) - moment)
            first.append(booted + float(words[-1]) - moment)
        except (ValueError, IndexError):
            pass
    return late, first


def report(name, times):
    late, first = times
    print("%s: %d runs after the moment: first line median %.2f s, 99th %.2f s, latest %.2f s;"
          " first command median %.3f s, 99th %.3f s, latest %.3f s"
          % (name, len(late), statistics.median(first), percentile(first, 0.99), max(first),
             statistics.median(late), percentile(late, 0.99), max(late)))


print("load before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
for r in range(rounds):
    runs, gates = [], []
    made = time.time()
    for _ in range(tasks):
        gate_r, gate_w = os.pipe()
        pid, out = spawn(["/bin/sh", "-c", gate, "/bin/sh", script], gate_r)
        os.close(gate_r)
        runs.append((pid, out))
        gates.append(gate_w)
    for pid, out in runs:
        assert os.read(out, 1) == b"R"
    print("round %d: %d processes made ahead in %.2f s" % (r + 1, tasks, time.time() - made))
    time.sleep(1)
    raised = urgent()
    moment = time.time()
    for g in gates:
        os.write(g, b"\n")
        os.close(g)
    ordinary()
    report("  made ahead%s" % ("" if raised else " (no real-time priority)"), collect(runs, moment))
    time.sleep(2)

    moment = time.time()
    runs = [spawn(["/bin/sh", script]) for _ in range(tasks)]
    report("  made at the moment", collect(runs, moment))
    time.sleep(2)
print("load after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
os.unlink(script)
os.rmdir(work)
