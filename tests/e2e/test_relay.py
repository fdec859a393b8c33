"""The whole run: the capture stream relayed into the FIFO, with real readers."""

import os
import shutil
import signal
import stat
import subprocess
import time
import unittest

from harness import (LEFT_OUT, PASSWORD, PROGRESS, E2ETest, Reader, Run, Sim, check_progress,
                     grown_fifo_size, login_transcript, pipe_env)


def hint(path):
    return "5. creating named pipe - now start wireshark like this:\nwireshark -k -i %s\n" % path


class Relay(E2ETest):  # slow
    def relay(self, *sim_args, reader_limit=None):
        """One full run; returns (console, stderr, exit code, bytes read, bytes sent)."""
        with Sim(*sim_args) as sim:
            reader = Reader(self.fifo, limit=reader_limit)
            out, err, code = Run(sim.target, PASSWORD, "iface=lan", env=pipe_env(self.fifo)).finish()
            return out, err, code, reader.result(), sim.sent_body(), sim.target

    def test_body_arrives_byte_exact_however_the_stream_is_cut(self):
        cases = {
            "default": (),
            "terminator ends a segment": ("--header-cut", 4),
            "cut right before the terminator": ("--header-cut", 0),
            "terminator split 1+3": ("--header-cut", 1),
            "terminator split 2+2": ("--header-cut", 2),
            "terminator split 3+1": ("--header-cut", 3),
            "CR LF CR LF inside the body": ("--body-crlf", "--header-cut", 4),
            "CR LF CR LF in the body, split terminator": ("--body-crlf", "--header-cut", 2),
            "header longer than 512 bytes": ("--header-pad", 1500),
            "long header, split terminator": ("--header-pad", 1500, "--header-cut", 3),
        }
        for name, args in cases.items():
            with self.subTest(name):
                out, err, code, got, sent, _ = self.relay("--packets", 30, *args)
                self.assertEqual(code, 0, out + err)
                self.assertGreater(len(sent), 24)
                self.assertEqual(got, sent)
                check_progress(out, len(sent))

    def test_body_of_several_megabytes(self):
        out, err, code, got, sent, _ = self.relay("--packets", 20000, "--size", 300)
        self.assertEqual(code, 0, err)
        self.assertGreater(len(sent), 6_000_000)
        self.assertTrue(got == sent, "the body differs")
        check_progress(out, len(sent))

    def test_first_chunk_values(self):
        # The header ends inside the first chunk: start is its length, later chunks show 0.
        out, _, code, got, sent, _ = self.relay("--packets", 10, "--size", 100)
        self.assertEqual(code, 0)
        progress = check_progress(out, len(sent))
        values = progress.lines
        self.assertEqual(values[0][1], progress.header)
        self.assertEqual(values[0][0], min(512, values[-1][2]))
        self.assertTrue(all(v[1] == 0 for v in values[1:]))

    def test_whole_console_transcript(self):
        out, err, code, _, sent, target = self.relay("--packets", 50)
        self.assertEqual(code, 0)
        self.assertEqual(err, "")
        head = login_transcript(target) + hint(self.fifo)
        self.assertTrue(out.startswith(head), out)
        rest = out[len(head):].split("\n")
        self.assertEqual(rest[-2:], ["cleanup...done", ""])
        for line in rest[:-2]:
            self.assertTrue(PROGRESS.match(line) or LEFT_OUT.match(line), line)
        check_progress(out, len(sent))
        self.assertNoSecrets(out)

    def test_router_closing_before_the_header_ends(self):
        out, _, code, got, _, target = self.relay("--close", "capture")
        self.assertEqual(code, 1)
        self.assertEqual(got, b"")
        self.assertTrue(out.endswith(hint(self.fifo) + "error - the router closed the capture "
                                     "before its header ended\ncleanup...done\n"), out)

    def test_refused_capture_writes_nothing(self):
        for status in ("403 Forbidden", "500 Internal Server Error", b"403 \x1b[2JForbidden"):
            with self.subTest(status=status):
                out, err, code, got, _, _ = self.relay("--capture-status", status)
                shown = status if isinstance(status, str) else "403 \\x1b[2JForbidden"
                self.assertEqual(code, 1)
                self.assertEqual(got, b"")
                self.assertTrue(out.endswith("\nerror - capture refused: HTTP/1.0 %s\n"
                                             "cleanup...done\n" % shown), out[-300:])

    def test_failed_receive_is_a_failure(self):
        out, err, code, got, sent, _ = self.relay("--packets", 200, "--reset-body", 5000)
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith("\nerror receiving: Connection reset by peer\n"
                                     "cleanup...done\n"), out[-300:])
        self.assertEqual(got, sent[:len(got)], "what came before the reset is relayed unchanged")

    def test_stream_cut_mid_packet_is_relayed_as_far_as_it_came(self):
        out, _, code, got, sent, _ = self.relay("--packets", 100, "--cut-body", 1000)
        self.assertEqual(code, 0)
        self.assertEqual(len(sent), 1000)
        self.assertEqual(got, sent)

    def test_reader_leaving_ends_the_run(self):
        # A live capture never ends by itself: the run must notice that nobody reads.
        with Sim("--packets", 10**9, "--size", 200) as sim:
            reader = Reader(self.fifo, limit=4096)
            out, err, code = Run(sim.target, PASSWORD, "iface=lan", env=pipe_env(self.fifo)).finish()
            got = reader.result()
        self.assertEqual(code, 0, err)
        self.assertTrue(out.endswith("\nthe reader closed the pipe - capture stopped\n"
                                     "cleanup...done\n"), out[-300:])
        self.assertGreaterEqual(len(got), 4096)
        with Sim("--packets", 10) as sim:
            self.assertEqual(got[:24], sim.fetch_body()[:24])
        self.assertFalse(os.path.exists(self.fifo))

    @unittest.skipUnless(shutil.which("tshark"), "tshark is not installed")
    def test_tshark_decodes_exactly_the_packets_sent(self):
        captured = os.path.join(self.dir, "captured.pcap")
        with Sim("--packets", 200, "--size", 150) as sim:
            run = Run(sim.target, PASSWORD, "iface=lan", env=pipe_env(self.fifo))
            deadline = time.monotonic() + 20
            while not os.path.exists(self.fifo) and time.monotonic() < deadline:
                time.sleep(0.01)
            tshark = subprocess.run(["tshark", "-i", self.fifo, "-w", captured, "-F", "pcap", "-q"],
                                    capture_output=True, timeout=60)
            out, _, code = run.finish()
            sent = sim.sent_body()
        self.assertEqual(code, 0, out)
        self.assertEqual(tshark.returncode, 0, tshark.stderr)
        with open(captured, "rb") as f:
            self.assertEqual(f.read()[24:], sent[24:], "the packet records differ")
        decoded = subprocess.run(["tshark", "-r", captured], capture_output=True, text=True,
                                 timeout=60).stdout.splitlines()
        self.assertEqual(len(decoded), 200)
        self.assertTrue(all("UDP" in line for line in decoded), decoded[:3])


