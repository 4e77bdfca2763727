"""The questions of karvo, answered through a pseudo-terminal.

A small driver program asks one question and prints "RESULT:<answer>" on standard output. The
pseudo-terminal is its controlling terminal and standard error (where the question is drawn);
standard output is a pipe, so the answer is read apart from the screen.
"""

import fcntl
import os
import select
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest

ESC = "\x1b"
GREY = "\x1b[38;5;8m"
RESET = "\x1b[0m"
HIDE_CURSOR = "\x1b[?25l"
SHOW_CURSOR = "\x1b[?25h"

# A guard against a question that never ends; no test measures time.
HANG_GUARD = 20


def driver_path():
    explicit = os.environ.get("KARVO_PROMPT_DRIVER")
    if explicit:
        return explicit
    karvo_bin = os.environ.get("KARVO_BIN")
    if not karvo_bin:
        return None
    build = os.path.dirname(os.path.abspath(karvo_bin))
    return os.path.join(build, "tests", "tools", "prompt_driver")


DRIVER = driver_path()
HAVE_DRIVER = bool(DRIVER) and os.access(DRIVER, os.X_OK)


def environment(term):
    env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "TERM")}
    if term is not None:
        env["TERM"] = term
    return env


class Session:
    """One run of the driver on a fresh pseudo-terminal."""

    def __init__(self, args, term="xterm-256color", stderr=None, controlling=True, columns=None):
        self.master, self.slave = os.openpty()
        if columns is not None:
            fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        self.screen = b""

        def take_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(
            [DRIVER, *args],
            stdin=self.slave,
            stdout=subprocess.PIPE,
            stderr=stderr if stderr is not None else self.slave,
            env=environment(term),
            start_new_session=True,
            preexec_fn=take_terminal if controlling else None,
        )

    def _read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 4096)
        except OSError:
            return False
        self.screen += data
        return bool(data)

    def expect(self, text):
        """Waits until `text` has been drawn."""
        want = text.encode()
        deadline = time.monotonic() + HANG_GUARD
        while want not in self.screen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{text!r} never drawn; screen so far: {self.text()!r}")
            self._read_some(left)

    def send(self, keys):
        os.write(self.master, keys.encode())

    def finish(self):
        """Waits for the driver to end; returns (exit status, stdout)."""
        try:
            out, _ = self.proc.communicate(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise AssertionError(f"driver still waiting; screen: {self.text()!r}")
        # What the driver wrote last may still be on its way through the terminal.
        while self._read_some(0.2):
            pass
        return self.proc.returncode, out.decode()

    def local_modes(self):
        return termios.tcgetattr(self.slave)[3]

    def text(self):
        return self.screen.decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        os.close(self.master)
        os.close(self.slave)


@unittest.skipUnless(HAVE_DRIVER, f"prompt driver not built (looked for {DRIVER})")
class PromptTest(unittest.TestCase):
    def session(self, *args, **kwargs):
        s = Session(list(args), **kwargs)
        self.addCleanup(s.close)
        return s

    def assert_terminal_restored(self, s):
        modes = s.local_modes()
        self.assertTrue(modes & termios.ICANON and modes & termios.ECHO and modes & termios.ISIG,
                        "terminal left in raw mode")

    def test_enter_takes_the_default_text(self):
        s = self.session("text", "Port", "3001")
        s.expect(f"{ESC}[33m?{RESET} {ESC}[1mPort{RESET} {GREY}(3001){RESET} {GREY}›{RESET} ")
        s.send("\r")
        status, out = s.finish()
        self.assertEqual((status, out), (0, "RESULT:3001\n"))
        self.assertIn(f"\r{ESC}[2K{ESC}[32m✔{RESET} {ESC}[1mPort{RESET} {GREY}·{RESET} {ESC}[32m3001{RESET}\r\n",
                      s.text())
        self.assert_terminal_restored(s)

    def test_typed_text_is_echoed_and_backspace_removes_whole_characters(self):
        s = self.session("text", "Node id", "node-1")
        s.expect("›")
        # "é" is two bytes: one backspace must take both.
        s.send("n")
        s.send("oé")
        s.send("\x7f")
        s.send("x\x7fde")
        s.send("\r")
        status, out = s.finish()
        self.assertEqual((status, out), (0, "RESULT:node\n"))
        self.assertIn("noé", s.text())
        self.assertIn(f"{ESC}[32mnode{RESET}", s.text())

    def test_a_tab_is_text_drawn_as_a_blank(self):
        for kind, keys, result in [("text", "my\tnode\r", "my\tnode"), ("input", "a\t\x7f\tb\r", "a\tb")]:
            with self.subTest(kind=kind):
                s = self.session(kind, "Node id", *(["d"] if kind == "text" else []))
                s.expect("›")
                s.send(keys)
                status, out = s.finish()
                self.assertEqual((status, out), (0, f"RESULT:{result}\n"))
                # The terminal never gets the Tab itself, which would move the cursor to a tab stop
                # that the line's column count knows nothing of.
                self.assertNotIn("\t", s.text())
                self.assertIn(f"{ESC}[32m{result.replace(chr(9), ' ')}{RESET}", s.text())

    def test_yes_no_keys(self):
        cases = [
            ("confirm", "\r", "yes"),
            ("confirm_default_no", "\r", "no"),
            ("confirm_destructive", "\r", "yes"),
            ("confirm", "xN", "no"),
            ("confirm_default_no", "xY", "yes"),
            ("confirm", "n", "no"),
            ("confirm_default_no", "y", "yes"),
            # Escape and q cancel nothing; an arrow key's sequence is one ignored key.
            ("confirm", "\x1bqn", "no"),
            ("confirm_default_no", f"{ESC}[A{ESC}OBy", "yes"),
            ("confirm", "\tn", "no"),  # a Tab answers nothing
        ]
        for kind, keys, answer in cases:
            with self.subTest(kind=kind, keys=keys):
                s = self.session(kind, "Go on?")
                default = "no" if kind == "confirm_default_no" else "yes"
                s.expect(f"{ESC}[33m?{RESET} {ESC}[1mGo on?{RESET} {GREY}(y/n){RESET} {GREY}›{RESET} "
                         f"{ESC}[36m{default}{RESET}")
                s.send(keys)
                status, out = s.finish()
                self.assertEqual((status, out), (0, f"RESULT:{answer}\n"))
                screen = s.text()
                answered = f"\r{ESC}[2K{ESC}[32m✔{RESET} {ESC}[1mGo on?{RESET} {GREY}·{RESET} {ESC}[32m{answer}{RESET}"
                self.assertIn(answered, screen)
                # The cursor is hidden while the question waits and shown after the answer.
                self.assertLess(screen.index(HIDE_CURSOR), screen.index("Go on?"))
                self.assertGreater(screen.rindex(SHOW_CURSOR), screen.index(answered))
                self.assert_terminal_restored(s)

    def test_styling_off_draws_the_same_texts_without_escapes(self):
        cases = [
            (("text", "Port", "3001"), "\r", "? Port (3001) › ", "", "✔ Port · 3001", "RESULT:3001"),
            (("text", "Port", "3001"), "80\r", "? Port (3001) › ", "80", "✔ Port · 80", "RESULT:80"),
            (("confirm", "Go on?"), "xn", "? Go on? (y/n) › yes", "", "✔ Go on? · no", "RESULT:no"),
            (("confirm_default_no", "Go on?"), "\r", "? Go on? (y/n) › no", "", "✔ Go on? · no", "RESULT:no"),
        ]
        for args, keys, asking, echo, answered, result in cases:
            with self.subTest(args=args, keys=keys):
                s = self.session(*args, term="dumb")
                s.expect(asking)
                s.send(keys)
                s.expect(answered)
                status, out = s.finish()
                self.assertEqual((status, out), (0, result + "\n"))
                self.assertIn(asking + echo, s.text())
                self.assertNotIn(ESC, s.text())
                self.assert_terminal_restored(s)

    def test_menu_moves_with_arrows_and_letters_and_wraps(self):
        cases = [
            ("\r", "0", "alpha"),
            (f"{ESC}[B\r", "1", "beta"),
            (f"{ESC}[A\r", "2", "gamma"),  # up from the first entry wraps to the last
            (f"jjj{ESC}OA ", "2", "gamma"),  # down past the last wraps to the first
            (f"x{ESC}[1;5Bq{ESC}k\r", "2", "gamma"),  # only the k after a lone Escape moves
        ]
        for keys, index, label in cases:
            with self.subTest(keys=keys):
                s = self.session("select", "Pick one", "alpha", "beta", "gamma")
                s.expect(f"{ESC}[33m?{RESET} {ESC}[1mPick one{RESET} {GREY}›{RESET} \r\n"
                         f"{ESC}[32m❯{RESET} {ESC}[36malpha{RESET}\r\n  beta\r\n  gamma\r\n")
                s.send(keys)
                status, out = s.finish()
                self.assertEqual((status, out), (0, f"RESULT:{index}\n"))
                screen = s.text()
                # The question line becomes the answer and the entries below it are cleared.
                self.assertTrue(screen.endswith(
                    f"{ESC}[4A\r{ESC}[J{ESC}[32m✔{RESET} {ESC}[1mPick one{RESET} {GREY}·{RESET} "
                    f"{ESC}[32m{label}{RESET}\r\n{SHOW_CURSOR}"), repr(screen[-200:]))
                self.assert_terminal_restored(s)

    def test_menu_redraws_the_entries_in_place(self):
        s = self.session("select", "Pick", "a", "b")
        s.expect("  b\r\n")
        s.send(f"{ESC}[B")
        s.expect(f"{ESC}[2A\r{ESC}[J  a\r\n{ESC}[32m❯{RESET} {ESC}[36mb{RESET}\r\n")
        s.send("\r")
        self.assertEqual(s.finish(), (0, "RESULT:1\n"))

    def test_menu_entries_wider_than_the_terminal_are_gone_over_whole(self):
        # 20 columns: the first entry (27 columns with its mark) takes two rows.
        s = self.session("select", "Pick", "x" * 25, "y", columns=20)
        s.expect("  y\r\n")
        s.send(f"{ESC}[B")
        s.expect(f"{ESC}[3A\r{ESC}[J  {'x' * 25}\r\n")
        s.send("\r")
        self.assertEqual(s.finish(), (0, "RESULT:1\n"))
        self.assertIn(f"{ESC}[4A\r{ESC}[J", s.text())

    def test_menu_on_a_dumb_terminal_shows_the_current_entry_on_the_question_line(self):
        s = self.session("select", "Pick", "alpha", "b", term="dumb")
        s.expect("\r? Pick › alpha")
        s.send(f"{ESC}[B")
        # "b" is shorter than "alpha": blanks cover the rest, the cursor goes back after "b".
        s.expect("\r? Pick › b    \b\b\b\b")
        s.send("\r")
        s.expect("✔ Pick · b")
        self.assertEqual(s.finish(), (0, "RESULT:1\n"))
        self.assertNotIn(ESC, s.text())

    def test_input_without_default_waits_for_text(self):
        s = self.session("input", "Keys directory")
        s.expect(f"{ESC}[33m?{RESET} {ESC}[1mKeys directory{RESET} {GREY}›{RESET} ")
        s.send("\r")
        s.send("/srv/keys\r")
        status, out = s.finish()
        self.assertEqual((status, out), (0, "RESULT:/srv/keys\n"))
        self.assertNotIn("(", s.text())
        self.assertIn(f"{ESC}[32m/srv/keys{RESET}", s.text())

    def test_no_terminal_on_stderr_gives_each_default_at_once(self):
        cases = [
            (("text", "Port", "3001"), "RESULT:none"),
            (("input", "Path"), "RESULT:none"),
            (("select", "Pick", "a", "b"), "RESULT:none"),
            (("confirm", "Go on?"), "RESULT:yes"),
            (("confirm_default_no", "Go on?"), "RESULT:no"),
            (("confirm_destructive", "Wipe?"), "RESULT:no"),
        ]
        for args, result in cases:
            with self.subTest(args=args):
                # The controlling terminal is there and nobody types: only stderr decides.
                with tempfile.TemporaryFile() as err:
                    s = self.session(*args, stderr=err)
                    status, out = s.finish()
                    err.seek(0)
                    self.assertEqual((status, out), (0, result + "\n"))
                    self.assertEqual(err.read(), b"")
                self.assertEqual(s.text(), "")

    def test_no_controlling_terminal_gives_each_default(self):
        cases = [
            (("text", "Port", "3001"), "RESULT:none"),
            (("select", "Pick", "a", "b"), "RESULT:none"),
            (("confirm", "Go on?"), "RESULT:yes"),
            (("confirm_default_no", "Go on?"), "RESULT:no"),
            (("confirm_destructive", "Wipe?"), "RESULT:no"),
        ]
        for args, result in cases:
            with self.subTest(args=args):
                s = self.session(*args, controlling=False)
                status, out = s.finish()
                self.assertEqual((status, out), (0, result + "\n"))

    def test_plain_confirmation_draws_no_marks_and_fails_without_a_terminal(self):
        for keys, answer in (("\r", "yes"), ("xn", "no"), ("Y", "yes")):
            with self.subTest(keys=keys):
                s = self.session("confirm_plain", "Proceed with installation?")
                s.expect("Proceed with installation? [Y/n] ")
                s.send(keys)
                s.expect(f"Proceed with installation? {answer}")
                status, out = s.finish()
                self.assertEqual((status, out), (0, f"RESULT:{answer}\n"))
                self.assertNotIn(ESC, s.text())
                self.assert_terminal_restored(s)
        # Where the others answer for the operator, this one reports why it could not ask.
        enotty = "ERROR:Inappropriate ioctl for device (os error 25)\n"
        with tempfile.TemporaryFile() as err:
            s = self.session("confirm_plain", "Proceed?", stderr=err)
            self.assertEqual(s.finish(), (1, enotty))
        s = self.session("confirm_plain", "Proceed?", controlling=False)
        self.assertEqual(s.finish(), (1, enotty))

    def test_ctrl_c_restores_the_terminal_and_ends_like_an_interrupt(self):
        for args in (("text", "Port", "3001"), ("confirm", "Go on?")):
            with self.subTest(args=args):
                s = self.session(*args)
                s.expect("›")
                s.send("ab\x03")
                status, out = s.finish()
                self.assertEqual(status, -signal.SIGINT)
                self.assertEqual(out, "")
                self.assert_terminal_restored(s)
                screen = s.text()
                if HIDE_CURSOR in screen:
                    self.assertGreater(screen.rindex(SHOW_CURSOR), screen.index(HIDE_CURSOR))

    def test_a_signal_from_outside_restores_the_terminal_and_ends_by_it(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                s = self.session("text", "Port", "3001")
                s.expect("›")
                s.proc.send_signal(sig)
                status, out = s.finish()
                self.assertEqual(status, -sig)
                self.assertEqual(out, "")
                self.assert_terminal_restored(s)


if __name__ == "__main__":
    unittest.main()
