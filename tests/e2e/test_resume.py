"""Resuming a capture after its connection to the router fails: the console with --resume, the
extcap by default, and TCP keepalive finding a router whose link died."""

import os
import re
import shutil
import struct
import subprocess
import time
import unittest

import harness
from harness import (PASSWORD, SID, E2ETest, Reader, Run, Sim, expected_requests, logout_request,
                     pipe_env)
from test_extcap import EXTCAP, capture_args, extcap, make_fifo, requests_to_logout

RECORD = 16 + 120  # a generated packet's record: its header and the default 120 bytes
DROP = 3000  # body bytes before the drop: the 22nd record is cut
BEFORE_DROP = (DROP - 24) // RECORD
RESUMED = "capture resumed after %s s; packets in between are missing\n"
CHALLENGE_REQUEST = harness.CHALLENGE_REQUEST.encode()


def records(pcap):
    """The whole records (header and data) of a microsecond pcap stream after its file header."""
    out, at = [], 24
    while at + 16 <= len(pcap):
        (length,) = struct.unpack("<I", pcap[at + 8:at + 12])
        if at + 16 + length > len(pcap):
            break
        out.append(pcap[at:at + 16 + length])
        at += 16 + length
    return out


def tshark_read(path, *fields):
    """tshark reading a capture file: (exit code, stderr, one list of fields per packet)."""
    args = ["tshark", "-r", path]
    if fields:
        args += ["-T", "fields", "-E", "separator=|"] + [a for f in fields for a in ("-e", f)]
    done = subprocess.run(args, capture_output=True, text=True, timeout=60)
    err = "".join(line for line in done.stderr.splitlines(True)
                  if not line.startswith("Running as user "))
    return done.returncode, err, [line.split("|") for line in done.stdout.splitlines()]


