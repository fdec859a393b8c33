"""capsiphon-extcap with Wireshark's control pipes: a stand-in for Wireshark's side (two
FIFOs, the initialized packet) reads the status bar messages, log lines and error dialogs
of a run, as Wireshark's toolbar would."""

import os
import re
import select
import subprocess
import threading
import time

from harness import (CHALLENGE, PASSWORD, SID, E2ETest, Reader, Sim, project_version,
                     response_digest)
from test_extcap import EXTCAP, capture_args, make_fifo, no_password_env

STATUS, LOG_ADD, ERROR_DIALOG = (255, 6), (0, 2), (255, 9)
INITIALIZED = b"T\x00\x00\x02\x00\x00"  # control 0, command 0, no payload


def control_packets(stream):
    """The packets of an extcap's control stream as (control, command, payload text);
    AssertionError where the bytes are no packet stream."""
    packets, at = [], 0
    while at < len(stream):
        if stream[at:at + 1] != b"T" or at + 6 > len(stream):
            raise AssertionError("no packet at byte %d: %r" % (at, stream[at:at + 16]))
        length = int.from_bytes(stream[at + 1:at + 4], "big")
        if length < 2 or at + 4 + length > len(stream):
            raise AssertionError("a packet of %d bytes at byte %d is cut" % (length, at))
        packets.append((stream[at + 4], stream[at + 5],
                        stream[at + 6:at + 4 + length].decode("utf-8")))
        at += 4 + length
    return packets


def of_kind(packets, kind):
    return [payload for control, command, payload in packets if (control, command) == kind]


class WiresharkControl:
    """Wireshark's side of the control pipes, as its toolbar has it: it makes both FIFOs,
    opens the extcap's reading end for writing (which waits for the extcap), reads the
    extcap's pipe, and says `initialized` when told to."""

    def __init__(self, directory):
        self.to_extcap = os.path.join(directory, "wireshark_control_ws_to_ext")
        self.from_extcap = os.path.join(directory, "wireshark_control_ext_to_ws")
        os.mkfifo(self.to_extcap, 0o600)
        os.mkfifo(self.from_extcap, 0o600)
        self.received = bytearray()
        self.writer = None
        self.opened = threading.Event()
        threading.Thread(target=self._open_writer, daemon=True).start()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def args(self):
        return ["--extcap-control-in", self.to_extcap, "--extcap-control-out", self.from_extcap]

    def _open_writer(self):
        self.writer = os.open(self.to_extcap, os.O_WRONLY)  # waits for the extcap's reader
        self.opened.set()

    def _read(self):
        fd = os.open(self.from_extcap, os.O_RDONLY | os.O_NONBLOCK)
        seen_writer = False
        try:
            while True:
                ready, _, _ = select.select([fd], [], [], 60)
                if not ready:
                    return
                chunk = os.read(fd, 65536)
                if chunk:
                    seen_writer = True
                    self.received += chunk
                elif seen_writer:
                    return  # the extcap has closed its end
                else:
                    time.sleep(0.01)  # no writer yet
        finally:
            os.close(fd)

    def say_initialized(self):
        if not self.opened.wait(20):
            raise AssertionError("the extcap did not open Wireshark's control pipe")
        os.write(self.writer, INITIALIZED)

    def packets(self, timeout=20):
        """Everything the extcap sent, once it has closed its pipe."""
        self.reader.join(timeout)
        if self.writer is not None:
            os.close(self.writer)
        return control_packets(bytes(self.received))


