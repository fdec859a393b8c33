"""Login and capture start against the router simulator: exact requests and console text."""

import os
import signal
import socket
import subprocess
import time
import unittest

from harness import (BANNER, CAPSIPHON, CHALLENGE_REQUEST, PASSWORD, E2ETest, Reader, Run, Sim, expected_requests, response_digest,
                     login_transcript, pipe_env, read_terminal, run_to_end, wrong_password_transcript)


class SuccessfulLogin(E2ETest):
    def full_run(self, sim, customdata="iface=lan"):
        reader = Reader(self.fifo)
        out, err, code = Run(sim.target, PASSWORD, customdata, env=pipe_env(self.fifo)).finish()
        reader.result()
        return out, err, code

    def test_plain_address_means_port_80(self):
        with Sim("--packets", 3, address="127.0.0.2", port=80) as sim:
            out, err, code = self.full_run(sim)
            self.assertEqual(sim.requests(), expected_requests())
        self.assertEqual(code, 0, out + err)
        self.assertTrue(out.startswith(login_transcript("127.0.0.2")), out)
        self.assertNoSecrets(out + err)
        self.assertEqual(len(expected_requests()[1]), 92)

    def test_address_with_port_host_name_and_ipv6(self):
        for listen, target in (("127.0.0.1", "127.0.0.1:{}"), ("127.0.0.1", "localhost:{}"),
                               ("::1", "[::1]:{}")):
            with self.subTest(target=target), Sim("--packets", 3, address=listen) as sim:
                shown = target.format(sim.port)
                reader = Reader(self.fifo)
                out, err, code = Run(shown, PASSWORD, "iface=lan", env=pipe_env(self.fifo)).finish()
                reader.result()
                self.assertEqual(code, 0, out + err)
                self.assertTrue(out.startswith(login_transcript(shown)), out)
                self.assertEqual(sim.requests(), expected_requests())

    def test_reply_in_several_segments_is_read_whole(self):
        with Sim("--packets", 3, "--reply-split", 7, "--split-pause", 10) as sim:
            out, err, code = self.full_run(sim)
        self.assertEqual(code, 0, out + err)
        self.assertTrue(out.startswith(login_transcript(sim.target)), out)

    def test_every_login_answers_a_fresh_challenge(self):
        # A router that hands out a new challenge each time refuses a reused digest.
        for _ in range(3):
            with Sim("--fresh-challenge", "--packets", 3) as sim:
                out, err, code = self.full_run(sim)
                challenge = out.split("challenge=")[1].split("\n")[0]
                self.assertEqual(code, 0, out + err)
                self.assertNotEqual(challenge, "1234567z")
                self.assertIn(("response=%s-%s" % (challenge, response_digest(challenge, PASSWORD))
                               ).encode(), sim.requests()[1])

    def test_capture_query_cannot_add_request_lines(self):
        with Sim("--packets", 3) as sim:
            out, err, code = self.full_run(sim, customdata="iface=lan x\r\nX-Evil: 1")
            requests = sim.requests()
        self.assertEqual(code, 0, out + err)
        self.assertEqual(requests, expected_requests(customdata="iface=lan%20x%0d%0aX-Evil:%201"))
        self.assertEqual(requests[2].count(b"\r\n"), 2, "one request line, then the empty line")
        self.assertIn("4. start capture: GET /cgi-bin/capture_notimeout?iface=lan%20x%0d%0aX-Evil:%201"
                      "&capture=Start&sid=****************", out)


