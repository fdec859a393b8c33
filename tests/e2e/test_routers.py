"""Newer firmware: PBKDF2 challenges, user names, block time, logout, and the password kept off
the command line."""

import os
import pty
import select
import signal
import subprocess
import termios
import time
import unittest

from harness import (BANNER, CAPSIPHON, CHALLENGE_REQUEST, SID, E2ETest, Reader, Run, Sim,
                     logout_request, pipe_env, read_terminal)

VECTOR_PASSWORD = "1example!"
VECTOR_RESPONSE = ("5A1722$1798a1672bca7c6463d6b245f82b53703b0f50813401b03e4045a5861e689adb")


class NewFirmware(E2ETest):  # slow
    def full_run(self, sim, target=None, password=VECTOR_PASSWORD, env=None, stdin=None):
        env = dict(env or os.environ, CAPSIPHON_PIPE=self.fifo)
        reader = Reader(self.fifo)
        out, err, code = Run(target or sim.target, password, "iface=lan", env=env,
                             stdin=stdin).finish()
        got = reader.result() if code == 0 else b""
        return out, err, code, got

    def test_pbkdf2_router_logs_in_with_the_marked_user(self):
        with Sim("--scheme", "pbkdf2", "--password", VECTOR_PASSWORD, "--users", "admin,fritz3456*",
                 "--username", "fritz3456", "--packets", 5) as sim:
            out, err, code, got = self.full_run(sim)
            requests = sim.requests()
            body = sim.sent_body()
        self.assertEqual(code, 0, out + err)
        self.assertEqual(got, body)
        self.assertEqual(requests[:3], [
            CHALLENGE_REQUEST.encode(),
            ("GET /login_sid.lua?username=fritz3456&response=%s HTTP/1.0\r\n\r\n"
             % VECTOR_RESPONSE).encode(),
            ("GET /cgi-bin/capture_notimeout?iface=lan&capture=Start&sid=%s HTTP/1.0\r\n\r\n"
             % SID).encode()])
        self.assertIn("challenge=2$10000$5A1711$2000$5A1722\nuser=fritz3456\n\n"
                      "3. get sid: GET /login_sid.lua?username=fritz3456&response=5A1722$%s "
                      "HTTP/1.0\r\n\r\n" % ("*" * 64), out)
        self.assertNotIn(VECTOR_RESPONSE.split("$")[1], out)
        self.assertNoSecrets(out + err, password=VECTOR_PASSWORD)

    def test_user_in_the_address_overrides_and_a_wrong_one_is_refused(self):
        for user, accepted in (("admin", True), ("fritz3456", False)):
            with self.subTest(user=user), Sim("--scheme", "pbkdf2", "--password", VECTOR_PASSWORD,
                                              "--users", "fritz3456*,admin", "--username", "admin",
                                              "--packets", 5) as sim:
                target = "%s@%s" % (user, sim.target)
                out, err, code, _ = self.full_run(sim, target=target)
                login = sim.requests()[1]
            self.assertTrue(login.startswith(("GET /login_sid.lua?username=%s&" % user).encode()))
            self.assertIn("connecting %s...\n" % target, out)
            if accepted:
                self.assertEqual(code, 0, out + err)
            else:
                self.assertEqual(code, 1)
                self.assertIn("sid=****************\ninvalid sid - check password!\n"
                              "cleanup...done\n", out)

    def test_block_time_is_waited_out(self):
        with Sim("--initial-block", 2, "--packets", 5) as sim:
            began = time.monotonic()
            out, err, code, _ = self.full_run(sim, password="gehe1m")
            waited = time.monotonic() - began
            requests = sim.requests()
        self.assertEqual(code, 0, out + err)
        self.assertIn("connecting %s...\nrouter blocks logins for 2 s - waiting\n"
                      "2. get challenge: " % sim.target, out)
        self.assertGreaterEqual(waited, 1.5)
        self.assertEqual(requests[:2], [CHALLENGE_REQUEST.encode()] * 2)

    def test_block_time_past_nine_digits_sends_no_login(self):
        # Ten digits, the most that the simulator writes; the unit tests take longer ones.
        with Sim("--initial-block", 1073741824) as sim:
            out, _, code = Run(sim.target, "gehe1m", "iface=lan").finish()
            requests = sim.requests()
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith("router blocks logins for 1073741824 s\ncleanup...done\n"),
                        out)
        self.assertEqual(requests, [CHALLENGE_REQUEST.encode()])

    def test_refused_login_tells_the_block_time(self):
        with Sim("--block-time", 4) as sim:
            out, _, code = Run(sim.target, "wrong", "iface=lan").finish()
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith("invalid sid - check password!\nrouter blocks logins for 4 s\n"
                                     "cleanup...done\n"), out)

    def test_logout_after_the_run_and_after_an_interrupt(self):
        with Sim("--packets", 5) as sim:
            out, err, code, _ = self.full_run(sim, password="gehe1m")
            requests = sim.requests()
        self.assertEqual(code, 0, out + err)
        self.assertEqual(requests[-1], logout_request())
        self.assertNotIn("logout", out)

        with Sim("--packets", 10 ** 6, "--rate", 100) as sim:
            reader = Reader(self.fifo)
            run = Run(sim.target, "gehe1m", "iface=lan", env=pipe_env(self.fifo))
            run.wait_for_output("bytes received")
            run.interrupt()
            out, _, code = run.finish(timeout=10)
            reader.result(10)
            requests = sim.requests()
        self.assertEqual(code, 130)
        self.assertEqual(requests[-1], logout_request())

    def test_password_from_the_environment_and_from_standard_input(self):
        for how in ("environment", "standard input"):
            with self.subTest(how=how), Sim("--packets", 200, "--rate", 100) as sim:
                env = dict(os.environ, CAPSIPHON_PIPE=self.fifo)
                env.pop("CAPSIPHON_PASSWORD", None)
                stdin = None
                if how == "environment":
                    env["CAPSIPHON_PASSWORD"] = "gehe1m"
                else:
                    stdin = b"gehe1m\n"
                reader = Reader(self.fifo)
                run = Run(sim.target, "-", "iface=lan", env=env, stdin=stdin)
                run.wait_for_output("bytes received")
                with open("/proc/%d/cmdline" % run.proc.pid, "rb") as f:
                    arguments = f.read().split(b"\0")
                run.interrupt()
                out, err, code = run.finish(timeout=10)
                reader.result(10)
            self.assertEqual(code, 130, out + err)
            self.assertEqual(arguments[2], b"-")
            self.assertNotIn(b"gehe1m", b"".join(arguments))
            self.assertNoSecrets(out + err)

    def test_no_password_at_all(self):
        env = dict(os.environ)
        env.pop("CAPSIPHON_PASSWORD", None)
        out, _, code = Run("127.0.0.1:9", "-", "iface=lan", env=env, stdin=b"").finish()
        self.assertEqual(code, 1)
        self.assertEqual(out, BANNER + "error - no password: set CAPSIPHON_PASSWORD, type it at "
                         "the prompt, or give it on standard input\n")

    def test_empty_password_variable_means_no_password_in_both_programs(self):
        from test_extcap import EXTCAP, capture_args, make_fifo
        env = dict(os.environ, CAPSIPHON_PASSWORD="")
        # The console neither asks nor reads standard input.
        out, _, code = Run("127.0.0.1:9", "-", "iface=lan", env=env, stdin=b"gehe1m\n").finish()
        self.assertEqual((code, out), (1, BANNER + "error - no password: set CAPSIPHON_PASSWORD, "
                                       "type it at the prompt, or give it on standard input\n"))
        reader = Reader(make_fifo(self.fifo))
        done = subprocess.run([EXTCAP, *capture_args(self.fifo, "--address", "127.0.0.1:9")],
                              capture_output=True, text=True, env=env, timeout=60)
        reader.result(10)
        self.assertEqual((done.returncode, done.stderr),
                         (1, "no password: fill in the Password, or set CAPSIPHON_PASSWORD (tshark "
                          "cannot pass a password option)\n"))

    def run_on_terminal(self, target, typed):
        """Runs capsiphon with "-" on a terminal, types `typed` at the prompt; returns
        (terminal output, exit status, the terminal's echo flag at the end)."""
        env = dict(os.environ, CAPSIPHON_PIPE=self.fifo)
        env.pop("CAPSIPHON_PASSWORD", None)
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(CAPSIPHON, [CAPSIPHON, target, "-", "iface=lan"], env)
        screen = bytearray()
        while b"password: " not in screen:
            screen += os.read(fd, 4096)
        os.write(fd, typed)
        screen = read_terminal(fd, screen)
        _, status = os.waitpid(pid, 0)
        echo = bool(termios.tcgetattr(fd)[3] & termios.ECHO)
        os.close(fd)
        return screen, status, echo

    def test_password_typed_at_the_prompt_is_not_shown(self):
        with Sim("--packets", 5) as sim:
            reader = Reader(self.fifo)
            screen, status, echo = self.run_on_terminal(sim.target, b"gehe1m\r")
            reader.result()
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, screen)
        self.assertNotIn(b"gehe1m", screen)
        self.assertIn(b"sid=****************", screen)
        self.assertTrue(echo)

    def test_interrupt_at_the_prompt_gives_the_echo_back(self):
        screen, status, echo = self.run_on_terminal("127.0.0.1:9", b"half\x03")
        self.assertEqual(os.waitstatus_to_exitcode(status), -2, screen)
        self.assertTrue(echo, "the terminal echoes again")

    def test_password_line_on_standard_input_is_bounded(self):
        env = dict(os.environ)
        env.pop("CAPSIPHON_PASSWORD", None)
        long_line = "error - the password line on standard input is longer than 4096 bytes\n"
        nul = "error - the password line on standard input holds a NUL byte\n"
        for given, expected in ((b"a" * 4097 + b"\n", long_line), (b"geh\0e1m\n", nul),
                                (b"\0", nul), ("/dev/zero", nul)):
            with self.subTest(given=given[:8]):
                if given == "/dev/zero":
                    with open("/dev/zero", "rb") as zero:
                        done = subprocess.run([CAPSIPHON, "127.0.0.1:9", "-", "iface=lan"],
                                              stdin=zero, capture_output=True, env=env,
                                              timeout=60)
                    out, code = done.stdout.decode("latin-1"), done.returncode
                else:
                    out, _, code = Run("127.0.0.1:9", "-", "iface=lan", env=env,
                                       stdin=given).finish()
                self.assertEqual((code, out), (1, BANNER + expected))
        # The longest line that is taken goes on, to the check of what the login can encode.
        out, _, code = Run("127.0.0.1:9", "-", "iface=lan", env=env,
                           stdin=b"a" * 4096 + b"\n").finish()
        self.assertEqual(code, 1)
        self.assertIn("error - the password cannot be encoded", out)


