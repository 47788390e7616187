"""The bench's loaded mode: busy loops on all CPUs but two, started and
stopped by the bench itself. Bounded: every worker stops at its deadline and
as soon as the bench that started it is gone, so a killed bench leaves no
load behind."""
import os
import time

MAX_SECONDS = 3 * 3600  # no run of the bench lasts this long


def _spin(parent, deadline):
    n = 0
    while True:
        n += 1
        if n % 100000 == 0 and (os.getppid() != parent or time.monotonic() > deadline):
            os._exit(0)


class Load:
    """count busy processes (default: all CPUs this process may use but two)."""

    def __init__(self, count=None, seconds=MAX_SECONDS):
        cpus = len(os.sched_getaffinity(0))
        self.count = max(0, cpus - 2) if count is None else count
        self.seconds = seconds
        self.pids = []

    def start(self):
        parent, deadline = os.getpid(), time.monotonic() + self.seconds
        for _ in range(self.count):
            pid = os.fork()
            if pid == 0:
                try:
                    _spin(parent, deadline)
                finally:
                    os._exit(0)
            self.pids.append(pid)
        return self

    def stop(self):
        for pid in self.pids:
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        for pid in self.pids:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        self.pids = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