def wait_for_log(sim, text, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(text.encode() in r for r in sim.requests()):
            return
        time.sleep(0.02)
    raise AssertionError("no %r in the simulator's log: %r" % (text, sim.requests()))


def resume_env(fifo, wait_ms=None, **extra):
    env = pipe_env(fifo)
    if wait_ms is not None:
        env["CAPSIPHON_RESUME_WAIT_MS"] = str(wait_ms)
    env.update(extra)
    return env


@unittest.skipUnless(shutil.which("tshark"), "tshark is not installed")
class ConsoleResume(E2ETest):  # slow
    def run_resumed(self, *sim_args, wait_ms=20, options=("--resume",)):
        """One run; returns (console, exit code, bytes read, last body sent, simulator's log)."""
        with Sim(*sim_args) as sim:
            reader = Reader(self.fifo)
            out, err, code = Run(*options, sim.target, PASSWORD, "iface=lan",
                                 env=resume_env(self.fifo, wait_ms)).finish()
            self.assertEqual(err, "")
            self.assertNoSecrets(out)
            return out, code, reader.result(), sim.sent_body(), sim.requests()

    def check_readable(self, data, packets):
        path = os.path.join(self.dir, "got.pcap")
        with open(path, "wb") as f:
            f.write(data)
        code, err, lines = tshark_read(path)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(len(lines), packets)

    def test_reset_in_a_record_resumes_with_whole_packets(self):
        # The default wait: the first one is 1 s.
        out, code, got, sent, log = self.run_resumed("--packets", 300, "--drop-capture", DROP,
                                                     wait_ms=None)
        self.assertEqual(code, 0, out)
        self.assertIn("\ncapture interrupted: error receiving: Connection reset by peer - "
                      "logging in again in 1 s\n2. get challenge: ", out)
        self.assertRegex(out, re.escape(RESUMED % "@").replace("@", r"[1-9]\d*"))
        self.assertTrue(out.endswith("cleanup...done\n"), out[-200:])
        whole = records(sent)
        self.assertEqual(len(whole), 300)
        self.assertEqual(got, sent[:24] + b"".join(whole[:BEFORE_DROP] + whole),
                         "the packets before the cut, whole, then those of the restart")
        login = expected_requests()
        self.assertEqual(log, login[:3] + [b"# drop: capture reset after %d body bytes" % DROP]
                         + login)
        self.check_readable(got, BEFORE_DROP + 300)

    def test_reboot_is_survived_with_a_new_login(self):
        # Waits of 0.3, 0.6, 1.2, 2.4 s: the first attempts find the router down.
        out, code, got, sent, log = self.run_resumed(
            "--packets", 300, "--drop-capture", DROP, "--down-for", 3, wait_ms=300)
        self.assertEqual(code, 0, out)
        self.assertIn("error connecting\ncapture interrupted: the router cannot be reached - "
                      "logging in again in 2 s\n", out)
        whole = records(sent)
        self.assertEqual(got, sent[:24] + b"".join(whole[:BEFORE_DROP] + whole))
        up = log.index(b"# up: every session forgotten")
        self.assertEqual(log[up - 1], b"# down: refusing connections for 3 s")
        self.assertEqual(log[up + 1:], expected_requests(),
                         "after the reboot: a new challenge, login, the capture, the logout")
        self.assertEqual(log.count(logout_request()), 1, "no logout for the session lost")
        self.check_readable(got, BEFORE_DROP + 300)

    def test_changed_stream_header_ends_the_pcap_output(self):
        out, code, got, sent, log = self.run_resumed(
            "--packets", 300, "--drop-capture", DROP, "--link-after-drop", 101)
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith(
            "\nerror - the resumed capture's pcap header differs from the first one (link type "
            "1, now 101): a pcap stream cannot change it\ncleanup...done\n"), out[-300:])
        self.assertEqual(len(got), 24 + BEFORE_DROP * RECORD)
        self.assertEqual(struct.unpack("<I", got[20:24])[0], 1)
        self.assertEqual(log[-1], logout_request(), "the new session is logged out")
        self.check_readable(got, BEFORE_DROP)

    def test_orderly_close_after_a_whole_record_ends_the_run(self):
        # The router's own stop comes after a whole record.
        out, code, got, sent, log = self.run_resumed("--packets", 50)
        self.assertEqual(code, 0, out)
        self.assertNotIn("capture interrupted", out)
        self.assertEqual(got, sent)
        self.assertEqual(log, expected_requests())

    def test_orderly_close_inside_a_record_is_resumed(self):
        # A stream that ends in order in the middle of a record was cut (by a proxy, or a
        # router that dropped it): it is resumed as a reset is, with whole records only.
        out, code, got, sent, log = self.run_resumed("--packets", 50, "--cut-capture", 1000)
        self.assertEqual(code, 0, out)
        self.assertIn("\ncapture interrupted: error receiving: the stream ended %d bytes into a "
                      "record - logging in again in 1 s\n" % ((1000 - 24) % RECORD), out)
        whole = records(sent)
        self.assertEqual(got, sent[:24] + b"".join(whole[:(1000 - 24) // RECORD] + whole))
        login = expected_requests()
        self.assertEqual(log, login[:3] + [b"# cut: capture closed after 1000 body bytes"] + login)

    def test_without_resume_a_drop_ends_the_run(self):
        out, code, got, sent, log = self.run_resumed("--packets", 300, "--drop-capture", DROP,
                                                     options=())
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith("\nerror receiving: Connection reset by peer\n"
                                     "cleanup...done\n"), out[-300:])
        self.assertEqual(got, sent, "the stream as it came, cut record included")
        self.assertEqual(len(got), DROP)
        login = expected_requests()
        self.assertEqual(log, login[:3] + [b"# drop: capture reset after %d body bytes" % DROP]
                         + login[3:])

    def test_interrupt_during_the_wait_ends_at_once(self):
        with Sim("--packets", 300, "--drop-capture", DROP) as sim:
            reader = Reader(self.fifo)
            run = Run("--resume", sim.target, PASSWORD, "iface=lan",
                      env=resume_env(self.fifo, 60000))
            run.wait_for_output("logging in again in 1 s\n")
            started = time.monotonic()
            run.interrupt()
            out, _, code = run.finish(timeout=30)
            took = time.monotonic() - started
            got = reader.result(10)
            log = sim.requests()
        self.assertEqual(code, 130)
        self.assertLess(took, 20, "the wait of 60 s ended with the interrupt")
        self.assertTrue(out.endswith("logging in again in 1 s\ncleanup...done\n"), out[-300:])
        self.assertFalse(os.path.exists(self.fifo))
        self.assertEqual(len(got), 24 + BEFORE_DROP * RECORD)
        self.assertNotIn(logout_request(), log, "the session went with the drop")
        self.assertEqual(log.count(CHALLENGE_REQUEST), 1)


@unittest.skipUnless(shutil.which("tshark"), "tshark is not installed")
class ExtcapResume(E2ETest):  # slow
    def test_reset_is_resumed_under_tshark_with_a_comment(self):
        home = os.path.join(self.dir, "home")
        folder = os.path.join(home, ".config", "wireshark", "extcap")
        os.makedirs(folder)
        os.symlink(os.path.abspath(EXTCAP), os.path.join(folder, "capsiphon-extcap"))
        env = dict(os.environ, HOME=home, CAPSIPHON_PASSWORD=PASSWORD,
                   CAPSIPHON_RESUME_WAIT_MS="20")
        env.pop("XDG_CONFIG_HOME", None)
        captured = os.path.join(self.dir, "captured.pcapng")
        with Sim("--packets", 300, "--drop-capture", DROP) as sim:
            done = subprocess.run(["tshark", "-i", "capsiphon", "-o",
                                   "extcap.capsiphon.address:" + sim.target, "-w", captured],
                                  capture_output=True, text=True, env=env, timeout=120)
            sent = sim.sent_body()
            log = sim.requests()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Error by extcap", done.stderr)
        self.assertEqual(log.count(CHALLENGE_REQUEST), 2)
        code, err, packets = tshark_read(captured, "frame.comment", "frame.len")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(len(packets), BEFORE_DROP + 300)
        comments = [(n, p[0]) for n, p in enumerate(packets) if p[0]]
        self.assertEqual(len(comments), 1, comments)
        self.assertEqual(comments[0][0], BEFORE_DROP)
        self.assertRegex(comments[0][1], r"^capture resumed after a gap of \d+ s$")
        converted = os.path.join(self.dir, "converted.pcap")
        subprocess.run(["editcap", "-F", "pcap", captured, converted], check=True, timeout=60)
        with open(converted, "rb") as f:
            got = records(f.read())
        whole = records(sent)
        self.assertTrue(got == whole[:BEFORE_DROP] + whole, "the packet records differ")

    def test_changed_stream_header_becomes_a_new_interface(self):
        with Sim("--packets", 30, "--drop-capture", DROP, "--link-after-drop", 101) as sim:
            reader = Reader(make_fifo(self.fifo))
            done = extcap(*capture_args(self.fifo, "--address", sim.target, "--password", PASSWORD,
                                        resume=True),
                          env=dict(os.environ, CAPSIPHON_RESUME_WAIT_MS="20"))
            got = reader.result()
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        path = os.path.join(self.dir, "got.pcapng")
        with open(path, "wb") as f:
            f.write(got)
        code, err, packets = tshark_read(path, "frame.interface_id", "frame.interface_name",
                                         "frame.comment")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual([p[:2] for p in packets],
                         [["0", "1-lan"]] * BEFORE_DROP + [["1", "1-lan"]] * 30)
        self.assertRegex(packets[BEFORE_DROP][2], r"^capture resumed after a gap of \d+ s$")
        links = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "frame.encap_type"],
                               capture_output=True, text=True, timeout=60).stdout.split()
        self.assertEqual(sorted(set(links[:BEFORE_DROP])), ["1"])
        self.assertEqual(sorted(set(links[BEFORE_DROP:])), ["7"], "link type 101: raw IP")