class Fifo(E2ETest):
    def refused_run(self, env):
        """A run whose pipe cannot be made: (console, stderr, exit code, capture bytes sent)."""
        with Sim("--packets", 10**9) as sim:
            out, err, code = Run(sim.target, PASSWORD, "iface=lan", env=env).finish()
            return out, err, code, sim.target

    def test_taken_path_is_reported_and_left_alone(self):
        with open(self.fifo, "w") as f:
            f.write("not yours")
        out, err, code, target = self.refused_run(pipe_env(self.fifo))
        # The run ends right away: no relay into nothing of a stream that never ends.
        self.assertEqual(code, 1)
        self.assertEqual(out, login_transcript(target) + hint(self.fifo) + "cleanup...done\n")
        self.assertEqual(err, "GetLastError: cannot create pipe %s: File exists\n"
                         "%s is taken: remove it if it is stale, or choose another path with "
                         "CAPSIPHON_PIPE\n" % (self.fifo, self.fifo))
        with open(self.fifo) as f:
            self.assertEqual(f.read(), "not yours")

    def test_fifo_left_by_a_killed_run_says_how_to_recover(self):
        os.mkfifo(self.fifo, 0o600)
        out, err, code, _ = self.refused_run(pipe_env(self.fifo))
        self.assertEqual(code, 1)
        self.assertEqual(err, "GetLastError: cannot create pipe %s: File exists\n"
                         "a FIFO is left at %s, perhaps by a run that was killed: remove it "
                         "(rm %s), or choose another path with CAPSIPHON_PIPE\n"
                         % (self.fifo, self.fifo, self.fifo))
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.fifo).st_mode), "the stale FIFO stays")

    def test_private_directory_that_cannot_be_made_is_named(self):
        env = pipe_env("")
        env.pop("XDG_RUNTIME_DIR", None)
        env["TMPDIR"] = os.path.join(self.dir, "missing")
        out, err, code, _ = self.refused_run(env)
        self.assertEqual(code, 1)
        self.assertEqual(err, "GetLastError: cannot create directory %s/capsiphon-XXXXXX: "
                         "No such file or directory\nset TMPDIR to a writable directory, or "
                         "choose the pipe's path with CAPSIPHON_PIPE\n" % env["TMPDIR"])

    def test_fifo_replaced_before_the_reader_came(self):
        with Sim("--packets", 10**9) as sim:
            run = Run(sim.target, PASSWORD, "iface=lan", env=pipe_env(self.fifo))
            run.wait_for_output("wireshark -k -i ")
            run.wait_until_holding(self.fifo)  # it has pinned its FIFO and waits for a reader
            os.unlink(self.fifo)
            os.mkfifo(self.fifo, 0o600)  # someone else's FIFO now
            reader = Reader(self.fifo)
            out, err, code = run.finish()
            self.assertEqual(reader.result(), b"")
        self.assertEqual(code, 1)
        self.assertEqual(err, "GetLastError: cannot open pipe %s: it is no longer the FIFO that "
                         "this run made\n" % self.fifo)
        self.assertTrue(out.endswith(hint(self.fifo) + "cleanup...done\n"), out)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.fifo).st_mode), "the other FIFO stays")

    def test_default_path_in_the_runtime_directory(self):
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        env = pipe_env("")
        env["XDG_RUNTIME_DIR"] = runtime
        path = os.path.join(runtime, "wireshark")
        with Sim("--packets", 5) as sim:
            reader = Reader(path)
            out, _, code = Run(sim.target, PASSWORD, "iface=lan", env=env).finish()
            self.assertEqual(reader.result(), sim.sent_body())
        self.assertEqual(code, 0)
        self.assertIn(hint(path), out)
        self.assertEqual(reader.mode, 0o600)
        if grown_fifo_size():
            self.assertEqual(reader.capacity, grown_fifo_size(), "the FIFO was grown")
        self.assertEqual(os.listdir(runtime), [], "the FIFO is removed")

    def test_private_directory_without_a_runtime_directory(self):
        env = pipe_env("")
        env.pop("XDG_RUNTIME_DIR", None)
        env["TMPDIR"] = self.dir
        with Sim("--packets", 5) as sim:
            run = Run(sim.target, PASSWORD, "iface=lan", env=env)
            run.wait_for_output("wireshark -k -i ")
            made = [d for d in os.listdir(self.dir) if d.startswith("capsiphon-")]
            self.assertEqual(len(made), 1)
            private = os.path.join(self.dir, made[0])
            self.assertEqual(stat.S_IMODE(os.stat(private).st_mode), 0o700)
            reader = Reader(os.path.join(private, "wireshark"))
            out, _, code = run.finish()
            self.assertEqual(reader.result(), sim.sent_body())
        self.assertEqual(code, 0)
        self.assertIn(hint(os.path.join(private, "wireshark")), out)
        self.assertFalse(os.path.exists(private), "the private directory is removed")


