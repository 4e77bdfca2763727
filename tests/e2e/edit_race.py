"""A line appended to a file (>>, the same inode) while a cfg rewrite of it runs: whichever way the
race goes, the line is kept. Appended once the rewrite's lock file appears and its descriptor of the
file has been read to the end (or, where the run ended first, after it); a run that meets the edit
ends with status 1 and writes nothing."""

import os
import threading

LINE = "appended = 1\n"


def large(head, size=3_600_000):
    """A TOML text of about `size` bytes: `head`'s keys after as many top-level filler keys."""
    row = 'filler_{:06} = "' + "x" * 80 + '"\n'
    count = size // len(row.format(0))
    return "".join(row.format(i) for i in range(count)) + head


def run_with_edit(test, path, run):
    """Runs `run()` (a harness Result) while a line is appended to `path` once `.<name>.lock`
    appears beside it and the file is read. Returns the result and the text `path` held before."""
    with open(path, encoding="utf-8") as f:
        before = f.read()
    lock = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".lock")
    done = threading.Event()
    appended = threading.Event()

    def append():
        with open(path, "a", encoding="utf-8") as f:
            f.write(LINE)
        appended.set()

    real = os.path.realpath(path)
    size = len(before.encode())

    def read_whole():
        # A descriptor of the file in another process, its offset at the end: the run has read it.
        for pid in filter(str.isdigit, os.listdir("/proc")):
            if int(pid) == os.getpid():
                continue
            try:
                for fd in os.listdir(f"/proc/{pid}/fd"):
                    if os.readlink(f"/proc/{pid}/fd/{fd}") != real:
                        continue
                    with open(f"/proc/{pid}/fdinfo/{fd}", encoding="utf-8") as f:
                        if int(f.readline().split()[1]) >= size:
                            return True
            except OSError:
                continue
        return False

    def watch():
        # Once the lock is taken and the text read: the edit then meets the run midway, or after.
        while not done.is_set():
            if os.path.exists(lock) and read_whole():
                append()
                return
            done.wait(0.0002)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        r = run()
    finally:
        done.set()
        watcher.join()
    if not appended.is_set():
        append()
    with open(path, encoding="utf-8") as f:
        after = f.read()
    test.assertTrue(LINE in after, "the line appended is lost")
    if r.status != 0:
        test.assert_status(r, 1)
        test.assertIn("was changed during the run; nothing was written", r.stderr)
        test.assertTrue(after == before + LINE, "the file is not the text read and the line appended")
    return r, before
