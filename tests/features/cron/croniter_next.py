# The next firings of schedule expressions by python3-croniter, the oracle
# of the parser's differential test. Input lines: zone TAB start (Unix
# seconds) TAB expression; output lines: five Unix times, or "error".
import datetime
import sys
import zoneinfo

from croniter import croniter

for line in open(sys.argv[1], encoding="utf-8"):
    zone, start, expr = line.rstrip("\n").split("\t")
    tz = zoneinfo.ZoneInfo(zone)
    base = datetime.datetime.fromtimestamp(int(start), tz)
    try:
        it = croniter(expr, base)
        print(" ".join(str(int(it.get_next(float))) for _ in range(5)))
    except Exception:
        print("error")