@unittest.skipUnless(shutil.which("tshark"), "tshark is not installed")
class SeveralResume(E2ETest):
    def test_each_capture_resumes_on_its_own(self):
        # The simulator drops whichever capture reply comes first; the other goes on.
        with Sim("--iface", "1-lan:packets=100,rate=200", "--iface", "2-1:packets=100,rate=200",
                 "--drop-capture", DROP) as sim:
            reader = Reader(self.fifo)
            out, err, code = Run("--resume", sim.target, PASSWORD, "ifaceorminor=1-lan",
                                 "ifaceorminor=2-1", env=resume_env(self.fifo, 20)).finish()
            got = reader.result()
            log = sim.requests()
        self.assertEqual((code, err), (0, ""), out)
        dropped = re.findall(r"(?m)^\[(\d)\] capture interrupted: error receiving: Connection "
                             r"reset by peer - logging in again in 1 s$", out)
        self.assertEqual(len(dropped), 1, out)
        self.assertRegex(out, r"(?m)^\[%s\] capture resumed after \d+ s; packets in between are "
                              r"missing$" % dropped[0])
        self.assertEqual(log.count(CHALLENGE_REQUEST), 2)
        path = os.path.join(self.dir, "got.pcapng")
        with open(path, "wb") as f:
            f.write(got)
        code, err, packets = tshark_read(path, "frame.interface_name", "frame.comment")
        self.assertEqual((code, err), (0, ""))
        names = ["1-lan", "2-1"]
        again = names[int(dropped[0]) - 1]
        counts = {name: sum(1 for p in packets if p[0] == name) for name in names}
        self.assertEqual(counts, {again: BEFORE_DROP + 100,
                                  names[2 - int(dropped[0])]: 100})
        comments = [p for p in packets if p[1]]
        self.assertEqual(len(comments), 1, comments)
        self.assertEqual(comments[0][0], again)
        self.assertRegex(comments[0][1], r"^capture resumed after a gap of \d+ s$")


