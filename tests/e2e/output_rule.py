"""The one rule by which `monitor dashboard -o` and `cfg template render -o` write the operator's
output path, as a table both suites run through their own command: what is replaced whole (a new
inode, keeping mode, owner and group), what is written in place, what is written through (a pipe,
/dev/null, a FIFO) and what is refused and left as it was. The rows that depend on who writes run
as nobody through setpriv, and only as root; so do those of a folder flagged append-only (chattr +a:
a new file may be made there, none renamed or removed) or immutable (chattr +i).

    output_rule.check(test, argv_for, content, said, failed, load)

The confirmation never enters the output: written to standard output's own file (a pipe, a file
behind `>`), the command says it on standard error.
"""

import os
import stat
import subprocess
import threading

NOBODY = 65534
OTHER_GROUP = 4242  # a group nobody is a member of only where the row says so
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
AS_NOBODY_IN_OTHER = ["setpriv", "--reuid=65534", "--regid=65534", f"--groups={OTHER_GROUP}"]
OLD = b"old content\n"

# name, writer, (folder mode, owner, group, file mode) of the file planted first, or None, or
# NEW for a folder without it; what comes of it: "replaced", "in place", "made" (a new file, 0666
# less the umask), or the system's error text; and the chattr flag the folder gets, if any.
NEW = "a folder without the file"
ROWS = [
    ("writable file in a read-only folder", AS_NOBODY, (0o555, NOBODY, NOBODY, 0o644), "in place"),
    ("another user's file", AS_NOBODY, (0o777, 0, 0, 0o666), "in place"),
    ("a group the writer is not in", AS_NOBODY, (0o777, NOBODY, OTHER_GROUP, 0o664), "in place"),
    ("a group the writer is in", AS_NOBODY_IN_OTHER, (0o777, NOBODY, OTHER_GROUP, 0o640), "replaced"),
    ("the writer's own read-only file", AS_NOBODY, (0o777, NOBODY, NOBODY, 0o444),
     "Permission denied (os error 13)"),
    ("a missing folder", [], None, "No such file or directory (os error 2)"),
    ("a folder", [], None, "Is a directory (os error 21)"),
    # Neither takes a rename, nor lets a temporary go again: the file is written where it lies; a
    # new one is made only where the folder takes one, as the shell's `>` makes it.
    ("a new file in an append-only folder", [], NEW, "made", "+a"),
    ("a new file of nobody's in an append-only folder", AS_NOBODY, NEW, "made", "+a"),
    ("a file in an append-only folder", [], (0o755, NOBODY, NOBODY, 0o640), "in place", "+a"),
    ("a file in an immutable folder", [], (0o755, NOBODY, NOBODY, 0o640), "in place", "+i"),
    ("a new file in an immutable folder", [], NEW, "Operation not permitted (os error 1)", "+i"),
]


