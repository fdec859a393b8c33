"""The progress lines under a console that is slow or does not read at all."""

import os
import re
import signal
import subprocess
import time
import unittest

from harness import CAPSIPHON, PASSWORD, PROGRESS, E2ETest, Reader, Sim, pipe_env

LEFT_OUT = re.compile(r"^\((\d+) progress lines left out: the console did not take them\)$")


class SlowConsole(E2ETest):
    def start(self, sim):
        return subprocess.Popen([CAPSIPHON, sim.target, PASSWORD, "iface=lan"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=pipe_env(self.fifo))

    def check_lines(self, console, body_length):
        """Every progress line is whole and in order; without a left-out note between
        two lines, their totals follow exactly; the last line has the true total."""
        lines = console.split("\n")
        progress = [i for i, line in enumerate(lines) if line.startswith("bytes received")]
        self.assertTrue(progress)
        previous = None
        for i in progress:
            match = PROGRESS.match(lines[i])
            self.assertTrue(match, lines[i])
            received, start, total = (int(v) for v in match.groups())
            if previous is not None:
                gap = LEFT_OUT.match(lines[i - 1])
                if gap:
                    self.assertGreater(total, previous + received)
                else:
                    self.assertEqual(total, previous + received, lines[i])
            previous = total
        last = PROGRESS.match(lines[progress[-1]])
        header = int(last.group(3)) - body_length
        self.assertGreater(header, 0)
        self.assertLess(header, 512)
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
        lines = self.check_lines(console.decode("latin-1"), len(sent))
        self.assertEqual(lines[-2:], ["cleanup...done", ""])

    def test_console_that_reads_nothing_does_not_stop_the_relay(self):
        with Sim("--packets", 80000, "--size", 300) as sim:
            reader = Reader(self.fifo)
            run = self.start(sim)
            # Nobody reads standard output until the whole capture has arrived.
            got = reader.result(timeout=60)
            sent = sim.sent_body()
            self.assertEqual(len(got), len(sent))
            self.assertTrue(got == sent)
            console = run.stdout.read().decode("latin-1")
            self.assertEqual(run.wait(30), 0)
        lines = self.check_lines(console, len(sent))
        self.assertTrue(any(LEFT_OUT.match(line) for line in lines), "lines were left out")
        self.assertEqual(lines[-2:], ["cleanup...done", ""])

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