class ResumeBesideOthers(E2ETest):  # slow
    """One of several captures resumes while the others go on: nothing it does holds them
    up, its waits grow, and every session still in use is logged out."""

    def run_two(self, *sim_args, wait_ms=100):
        with Sim("--iface", "1-lan:packets=100,rate=20", "--iface", "2-1:packets=100,rate=20",
                 "--live", "--drop-capture", 500, "--fresh-sid", *sim_args) as sim:
            reader = Reader(self.fifo)
            out, err, code = Run("--resume", sim.target, PASSWORD, "ifaceorminor=1-lan",
                                 "ifaceorminor=2-1", env=resume_env(self.fifo, wait_ms)).finish()
            reader.result()
            log = requests_to_logout(sim)
        self.assertEqual((code, err), (0, ""), out)
        lines = out.splitlines()
        dropped = next(l[1] for l in lines if "capture interrupted" in l)
        return lines, dropped, log

    def test_a_slow_new_login_holds_up_no_other_capture(self):
        # The dropped capture's new login waits 2 s for the router's challenge; the other
        # capture's packets (20 a second) keep reaching the pipe meanwhile.
        lines, dropped, _ = self.run_two("--slow-login-after-drop", 2000)
        other = "2" if dropped == "1" else "1"
        waiting = next(i for i, l in enumerate(lines) if "capture interrupted" in l)
        resumed = next(i for i, l in enumerate(lines)
                       if l.startswith("[%s] capture resumed after" % dropped))
        between = [l for l in lines[waiting:resumed]
                   if l.startswith("[%s] bytes received" % other)]
        self.assertGreaterEqual(len(between), 20, "\n".join(lines[waiting:resumed]))

    def test_the_waits_grow_while_the_router_is_down(self):
        # The router reboots with the drop and refuses connections for 3 s: with a base wait
        # of 0.3 s the attempts come 0.3, 0.6, 1.2 and 2.4 s apart.
        lines, dropped, _ = self.run_two("--down-for", 3, wait_ms=300)
        waits = [re.search(r"logging in again in (\d+) s$", l).group(1) for l in lines
                 if l.startswith("[%s] capture interrupted" % dropped)]
        self.assertEqual(waits[:4], ["1", "2", "4", "8"], "\n".join(lines))
        gap = next(l for l in lines if l.startswith("[%s] capture resumed after" % dropped))
        self.assertRegex(gap, r"after [3-9] s;")

    def test_every_session_still_in_use_is_logged_out(self):
        # The drop's capture logs in again; the other capture still streams under the first
        # session: both sessions are logged out at the end.
        _, _, log = self.run_two()
        logins = [r for r in log if b"response=" in r]
        logouts = [r for r in log if r.startswith(b"GET /login_sid.lua?logout=1")]
        self.assertEqual(len(logins), 2)
        self.assertEqual(sorted(r.split(b"sid=")[1][:16] for r in logouts),
                         sorted([SID.encode(), SID[:12].encode() + b"0001"]))