class FailedLogin(E2ETest):  # slow
    def head(self, target):
        return (BANNER + "1. init winsock...\n"
                + "2. get challenge: " + CHALLENGE_REQUEST
                + "connecting %s...\n" % target)

    def test_wrong_password(self):
        with Sim(address="127.0.0.3", port=80) as sim:
            out, err, code = run_to_end("127.0.0.3", "wrong password", "iface=lan")
            # No capture start request; the digest is over the password given.
            self.assertEqual(sim.requests(), expected_requests("wrong password")[:2])
        self.assertEqual(code, 1)
        self.assertEqual(out, wrong_password_transcript("127.0.0.3"))
        self.assertNoSecrets(out + err, password="wrong password")
        self.assertEqual(err, "")

    def test_reply_without_tag(self):
        for stage in ("challenge", "login"):
            with self.subTest(stage=stage), Sim("--no-tag", stage) as sim:
                out, err, code = run_to_end(sim.target, PASSWORD, "iface=lan")
                self.assertEqual(code, 1)
                answer = out.split("error - unexpected answer:", 1)
                self.assertEqual(len(answer), 2, out)
                self.assertTrue(answer[0].endswith("connecting %s...\n" % sim.target), out)
                # The reply text stands whole, and cleanup follows its last character.
                self.assertRegex(answer[1], r"^HTTP/1\.0 200 OK\r\n(.|\n)*</SessionInfo>cleanup\.\.\.done\n$")
                self.assertNotIn("<Challenge>" if stage == "challenge" else "<SID>", answer[1])

    def test_router_closing_at_once(self):
        with Sim("--close", "challenge") as sim:
            out, _, code = run_to_end(sim.target, PASSWORD, "iface=lan")
        self.assertEqual(code, 1)
        self.assertEqual(out, self.head(sim.target) + "error - unexpected answer:cleanup...done\n")

    def test_silent_router_gives_up_after_the_wait(self):
        # The reply's wait (30 s) as a test asks for it: 2 s.
        env = dict(os.environ, CAPSIPHON_REPLY_WAIT_MS="2000")
        with Sim("--silent", "challenge") as sim:
            began = time.monotonic()
            out, _, code = run_to_end(sim.target, PASSWORD, "iface=lan", env=env, timeout=60)
            waited = time.monotonic() - began
        self.assertEqual(code, 1)
        self.assertEqual(out, self.head(sim.target)
                         + "error - no answer from the router within 2 s\ncleanup...done\n")
        self.assertGreater(waited, 1.9, "it gave up without waiting for the reply")

    def test_interrupt_while_the_reply_is_awaited_is_no_error(self):
        with Sim("--silent", "challenge") as sim:
            run = Run(sim.target, PASSWORD, "iface=lan")
            run.wait_for_output("connecting %s...\n" % sim.target)
            run.interrupt()
            out, _, code = run.finish(timeout=30)
        self.assertEqual(code, 128 + signal.SIGINT)
        self.assertEqual(out, self.head(sim.target) + "cleanup...done\n")

    def test_a_long_reply_is_shown_in_part(self):
        # A megabyte of a reply without the tag would flood the console: its first 4096
        # bytes stand for it.
        with Sim("--challenge", "a" * 100000) as sim:
            out, _, code = run_to_end(sim.target, PASSWORD, "iface=lan")
        self.assertEqual(code, 1)
        shown = out.split("error - unexpected answer:", 1)[1]
        self.assertEqual(len(shown), 4096 + len("cleanup...done\n"))
        self.assertTrue(shown.startswith("HTTP/1.0 200 OK\r\n"), shown[:100])

    def test_malformed_values_never_reach_a_request(self):
        cases = [  # simulator arguments, the requests it may see
            (("--challenge", b"\xe6" b"1234567"), 1),
            (("--challenge", ""), 1),
            (("--challenge", "1234567"), 1),
            (("--challenge", b"1234\n567"), 1),
            (("--sid", b"a1b2c3d4\ne5f60718"), 2),
            (("--sid", "0000"), 2),
            (("--sid", "a1b2c3d4e5f607189"), 2),
            (("--sid", "a1b2c3d4e5f6071g"), 2),
        ]
        for args, requests in cases:
            with self.subTest(args=args), Sim(*args) as sim:
                out, _, code = run_to_end(sim.target, PASSWORD, "iface=lan")
                self.assertEqual(len(sim.requests()), requests)
            self.assertEqual(code, 1)
            self.assertIn("error - unexpected answer:HTTP/1.0 200 OK", out)
            self.assertTrue(out.endswith("</SessionInfo>cleanup...done\n"), out)

    def test_router_text_cannot_drive_the_terminal(self):
        with Sim("--challenge", b"\x1b]0;owned\x07\x1b[2J\x9b31m") as sim:
            out, _, code = run_to_end(sim.target, PASSWORD, "iface=lan")
        self.assertEqual(code, 1)
        self.assertNotIn("\x1b", out)
        self.assertNotIn("\x07", out)
        # Escaped and visible; the byte 0x9b is not a control outside a terminal.
        self.assertIn("<Challenge>\\x1b]0;owned\\x07\\x1b[2J\x9b31m</Challenge>", out)

    def test_router_text_on_a_terminal_keeps_only_well_formed_utf8(self):
        import pty
        with Sim("--challenge", "gr\u00fc\u00dfe".encode() + b"\xe6\xc2\x9b1") as sim:
            pid, fd = pty.fork()
            if pid == 0:
                os.execv(CAPSIPHON, [CAPSIPHON, sim.target, PASSWORD, "iface=lan"])
            raw = read_terminal(fd)
            _, status = os.waitpid(pid, 0)
            os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 1)
        self.assertIn("<Challenge>gr\u00fc\u00dfe\\xe6\\xc2\\x9b1</Challenge>".encode(), bytes(raw))

    def test_password_that_cannot_be_encoded_sends_nothing(self):
        for password in (b"\xc3AB", b"\xe4bc", b"a" * 2040):
            with self.subTest(password=password[:8]), Sim() as sim:
                out, err, code = run_to_end(sim.target, password, "iface=lan")
                self.assertFalse(os.path.exists(sim.log) and sim.requests(), "a request was sent")
            self.assertEqual(code, 1)
            self.assertEqual(out, BANNER + "error - the password cannot be encoded: it is not "
                             "UTF-8 text, or it is too long\ncleanup...done\n")

    def test_nothing_listening_or_no_such_name(self):
        # Nothing listens on 127.0.0.4; a name under .invalid never resolves.
        for address in ("127.0.0.4", "no-such-host.invalid"):
            with self.subTest(address=address):
                out, _, code = run_to_end(address, PASSWORD, "iface=lan")
                self.assertEqual(code, 1)
                self.assertEqual(out, BANNER + "1. init winsock...\n"
                                 + "2. get challenge: " + CHALLENGE_REQUEST + "connecting "
                                 + address + "...error connecting\ncleanup...done\n")

    def test_router_that_drops_connection_attempts(self):
        """A listener whose accept queue is full: the system drops every further SYN, as a
        router behind a dropping firewall would. Both programs give up after their own
        connect timeout (10 s) with their usual line, long before the system's
        retries (over two minutes) would; here a test's setting makes it 1.5 s."""
        from test_extcap import EXTCAP, capture_args, make_fifo
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        held = []
        while True:  # fill the queue until an attempt is left unanswered
            c = socket.socket()
            c.settimeout(1)
            held.append(c)
            try:
                c.connect(("127.0.0.1", port))
            except socket.timeout:
                break
        target = "127.0.0.1:%d" % port
        env = dict(os.environ, CAPSIPHON_CONNECT_WAIT_MS="1500")
        try:
            began = time.monotonic()
            out, _, code = run_to_end(target, PASSWORD, "iface=lan", env=env, timeout=60)
            self.assertGreater(time.monotonic() - began, 1.4, "it did not wait for the connection")
            self.assertEqual(code, 1)
            self.assertEqual(out, self.head(target)[:-1] + "error connecting\ncleanup...done\n")

            reader = Reader(make_fifo(self.fifo))
            began = time.monotonic()
            done = subprocess.run([EXTCAP, *capture_args(self.fifo, "--address", target,
                                                         "--password", PASSWORD)],
                                  capture_output=True, text=True, env=env, timeout=60)
            self.assertGreater(time.monotonic() - began, 1.4, "it did not wait for the connection")
            self.assertEqual(reader.result(10), b"")
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stderr, "cannot reach the router at %s: Connection timed out\n"
                             % target)
        finally:
            for c in held:
                c.close()
            listener.close()


if __name__ == "__main__":
    unittest.main()
