"""How a run ends when a side leaves, fails or never finishes: the console and the extcap."""

import os
import resource
import signal
import subprocess
import time
import unittest

from harness import CAPSIPHON, PASSWORD, E2ETest, Reader, Run, Sim, pipe_env
from test_extcap import EXTCAP, LOGOUT, capture_args, extcap, make_fifo, requests_to_logout, run_capture

# A router that sends a short capture, then keeps the connection open and says nothing.
SILENT_AFTER_A_FEW = ("--packets", 5, "--hold-ms", 120000)


class ReaderLeaves(E2ETest):
    """The reader leaving is noticed while the router sends nothing."""

    def test_console(self):
        with Sim(*SILENT_AFTER_A_FEW) as sim:
            reader = Reader(self.fifo, limit=1)
            run = Run(sim.target, PASSWORD, "iface=lan", env=pipe_env(self.fifo))
            # Far below the router's two minutes of silence.
            out, err, code = run.finish(timeout=30)
            self.assertGreater(len(reader.result()), 0)
            requests = sim.requests()
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.endswith("the reader closed the pipe - capture stopped\n"
                                     "cleanup...done\n"), out[-300:])
        self.assertEqual(requests[-1], LOGOUT)

    def test_extcap(self):
        with Sim(*SILENT_AFTER_A_FEW) as sim:
            out, err, code, got = run_capture(self.fifo, "--address", sim.target,
                                              "--password", PASSWORD, reader_limit=1, timeout=30)
            requests = requests_to_logout(sim)
        self.assertEqual((code, out, err), (0, "", ""))
        self.assertGreater(len(got), 0)
        self.assertEqual(requests[-1], LOGOUT)


class RouterFails(E2ETest):
    def test_reset_mid_body_is_a_receive_failure_in_the_extcap(self):
        with Sim("--packets", 2000, "--reset-body", 5000) as sim:
            out, err, code, got = run_capture(self.fifo, "--address", sim.target,
                                              "--password", PASSWORD)
            target = sim.target
            requests = requests_to_logout(sim)
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "receiving the capture from the router at %s failed: Connection "
                              "reset by peer\n" % target)
        self.assertGreater(len(got), 0)
        self.assertEqual(requests[-1], LOGOUT)

    def test_header_that_never_ends(self):
        # Far past any real header; the header's size limit ends it, nothing is written.
        with Sim("--header-pad", 400000) as sim:
            reader = Reader(self.fifo)
            out, err, code = Run(sim.target, PASSWORD, "iface=lan",
                                 env=pipe_env(self.fifo)).finish(timeout=30)
            self.assertEqual(reader.result(), b"")
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith("error - the router's capture header did not end\n"
                                     "cleanup...done\n"), out[-300:])
        with Sim("--header-pad", 400000) as sim:
            out, err, code, got = run_capture(self.fifo, "--address", sim.target,
                                              "--password", PASSWORD)
            target = sim.target
        self.assertEqual((code, out, got), (1, "", b""))
        self.assertEqual(err, "the router at %s sent a capture header that did not end\n" % target)


class Pipes(E2ETest):
    def test_fifo_removed_when_it_cannot_be_pinned(self):
        # Four descriptors: the capture connection takes the last one, so the FIFO can be
        # made but not opened.
        with open(CAPSIPHON, "rb") as binary:
            if b"__ubsan_handle" in binary.read():
                self.skipTest("the sanitizers' runtime needs descriptors of its own (a pipe "
                              "to test memory) and reports false errors without them")
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))

        cases = {"private directory": None, "CAPSIPHON_PIPE": self.fifo}
        for name, path in cases.items():
            with self.subTest(name):
                env = pipe_env(path or "")
                env.pop("XDG_RUNTIME_DIR", None)
                env["TMPDIR"] = self.dir
                with Sim("--packets", 10**9) as sim:
                    run = subprocess.run([CAPSIPHON, sim.target, PASSWORD,
                                          "iface=lan"], env=env, capture_output=True, text=True,
                                         preexec_fn=few_descriptors, timeout=30)
                    requests = requests_to_logout(sim)
                self.assertEqual(run.returncode, 1)
                self.assertRegex(run.stderr, r"^GetLastError: cannot create pipe .*/wireshark: "
                                             r"Too many open files\n$")
                self.assertTrue(run.stdout.endswith("cleanup...done\n"), run.stdout[-200:])
                self.assertEqual(os.listdir(self.dir), [], "the FIFO and its directory are gone")
                # The capture's connection was dropped unread at once: the simulator, which
                # logs each request on that connection's thread, may log it after the logout.
                self.assertIn(LOGOUT, requests[-2:])

    def test_extcap_refuses_a_fifo_that_is_not_one(self):
        with open(self.fifo, "w") as f:
            f.write("an ordinary file")
        with Sim("--packets", 10) as sim:
            done = extcap(*capture_args(self.fifo, "--address", sim.target, "--password", PASSWORD))
            requests = requests_to_logout(sim)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(done.stderr, "cannot open pipe %s: it is not a FIFO\n" % self.fifo)
        with open(self.fifo) as f:
            self.assertEqual(f.read(), "an ordinary file")
        self.assertIn(LOGOUT, requests)


class Interrupts(E2ETest):
    def test_interrupt_during_a_block_time_wait(self):
        with Sim("--initial-block", 600) as sim:
            run = Run(sim.target, PASSWORD, "iface=lan", env=pipe_env(self.fifo))
            run.wait_for_output("router blocks logins for ")
            run.interrupt()
            out, err, code = run.finish(timeout=30)
            requests = sim.requests()
        self.assertEqual(code, 130)
        self.assertTrue(out.endswith(" - waiting\ncleanup...done\n"), out[-300:])
        self.assertNotIn(LOGOUT, requests, "no session was opened")

    def test_extcap_stop_while_the_router_is_silent(self):
        make_fifo(self.fifo)
        with Sim(*SILENT_AFTER_A_FEW) as sim:
            reader = Reader(self.fifo)
            run = subprocess.Popen([EXTCAP, *capture_args(self.fifo, "--address", sim.target,
                                                          "--password", PASSWORD)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 20
            while not reader.data and time.monotonic() < deadline:
                time.sleep(0.01)
            run.send_signal(signal.SIGTERM)
            out, err = run.communicate(timeout=20)
            reader.result()
            requests = requests_to_logout(sim)
        self.assertEqual((run.returncode, out, err), (0, b"", b""))
        self.assertEqual(requests[-1], LOGOUT)


if __name__ == "__main__":
    unittest.main()