def _can_make_namespaces():
    return os.geteuid() == 0 and shutil.which("ip") is not None


@unittest.skipUnless(_can_make_namespaces(), "needs root and ip(8) to make network namespaces")
@unittest.skipUnless(shutil.which("tshark"), "tshark is not installed")
class Keepalive(E2ETest):  # slow
    """A router whose link dies sends nothing, not even a reset: keepalive finds it dead."""

    def ip(self, *args):
        subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)

    def setUp(self):
        super().setUp()
        tag = "%d" % os.getpid()
        self.router_ns, self.client_ns = "capka-r" + tag, "capka-c" + tag
        self.link = "capka" + tag[-8:]
        for ns in (self.router_ns, self.client_ns):
            self.ip("netns", "add", ns)
            self.addCleanup(subprocess.run, ["ip", "netns", "del", ns], capture_output=True)
        self.ip("link", "add", self.link + "r", "netns", self.router_ns, "type", "veth",
                "peer", "name", self.link + "c", "netns", self.client_ns)
        for ns, end, address in ((self.router_ns, "r", "10.77.0.1/24"),
                                 (self.client_ns, "c", "10.77.0.2/24")):
            self.ip("-n", ns, "link", "set", "lo", "up")
            self.ip("-n", ns, "address", "add", address, "dev", self.link + end)
            self.ip("-n", ns, "link", "set", self.link + end, "up")

    def test_dead_link_is_found_and_the_capture_resumed(self):
        sim = Sim("--packets", 200, "--rate", 200, "--stall-capture", DROP, address="10.77.0.1")
        sim.args = ["ip", "netns", "exec", self.router_ns] + sim.args
        with sim:
            reader = Reader(self.fifo)
            env = resume_env(self.fifo, 200, CAPSIPHON_KEEPALIVE="1,1,2")
            run = Run("--resume", sim.target, PASSWORD, "iface=lan", env=env,
                      prefix=["ip", "netns", "exec", self.client_ns])
            wait_for_log(sim, "# stall: capture stalled after %d body bytes" % DROP)
            self.ip("-n", self.client_ns, "link", "set", self.link + "c", "down")
            run.wait_for_output("capture interrupted: error receiving: Connection timed out - "
                                "logging in again in 1 s\n", timeout=60)
            self.ip("-n", self.client_ns, "link", "set", self.link + "c", "up")
            out, err, code = run.finish(timeout=120)
            got = reader.result()
            sent = sim.sent_body()
            log = sim.requests()
        self.assertEqual(code, 0, out)
        self.assertIn("capture resumed after", out)
        whole = records(sent)
        self.assertEqual(len(whole), 200)
        self.assertEqual(got, sent[:24] + b"".join(whole[:BEFORE_DROP] + whole))
        self.assertEqual(log.count(CHALLENGE_REQUEST), 2)
        self.assertEqual(log[-1], logout_request())


if __name__ == "__main__":
    unittest.main()