class Interrupt(E2ETest):  # slow
    def test_signal_while_waiting_for_the_reader(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig), Sim("--packets", 5) as sim:
                run = Run(sim.target, PASSWORD, "iface=lan", env=pipe_env(self.fifo))
                run.wait_for_output("wireshark -k -i ")
                deadline = time.monotonic() + 10
                while not os.path.exists(self.fifo) and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertEqual(stat.S_IMODE(os.lstat(self.fifo).st_mode), 0o600)
                self.assertTrue(stat.S_ISFIFO(os.lstat(self.fifo).st_mode))
                run.interrupt(sig)
                out, _, code = run.finish(timeout=10)
                self.assertEqual(code, 128 + sig)
                self.assertTrue(out.endswith(hint(self.fifo) + "cleanup...done\n"), out)
                self.assertFalse(os.path.exists(self.fifo))

    def test_signal_during_the_relay(self):
        with Sim("--packets", 10000, "--rate", 50) as sim:
            reader = Reader(self.fifo)
            run = Run(sim.target, PASSWORD, "iface=lan", env=pipe_env(self.fifo))
            run.wait_for_output("bytes received")
            run.interrupt()
            out, _, code = run.finish(timeout=10)
            got = reader.result(10)
        self.assertEqual(code, 130)
        self.assertTrue(out.endswith("cleanup...done\n"), out)
        self.assertFalse(os.path.exists(self.fifo))
        self.assertGreater(len(got), 0)
        with Sim("--packets", 10000) as sim:
            self.assertEqual(got, sim.fetch_body()[:len(got)])

    def start_draining(self, run):
        """A reader that takes everything as fast as it comes, like Wireshark."""
        run.wait_for_output("wireshark -k -i ")
        return subprocess.Popen(["sh", "-c", 'cat "$0" >/dev/null', self.fifo])

    def test_interrupt_under_a_continuous_fast_stream(self):
        # The router's data never stops coming: the interrupt must still be seen at once.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGINT, signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig), Sim("--packets", 10**9, "--size", 1400) as sim:
                run = Run(sim.target, PASSWORD, "iface=lan", env=pipe_env(self.fifo))
                cat = self.start_draining(run)
                run.wait_for_output("total=1")  # a few chunks into the body
                time.sleep(0.2)
                run.interrupt(sig)
                out, _, code = run.finish(timeout=5)
                cat.wait(5)
                self.assertEqual(code, 128 + sig)
                self.assertTrue(out.endswith("\ncleanup...done\n"), out[-200:])
                self.assertFalse(os.path.exists(self.fifo))

    def test_hangup_is_taken_like_a_termination(self):
        with Sim("--packets", 5) as sim:
            run = Run(sim.target, PASSWORD, "iface=lan", env=pipe_env(self.fifo))
            run.wait_for_output("wireshark -k -i ")
            run.interrupt(signal.SIGHUP)
            out, _, code = run.finish(timeout=10)
        self.assertEqual(code, 128 + signal.SIGHUP)
        self.assertTrue(out.endswith(hint(self.fifo) + "cleanup...done\n"), out)
        self.assertFalse(os.path.exists(self.fifo))

    def test_second_signal_ends_at_once_with_the_first_ones_code_and_removes_the_pipe(self):
        env = pipe_env("")
        env.pop("XDG_RUNTIME_DIR", None)
        env["TMPDIR"] = self.dir
        for second in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP) * 3:
            with self.subTest(second=second), Sim("--packets", 10**9) as sim:
                run = Run(sim.target, PASSWORD, "iface=lan", env=env)
                cat = self.start_draining_private(run)
                run.wait_for_output("total=1")
                run.interrupt(signal.SIGINT)
                # The code is the first delivered signal's. Signals pending at the same
                # moment are delivered lowest number first (SIGHUP before SIGINT), so the
                # second goes only once SIGINT has been taken; it lands in the clean-up
                # or after the end.
                run.wait_until_delivered(signal.SIGINT)
                run.interrupt(second)
                _, _, code = run.finish(timeout=5)
                cat.wait(5)
                self.assertEqual(code, 128 + signal.SIGINT)
                self.assertEqual([d for d in os.listdir(self.dir) if d.startswith("capsiphon-")], [],
                                 "the private directory and its FIFO are gone")

    def start_draining_private(self, run):
        run.wait_for_output("wireshark -k -i ")
        made = [d for d in os.listdir(self.dir) if d.startswith("capsiphon-")]
        path = os.path.join(self.dir, made[0], "wireshark")
        return subprocess.Popen(["sh", "-c", 'while [ ! -p "$0" ]; do sleep 0.01; done; '
                                 'cat "$0" >/dev/null', path])


if __name__ == "__main__":
    unittest.main()
