"""A process's resident memory as the benches read it: now, and once it has
stopped moving."""
import time


def status(pid):
    """The fields of /proc/PID/status, by name."""
    with open(f"/proc/{pid}/status") as f:
        return dict(line.split(":", 1) for line in f)


def rss(pid):
    """Resident memory in KiB."""
    return int(status(pid)["VmRSS"].split()[0])


def settled(pid, tolerance=64):
    """RSS once it has moved less than tolerance KiB for a second (at most
    30 seconds on)."""
    last, still = rss(pid), 0
    for _ in range(60):
        time.sleep(0.5)
        now = rss(pid)
        still = still + 1 if abs(now - last) < tolerance else 0
        last = now
        if still >= 2:
            break
    return last