def _plant(folder, planted):
    if planted is NEW:
        os.makedirs(folder)
        os.chmod(folder, 0o777)
        return os.path.join(folder, "out")
    folder_mode, uid, gid, mode = planted
    os.makedirs(folder)
    path = os.path.join(folder, "out")
    with open(path, "wb") as f:
        f.write(OLD)
    os.chown(path, uid, gid)
    os.chmod(path, mode)
    os.chmod(folder, folder_mode)
    return path


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def check(test, argv_for, content, said, failed, load):
    """Runs the table. argv_for(path): the command writing `content` to path; said(path): its
    standard output on success; failed(os_text): its standard error on failure; load(bytes): what
    reads the output as its format does (raising when it cannot)."""
    root = os.geteuid() == 0
    env = test.env
    if root:
        for d in (env.root, env.home):
            os.chmod(d, 0o755)  # nobody passes through
    base = os.path.join(env.home, "rule")
    os.makedirs(base)
    for i, (name, writer, planted, outcome, *flag) in enumerate(ROWS):
        with test.subTest(name):
            if (writer or flag) and not root:
                continue  # needs root to write as nobody, and to flag a folder
            folder = os.path.join(base, str(i))
            if planted:
                path = _plant(folder, planted)
            elif outcome.startswith("Is a directory"):
                os.makedirs(folder)
                path = folder
            else:
                path = os.path.join(folder, "missing", "out")
            if flag:
                flagged = subprocess.run(["chattr", flag[0], folder], capture_output=True, text=True)
                if flagged.returncode != 0:
                    test.skipTest(f"chattr {flag[0]} is refused here: {flagged.stderr.strip()}")
                test.addCleanup(subprocess.run, ["chattr", "-a", "-i", folder], check=True)
            before = os.stat(path) if planted and planted is not NEW else None
            r = env.run_command([*writer, *argv_for(path)], timeout=30)
            if outcome == "made":
                test.assert_status(r, 0)
                test.assertEqual(r.stdout, said(path))
                with open(path, "rb") as f:
                    test.assertEqual(f.read(), content)
                after = os.stat(path)
                test.assertEqual((stat.S_IMODE(after.st_mode), after.st_uid),
                                 (0o666 & ~_umask(), NOBODY if writer else 0))
                test.assertEqual(os.listdir(folder), ["out"])  # no temporary left
            elif outcome in ("replaced", "in place"):
                test.assert_status(r, 0)
                test.assertEqual(r.stdout, said(path))
                with open(path, "rb") as f:
                    test.assertEqual(f.read(), content)
                after = os.stat(path)
                test.assertEqual(after.st_ino != before.st_ino, outcome == "replaced")
                test.assertEqual((stat.S_IMODE(after.st_mode), after.st_uid, after.st_gid),
                                 (stat.S_IMODE(before.st_mode), before.st_uid, before.st_gid))
                test.assertEqual(os.listdir(folder), ["out"])  # no temporary left
            else:
                test.assert_status(r, 1)
                test.assertEqual((r.stdout, r.stderr), ("", failed(outcome)))
                if planted is NEW:
                    test.assertEqual(os.listdir(folder), [])
                elif planted:
                    with open(path, "rb") as f:
                        test.assertEqual(f.read(), OLD)
                    test.assertEqual(os.listdir(folder), ["out"])
                elif path == folder:
                    test.assertEqual(os.listdir(folder), [])
                else:
                    test.assertFalse(os.path.exists(folder))  # no folder made

    # Written through: a pipe behind /dev/stdout, /dev/null and a FIFO with a reader. Into the pipe
    # the content goes alone, a document its reader loads; the line goes to standard error.
    r = env.run_command(argv_for("/dev/stdout"), timeout=30)
    test.assert_status(r, 0)
    test.assertEqual((r.stdout_bytes, r.stderr), (content, said("/dev/stdout")))
    load(r.stdout_bytes)
    # Standard output a file (`> file`): the file holds the content, not a line written over it.
    redirected = os.path.join(base, "redirected")
    r = env.run_command(["sh", "-c", 'out=$1; shift; exec "$@" >"$out"', "sh", redirected,
                         *argv_for("/dev/stdout")], timeout=30)
    test.assert_status(r, 0)
    test.assertEqual(r.stderr, said("/dev/stdout"))
    with open(redirected, "rb") as f:
        test.assertEqual(f.read(), content)
    # /dev/null is no file of standard output's: the line stays there.
    r = env.run_command(argv_for("/dev/null"), timeout=30)
    test.assert_status(r, 0)
    test.assertEqual((r.stdout, r.stderr), (said("/dev/null"), ""))
    fifo = os.path.join(base, "fifo")
    os.mkfifo(fifo)
    got = []

    def read():
        with open(fifo, "rb") as f:
            got.append(f.read())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    r = env.run_command(argv_for(fifo), timeout=30)
    reader.join(30)
    test.assert_status(r, 0)
    test.assertEqual(got, [content])
    test.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
