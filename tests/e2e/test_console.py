"""The progress lines under a console that is slow or does not read at all."""

import os
import re
import signal
import subprocess
import time
import unittest

from harness import CAPSIPHON, LEFT_OUT, PASSWORD, PROGRESS, E2ETest, Reader, Sim, check_progress, pipe_env
from test_extcap import sent_start


class SlowConsole(E2ETest):  # slow
    def start(self, sim):
        return subprocess.Popen([CAPSIPHON, sim.target, PASSWORD, "iface=lan"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=pipe_env(self.fifo))

    def check_lines(self, console, body_length):
        """The progress lines hold together (see check_progress) and the transcript ends
        with the clean-up; returns the console's lines."""
        progress = check_progress(console, body_length)
        self.assertLess(progress.header, 512)
        lines = console.split("\n")
        self.assertEqual(lines[-2:], ["cleanup...done", ""])
        return lines

    def test_console_read_slowly(self):
        with Sim("--packets", 6000, "--size", 300) as sim:
            reader = Reader(self.fifo)
            run = self.start(sim)
            console = bytearray()
            while True:
                chunk = run.stdout.read1(4096)
                if not chunk:
                    break
                console += chunk
                time.sleep(0.02)
            self.assertEqual(run.wait(30), 0)
            got = reader.result()
            sent = sim.sent_body()
        self.assertEqual(got, sent)
        self.check_lines(console.decode("latin-1"), len(sent))

    def test_console_that_reads_nothing_does_not_stop_the_relay(self):
        packets, size = 80000, 300
        with Sim("--packets", packets, "--size", size) as sim:
            reader = Reader(self.fifo)
            run = self.start(sim)
            # Nobody reads standard output until the whole capture has arrived (the run
            # cannot end before: its last lines wait for the console).
            whole = 24 + packets * (16 + size)
            got = reader.wait_for_size(whole)
            sent = sent_start(sim, whole)
            self.assertEqual(len(got), len(sent))
            self.assertTrue(got == sent)
            console = run.stdout.read().decode("latin-1")
            self.assertEqual(run.wait(30), 0)
        lines = self.check_lines(console, len(sent))
        self.assertTrue(any(LEFT_OUT.match(line) for line in lines), "lines were left out")

    def test_interrupt_with_a_console_that_reads_nothing(self):
        with Sim("--packets", 10 ** 9, "--size", 1000) as sim:
            reader = Reader(self.fifo)
            run = self.start(sim)
            deadline = time.monotonic() + 20
            while len(reader.data) < 20_000_000 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(len(reader.data), 20_000_000, "the relay went on")
            run.send_signal(signal.SIGINT)
            try:
                code = run.wait(5)
            finally:
                run.kill()
                run.stdout.close()
                run.stderr.close()
            reader.result(10)
        self.assertEqual(code, 130)
        self.assertFalse(os.path.exists(self.fifo))

    def test_console_read_only_after_an_interrupt_gets_the_last_line(self):
        # The console is read only once the program has ended: the last chunk's line with
        # the true total and the clean-up's words are there all the same.
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig), Sim("--packets", 10 ** 9, "--size", 1000) as sim:
                reader = Reader(self.fifo)
                run = self.start(sim)
                deadline = time.monotonic() + 20
                while len(reader.data) < 20_000_000 and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertGreaterEqual(len(reader.data), 20_000_000, "the relay went on")
                run.send_signal(sig)
                try:
                    code = run.wait(30)
                finally:
                    run.kill()
                console = run.stdout.read().decode("latin-1")
                run.stdout.close()
                run.stderr.close()
                got = reader.result(10)
            self.assertEqual(code, 128 + sig)
            lines = console.split("\n")
            self.assertEqual(lines[-2:], ["cleanup...done", ""], console[-300:])
            unwritten = re.match(r"^(\d+) bytes received from the router were not written to "
                                 r"the pipe$", lines[-3])
            last = PROGRESS.match(lines[-4] if unwritten else lines[-3])
            self.assertTrue(last, console[-300:])
            header = int(last.group(3)) - len(got) - (int(unwritten.group(1)) if unwritten else 0)
            self.assertGreater(header, 0, "the total counts every byte received")
            self.assertLess(header, 512)


if __name__ == "__main__":
    unittest.main()