class ControlPipes(E2ETest):
    def start(self, sim, *options, env=None):
        """The extcap capturing from `sim` with a reader on its FIFO and Wireshark's side on
        its control pipes: (process, reader, Wireshark's side)."""
        wireshark = WiresharkControl(self.dir)
        reader = Reader(make_fifo(self.fifo))
        run = subprocess.Popen([EXTCAP, *capture_args(self.fifo, "--address", sim.target,
                                                      *options, resume=True), *wireshark.args()],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env or dict(no_password_env(), CAPSIPHON_RESUME_WAIT_MS="50"))
        return run, reader, wireshark

    def assertNoSecretIn(self, packets):
        for _, _, payload in packets:
            for secret in (PASSWORD, response_digest(CHALLENGE, PASSWORD), SID):
                self.assertNotIn(secret, payload)

    def test_a_resumed_capture_in_the_status_bar_and_the_log(self):
        with Sim("--packets", 300, "--drop-capture", 3000) as sim:
            run, reader, wireshark = self.start(sim, "--password", PASSWORD)
            # Nothing goes out before Wireshark says it is initialized, however far the
            # run has come: here the login is over.
            deadline = time.monotonic() + 20
            while len(sim.requests()) < 2 and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(bytes(wireshark.received), b"")
            wireshark.say_initialized()
            out, err = run.communicate(timeout=60)
            reader.result()
            packets = wireshark.packets()
        self.assertEqual((run.returncode, out, err), (0, b"", b""))
        target = sim.target
        statuses = of_kind(packets, STATUS)
        self.assertEqual(statuses[:3], [
            "capsiphon: logging in to " + target,
            "capsiphon: capture running: 1-lan",
            "capsiphon: capture interrupted: error receiving: Connection reset by peer - "
            "logging in again in 1 s"])
        self.assertRegex(statuses[3], r"^capsiphon: capture resumed after \d+ s; packets in "
                                      r"between are missing$")
        self.assertEqual(statuses[4:], ["capsiphon: the router ended the capture; logging out"])
        lines = of_kind(packets, LOG_ADD)
        self.assertTrue(all(line.endswith("\n") and line.count("\n") == 1 for line in lines),
                        lines)
        login = [
            "2. get challenge: GET /login_sid.lua?version=2 HTTP/1.0\n",
            "challenge=%s\n" % CHALLENGE,
            "3. get sid: GET /login_sid.lua?username=&response=%s-%s HTTP/1.0\n"
            % (CHALLENGE, "*" * 32),
            "sid=%s\n" % ("*" * 16),
            "4. start capture: GET /cgi-bin/capture_notimeout?ifaceorminor=1-lan&snaplen=&"
            "capture=Start&sid=%s HTTP/1.0\n" % ("*" * 16),
        ]
        self.assertEqual(lines[:7], [
            "capsiphon-extcap %s: capture of 1-lan from %s\n" % (project_version(), target),
            *login, "5. Wireshark reads the capture\n"])
        self.assertEqual(lines[7], "capture interrupted: error receiving: Connection reset by "
                                   "peer - logging in again in 1 s\n")
        self.assertEqual(lines[8:13], login)
        self.assertRegex(lines[13], r"^capture resumed after \d+ s; packets in between are "
                                    r"missing\n$")
        self.assertEqual(lines[14:], ["logged out\n"])
        self.assertEqual(of_kind(packets, ERROR_DIALOG), [])
        self.assertNoSecretIn(packets)

    def test_two_interfaces_each_named(self):
        with Sim("--live", "--iface", "1-lan:packets=40,rate=200", "--iface",
                 "2-1:packets=20,rate=100", "--drop-capture", 800) as sim:
            run, reader, wireshark = self.start(sim, "--password", PASSWORD, "--iface",
                                                "1-lan,2-1")
            wireshark.say_initialized()
            out, err = run.communicate(timeout=60)
            reader.result()
            packets = wireshark.packets()
        self.assertEqual((run.returncode, out, err), (0, b"", b""))
        statuses = of_kind(packets, STATUS)
        self.assertEqual(statuses[:2], ["capsiphon: logging in to " + sim.target,
                                        "capsiphon: capture running: 2 interfaces (1-lan, 2-1)"])
        # The simulator cuts the first capture reply it sends, whichever that is.
        dropped = [s for s in statuses if " interrupted: " in s]
        self.assertEqual(len(dropped), 1, statuses)
        self.assertRegex(dropped[0], r"^capsiphon: capture ([12]) \((1-lan|2-1)\) interrupted: "
                                     r"error receiving: Connection reset by peer - logging in "
                                     r"again in 1 s$")
        number, name = re.match(r"^capsiphon: capture (\d) \(([^)]+)\)", dropped[0]).groups()
        self.assertEqual(name, ["1-lan", "2-1"][int(number) - 1])
        self.assertIn("capsiphon: capture %s (%s) resumed after" % (number, name),
                      "\n".join(statuses))
        lines = of_kind(packets, LOG_ADD)
        self.assertIn("[%s] capture interrupted: error receiving: Connection reset by peer - "
                      "logging in again in 1 s\n" % number, lines)
        self.assertEqual(sorted(line for line in lines if "the router ended" in line),
                         ["[1] the router ended the capture\n",
                          "[2] the router ended the capture\n"])
        self.assertNoSecretIn(packets)

    def test_an_error_that_ends_the_run_is_a_dialog_too(self):
        with Sim() as sim:
            run, reader, wireshark = self.start(sim, "--password", "wrong")
            # Wireshark says it is initialized only once the run has failed: what the run
            # said waits for it.
            first = run.stderr.readline()
            wireshark.say_initialized()
            out, err = run.communicate(timeout=60)
            err = first + err
            self.assertEqual(reader.result(), b"")
            packets = wireshark.packets()
        why = ("the router at %s refused the login: wrong password (or it needs a user name: "
               "fill in the User name)" % sim.target)
        self.assertEqual((run.returncode, out, err), (1, b"", (why + "\n").encode()))
        self.assertEqual(of_kind(packets, ERROR_DIALOG), [why])
        self.assertEqual(of_kind(packets, STATUS), ["capsiphon: logging in to " + sim.target,
                                                    "capsiphon: error - " + why])
        self.assertEqual(of_kind(packets, LOG_ADD)[-1], "error - " + why + "\n")
        self.assertNoSecretIn(packets)