class PromptInAShell(E2ETest):
    """The password prompt where users meet it: in an interactive shell with job control,
    on a terminal."""

    def setUp(self):
        super().setUp()
        env = dict(os.environ, PS1="$ ", HISTFILE="/dev/null", TERM="dumb",
                   CAPSIPHON_PIPE=self.fifo)
        env.pop("CAPSIPHON_PASSWORD", None)
        self.shell, self.fd = pty.fork()
        if self.shell == 0:
            os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"], env)
        self.screen = bytearray()
        self.seen = 0
        self.expect(b"$ ")

    def tearDown(self):
        os.kill(self.shell, signal.SIGKILL)
        os.waitpid(self.shell, 0)
        os.close(self.fd)

    def expect(self, text, timeout=30):
        """Reads the terminal until `text` shows after what was expected before."""
        deadline = time.monotonic() + timeout
        while text not in self.screen[self.seen:]:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.fd], [], [], max(left, 0))
            if not ready:
                self.fail("no %r on the terminal: %r" % (text, bytes(self.screen[self.seen:])))
            self.screen += os.read(self.fd, 4096)
        self.seen = self.screen.index(text, self.seen) + len(text)

    def echo(self):
        return bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)

    def start(self, target):
        os.write(self.fd, ("%s %s - iface=lan\r" % (CAPSIPHON, target)).encode())
        self.expect(b"password: ")
        with open("/proc/%d/task/%d/children" % (self.shell, self.shell)) as f:
            return int(f.read().split()[0])

    def test_ending_signal_at_the_prompt_leaves_nothing_typed_for_the_shell(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                program = self.start("127.0.0.1:9")
                os.write(self.fd, b"half")
                os.kill(program, sig)
                self.expect(b"$ ")
                # The shell reads on: text typed before the signal would join this line.
                os.write(self.fd, b"echo done-$((6*7))\r")
                self.expect(b"done-42")
                self.assertNotIn(b"half", self.screen)

    def test_stop_and_fg_at_the_prompt_goes_on_asking(self):
        with Sim("--packets", 5) as sim:
            reader = Reader(self.fifo)
            self.start(sim.target)
            self.assertFalse(self.echo())
            os.write(self.fd, b"geh\x1a")
            self.expect(b"Stopped")
            self.expect(b"$ ")
            os.write(self.fd, b"fg\r")
            self.expect(b"password: ")
            self.assertFalse(self.echo(), "the echo is off again")
            os.write(self.fd, b"gehe1m\r")
            self.expect(b"cleanup...done")
            self.expect(b"$ ")
            os.write(self.fd, b"echo status-$?\r")
            self.expect(b"status-0")
            reader.result()
            requests = sim.requests()
        self.assertNotIn(b"gehe1m", self.screen)
        self.assertEqual(len([r for r in requests if b"response=" in r]), 1)


class WholeChallengeReply(E2ETest):  # slow
    """What follows </Challenge> (the block time, the marked user) counts however the reply
    is cut and however long its user list is, in both programs."""

    CASES = (
        ("pieces of 20 bytes", ("--reply-split", 20, "--split-pause", 10), "admin,fritz3456*",
         "fritz3456"),
        ("200 users", (), ",".join("user%d" % i for i in range(200)) + ",fritz3456*",
         "fritz3456"),
        ("a 10 KB user name", (), "admin," + "n" * 10240 + "*", "n" * 10240),
    )

    def test_marked_user_and_block_time_in_both_programs(self):
        from test_extcap import EXTCAP, capture_args, make_fifo
        for name, split, users, marked in self.CASES:
            for program in ("capsiphon", "capsiphon-extcap"):
                with self.subTest(name, program=program), Sim(
                        "--scheme", "pbkdf2", "--password", VECTOR_PASSWORD, "--users", users,
                        "--username", marked, "--initial-block", 1, "--packets", 2,
                        *split) as sim:
                    env = dict(os.environ, CAPSIPHON_PIPE=self.fifo)
                    env.pop("CAPSIPHON_PASSWORD", None)
                    if os.path.exists(self.fifo):
                        os.unlink(self.fifo)
                    reader = Reader(make_fifo(self.fifo) if program != "capsiphon" else self.fifo)
                    if program == "capsiphon":
                        out, err, code = Run(sim.target, VECTOR_PASSWORD, "iface=lan",
                                             env=env).finish()
                    else:
                        done = subprocess.run(
                            [EXTCAP, *capture_args(self.fifo, "--address", sim.target,
                                                   "--password", VECTOR_PASSWORD)],
                            capture_output=True, text=True, env=env, timeout=120)
                        out, err, code = done.stdout, done.stderr, done.returncode
                    reader.result(30)
                    logins = [r for r in sim.requests() if b"response=" in r]
                if program == "capsiphon":
                    # The block is waited out; the login after it names the marked user.
                    self.assertEqual(code, 0, out + err)
                    self.assertIn("router blocks logins for 1 s - waiting\n", out)
                    self.assertEqual(len(logins), 1)
                    self.assertTrue(logins[0].startswith(
                        ("GET /login_sid.lua?username=%s&" % marked).encode()), logins[0][:80])
                else:
                    # The extcap does not wait: it names the block and sends no login.
                    self.assertEqual(code, 1)
                    self.assertIn("blocks logins for 1 seconds", err)
                    self.assertEqual(logins, [])


if __name__ == "__main__":
    unittest.main()
