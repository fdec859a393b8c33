"""Several router interfaces in one run, merged into one pcapng stream that tshark reads live."""

import os
import re
import shutil
import signal
import struct
import subprocess
import time
import unittest

from harness import (PASSWORD, SID, E2ETest, Reader, Run, Sim, hold_global_extcap_folder,
                     logout_request, pipe_env, project_version)
from test_extcap import EXTCAP, run_capture
from test_router_sim import Pcap, fetch

PROGRESS_OF = re.compile(r"^\[(\d+)\] bytes received (\d+)  start=(-?\d+)  total=(\d+)$")
# The three stream forms: Ethernet little-endian microseconds, raw IP big-endian
# nanoseconds, and the modified form (packet types 0 to 5 in turn).
THREE = ["--iface", "1-lan:rate=40,packets=24",
         "--iface", "2-1:link=101,order=big,magic=nano,rate=40,packets=24,offset=12500",
         "--iface", "3-17:magic=modified,rate=20,packets=12,offset=5000"]
# The merge lets a packet wait 250 ms for the other captures; a machine busy enough to
# delay the simulator longer than that would reorder packets as the rules allow. These tests
# check the order itself, so they let packets wait as long as the tests may take (the wait's
# limit is the merge's unit tests' business).
ORDER_ENV = {"CAPSIPHON_MERGE_WAIT_MS": "60000"}
QUERIES = ["ifaceorminor=1-lan&snaplen=", "ifaceorminor=2-1", "iface=3-17"]
NAMES = ["1-lan", "2-1", "3-17"]



def requests_when_logged(sim, starts, timeout=10):
    """The simulator's requests once `starts` capture requests and the logout are among them
    (or the time is up). It logs each connection's request on that connection's thread, so a
    capture request whose connection the run dropped unread may come after the logout."""
    deadline = time.monotonic() + timeout
    requests = sim.requests()
    while ((sum(b"capture=Start" in r for r in requests) < starts
            or logout_request() not in requests) and time.monotonic() < deadline):
        time.sleep(0.02)
        requests = sim.requests()
    return requests

class Pcapng:
    """A pcapng file in this machine's byte order: its application, interfaces and packets."""

    def __init__(self, data):
        self.application = None
        self.interfaces = []  # dicts: link, snaplen, name, description, tsresol, fcslen
        self.packets = []  # (interface id, timestamp in its units, captured, original, data, flags)
        at = 0
        while at + 12 <= len(data):
            kind, length = struct.unpack("<II", data[at:at + 8])
            body = data[at + 8:at + length - 4]
            if kind == 0x0A0D0D0A:
                self.application = self.options(body[16:]).get(4, [None])[0]
            elif kind == 1:
                link, _, snaplen = struct.unpack("<HHI", body[:8])
                opts = self.options(body[8:])
                self.interfaces.append({
                    "link": link, "snaplen": snaplen,
                    "name": opts.get(2, [b""])[0].decode(),
                    "description": opts.get(3, [b""])[0].decode(),
                    "tsresol": opts.get(9, [b"\x06"])[0][0],
                    "fcslen": opts.get(13, [None])[0]})
            elif kind == 6:
                iface, high, low, captured, original = struct.unpack("<IIIII", body[:20])
                frame = body[20:20 + captured]
                opts = self.options(body[20 + (captured + 3) // 4 * 4:])
                flags = struct.unpack("<I", opts[2][0])[0] if 2 in opts else None
                self.packets.append((iface, high << 32 | low, captured, original, frame, flags))
            at += length

    @staticmethod
    def options(data):
        out, at = {}, 0
        while at + 4 <= len(data):
            code, size = struct.unpack("<HH", data[at:at + 4])
            if code == 0:
                break
            out.setdefault(code, []).append(data[at + 4:at + 4 + size])
            at += 4 + (size + 3) // 4 * 4
        return out


def direction(packet_type):
    """The EPB flags the modified form's packet type gives: 1 inbound, 2 outbound, else none."""
    return 1 if packet_type <= 3 else 2 if packet_type == 4 else None


@unittest.skipUnless(shutil.which("tshark"), "tshark is not installed")
class Several(E2ETest):  # slow
    """capsiphon with several queries, its FIFO read live by tshark."""

    def run_with_tshark(self, sim, queries):
        """Runs capsiphon with tshark on its FIFO: (console, exit code, tshark's result, file)."""
        captured = os.path.join(self.dir, "merged.pcapng")
        run = Run(sim.target, PASSWORD, *queries, env=dict(pipe_env(self.fifo), **ORDER_ENV))
        deadline = time.monotonic() + 30
        while not os.path.exists(self.fifo) and time.monotonic() < deadline and run.proc.poll() is None:
            time.sleep(0.01)
        tshark = None
        if os.path.exists(self.fifo):
            tshark = subprocess.run(["tshark", "-i", self.fifo, "-w", captured, "-q"],
                                    capture_output=True, text=True, timeout=120)
        out, _, code = run.finish()
        return out, code, tshark, captured

    def expected(self, settings, queries):
        """The streams that a simulator with `settings` sends for `queries`, fetched from a
        fresh one (the run's session is logged out) without --live (same bytes, at once)."""
        streams = []
        with Sim(*[a for a in settings if a != "--live"]) as sim:
            for query in queries:
                status, body = fetch(sim, query)
                self.assertIn(" 200 ", status)
                streams.append(Pcap(body))
        return streams

    def check_packets(self, merged, streams):
        """Every record of every stream arrives once, on its interface, byte-identical, and
        the whole file is in timestamp order."""
        for iface, pcap in enumerate(streams):
            got = [p for p in merged.packets if p[0] == iface]
            self.assertEqual(len(got), len(pcap.records), NAMES[iface])
            nano = pcap.form == "nano"
            for (_, stamp, captured, original, frame, flags), record in zip(got, pcap.records):
                seconds, fraction, r_captured, r_original, extra, r_frame = record
                self.assertEqual(stamp, seconds * (10**9 if nano else 10**6) + fraction)
                self.assertEqual((captured, original, frame), (r_captured, r_original, r_frame))
                expected_flags = None
                if pcap.form == "modified":
                    expected_flags = direction(extra[6])
                self.assertEqual(flags, expected_flags)
        times = [p[1] * (1 if merged.interfaces[p[0]]["tsresol"] == 9 else 1000)
                 for p in merged.packets]
        self.assertEqual(times, sorted(times), "the merged stream is out of timestamp order")

    def test_three_interfaces_live_arrive_once_in_order(self):
        with Sim("--live", *THREE) as sim:
            out, code, tshark, captured = self.run_with_tshark(sim, QUERIES)
            requests = sim.requests()
        streams = self.expected(THREE, QUERIES)
        self.assertEqual(code, 0, out)
        self.assertEqual(tshark.returncode, 0, tshark.stderr)
        for q in QUERIES:
            self.assertEqual(out.count("4. start capture: GET /cgi-bin/capture_notimeout?%s&capture="
                                       "Start&sid=****************" % q), 1, out)
        self.assertEqual(out.count("5. creating named pipe"), 1)
        self.assertTrue(out.endswith("cleanup...done\n"), out[-300:])
        self.assertNoSecrets(out)
        self.assertEqual(requests[-1], logout_request())
        # One login, one session id for every capture.
        self.assertEqual(sum(("capture=Start&sid=%s " % SID).encode() in r for r in requests), 3)
        with open(captured, "rb") as f:
            merged = Pcapng(f.read())
        self.assertEqual(merged.application, ("capsiphon " + project_version()).encode())
        self.assertEqual([(i["link"], i["name"], i["description"], i["tsresol"])
                          for i in merged.interfaces],
                         [(1, "1-lan", sim.target + " " + QUERIES[0], 6),
                          (101, "2-1", sim.target + " " + QUERIES[1], 9),
                          (1, "3-17", sim.target + " " + QUERIES[2], 6)])
        self.check_packets(merged, streams)
        # Progress: each capture's lines carry its number and count its whole reply.
        totals = {}
        for line in out.splitlines():
            if line.startswith("[") and "bytes received" in line:
                match = PROGRESS_OF.match(line)
                self.assertTrue(match, line)
                n, _, _, total = map(int, match.groups())
                self.assertGreater(total, totals.get(n, 0))
                totals[n] = total
        self.assertEqual(sorted(totals), [1, 2, 3])
        for n, pcap in enumerate(streams, 1):
            self.assertGreater(totals[n], len(pcap.data))
            self.assertLess(totals[n], len(pcap.data) + 200)  # the body and a short header
        decoded = subprocess.run(["tshark", "-r", captured], capture_output=True, text=True,
                                 timeout=60).stdout.splitlines()
        self.assertEqual(len(decoded), 60)

    def test_one_capture_ends_early_the_others_go_on(self):
        # 2-1 ends after its second packet (cleanly), 3-17 in the middle of its third record;
        # 1-lan goes on for a second more.
        settings = ["--live", "--iface", "1-lan:rate=20,packets=30",
                    "--iface", "2-1:rate=20,packets=2,link=101,order=big,magic=nano",
                    "--iface", "3-17:packets=5,cut=%d" % (24 + 2 * 136 + 50)]
        queries = ["iface=1-lan", "iface=2-1", "iface=3-17"]
        with Sim(*settings) as sim:
            out, code, tshark, captured = self.run_with_tshark(sim, queries)
        streams = self.expected(settings, queries)
        self.assertEqual(code, 1, out)
        self.assertEqual(tshark.returncode, 0, tshark.stderr)
        lines = out.splitlines()
        self.assertIn("[2] the router ended the capture", lines)
        self.assertIn("[3] error - the capture stream is not pcap: the stream ended 50 bytes "
                      "into a record", lines)
        self.assertIn("[1] the router ended the capture", lines)
        with open(captured, "rb") as f:
            merged = Pcapng(f.read())
        self.assertEqual(len(merged.interfaces), 3)
        # 1-lan still delivered after the others had ended: its packets go on past theirs.
        order = [p[0] for p in merged.packets]
        self.assertGreater(len(order) - 1 - order[::-1].index(0),
                           max(i for i, p in enumerate(order) if p != 0))
        streams[2].records = streams[2].records[:2]  # the cut record is not sent on
        self.check_packets(merged, streams)

    def test_refused_capture_ends_the_run_before_the_pipe(self):
        with Sim("--iface", "2-1:refuse=403 Forbidden", "--packets", 10**6) as sim:
            run = Run(sim.target, PASSWORD, "iface=1-lan", "ifaceorminor=2-1", "iface=3-17",
                      env=pipe_env(self.fifo))
            out, _, code = run.finish()
            requests = requests_when_logged(sim, 3)
        self.assertEqual(code, 1, out)
        self.assertIn("\n[2] error - capture refused: HTTP/1.0 403 Forbidden (ifaceorminor=2-1)\n",
                      out)
        self.assertNotIn("5. creating named pipe", out)
        self.assertTrue(out.endswith("cleanup...done\n"), out[-300:])
        self.assertFalse(os.path.exists(self.fifo))
        self.assertEqual(sum(b"capture=Start" in r for r in requests), 3)
        self.assertIn(logout_request(), requests)

    def test_stream_that_is_not_pcap_gets_no_interface(self):
        settings = ["--iface", "1-lan:packets=5", "--iface", "2-1:magic=3c68746d,packets=5",
                    "--iface", "3-17:link=101,magic=nano,packets=7"]
        with Sim(*settings) as sim:
            out, code, tshark, captured = self.run_with_tshark(sim, ["iface=1-lan", "iface=2-1",
                                                                     "iface=3-17"])
        streams = self.expected(settings, ["iface=1-lan", "iface=3-17"])
        self.assertEqual(code, 1, out)
        self.assertEqual(tshark.returncode, 0, tshark.stderr)
        self.assertRegex(out, r"\n\[2\] error - the capture stream is not pcap: .*magic.*\n")
        with open(captured, "rb") as f:
            merged = Pcapng(f.read())
        # The third capture moves up to interface 1.
        self.assertEqual([i["name"] for i in merged.interfaces], ["1-lan", "3-17"])
        self.assertEqual(merged.interfaces[1]["link"], 101)
        self.check_packets(merged, streams)

    def test_run_ends_on_reset_reader_leaving_and_interrupt_always_logging_out(self):
        queries = ["iface=1-lan", "iface=2-1"]
        endless = ["--live", "--iface", "1-lan:rate=200,packets=1000000",
                   "--iface", "2-1:rate=200,packets=1000000,offset=2000"]
        cases = {
            # (simulator settings, reader's byte limit, signal, exit code, console lines)
            "both connections reset": (["--packets", 50, "--reset-body", 1000], None, None, 1,
                                       ["[1] error receiving: Connection reset by peer",
                                        "[2] error receiving: Connection reset by peer"]),
            "reader leaves": (endless, 20000, None, 0,
                              ["the reader closed the pipe - capture stopped"]),
            "interrupt": (endless, None, signal.SIGINT, 128 + signal.SIGINT, []),
        }
        for name, (settings, limit, sig, code, lines) in cases.items():
            with self.subTest(name), Sim(*settings) as sim:
                if os.path.exists(self.fifo):
                    os.unlink(self.fifo)
                reader = Reader(self.fifo, limit=limit)
                run = Run(sim.target, PASSWORD, *queries, env=pipe_env(self.fifo))
                if sig is not None:
                    # Capture 2's body flows (however its bytes arrive).
                    run.wait_for_output(re.compile(r"\[2\] bytes received \d+  start=0  "))
                    run.interrupt(sig)
                out, _, got_code = run.finish()
                got = reader.result()
                requests = sim.requests()
            self.assertEqual(got_code, code, out)
            for line in lines:
                self.assertIn("\n" + line + "\n", out)
            self.assertTrue(out.endswith("cleanup...done\n"), out[-300:])
            self.assertEqual(requests[-1], logout_request())
            self.assertFalse(os.path.exists(self.fifo))
            # What arrived is a pcapng stream with both interfaces.
            self.assertEqual(got[:4], b"\x0a\x0d\x0d\x0a")
            self.assertEqual([i["name"] for i in Pcapng(got).interfaces], ["1-lan", "2-1"])


@unittest.skipUnless(shutil.which("tshark"), "tshark is not installed")
class SeveralExtcap(E2ETest):
    """tshark runs the extcap with two interfaces, as Wireshark's multicheck passes them."""

    def test_two_interfaces_through_tshark(self):
        hold_global_extcap_folder(self)
        home = os.path.join(self.dir, "home")
        folder = os.path.join(home, ".config", "wireshark", "extcap")
        os.makedirs(folder)
        os.symlink(os.path.abspath(EXTCAP), os.path.join(folder, "capsiphon-extcap"))
        env = dict(os.environ, HOME=home, CAPSIPHON_PASSWORD=PASSWORD, **ORDER_ENV)
        env.pop("XDG_CONFIG_HOME", None)
        captured = os.path.join(self.dir, "merged.pcapng")
        settings = ["--live", "--iface", "1-lan:rate=50,packets=25",
                    "--iface", "2-1:link=101,order=big,magic=nano,rate=50,packets=25,offset=10000"]
        with Sim(*settings) as sim:
            done = subprocess.run(["tshark", "-i", "capsiphon",
                                   "-o", "extcap.capsiphon.address:" + sim.target,
                                   "-o", "extcap.capsiphon.iface:1-lan,2-1", "-w", captured],
                                  capture_output=True, text=True, env=env, timeout=120)
            requests = sim.requests()
        streams = Several.expected(self, settings, ["ifaceorminor=1-lan&snaplen=",
                                                    "ifaceorminor=2-1&snaplen="])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Error by extcap", done.stderr)
        self.assertEqual(sum(("capture=Start&sid=%s " % SID).encode() in r for r in requests), 2)
        with open(captured, "rb") as f:
            merged = Pcapng(f.read())
        self.assertEqual([(i["name"], i["link"]) for i in merged.interfaces],
                         [("1-lan", 1), ("2-1", 101)])
        Several.check_packets(self, merged, streams)

    def test_queries_separated_by_semicolons_and_their_failures(self):
        fifo = os.path.join(self.dir, "fifo")
        cases = {
            # (settings, --query, exit code, interfaces written, stderr's lines)
            "two queries": ([], "iface=a;;iface=b&snaplen=64;", 0, ["a", "b"], []),
            "one refused": (["--iface", "b:refuse=403 Forbidden"], "iface=a;iface=b", 1, None,
                            ["the router at {target} refused the capture iface=b: "
                             "HTTP/1.0 403 Forbidden"]),
            "one not pcap": (["--iface", "a:magic=3c68746d"], "iface=a;iface=b", 1, ["b"],
                             ["the capture iface=a from the router at {target} is not pcap: "]),
        }
        for name, (settings, query, code, names, errors) in cases.items():
            with self.subTest(name), Sim("--packets", 5, *settings) as sim:
                if os.path.exists(fifo):
                    os.unlink(fifo)
                out, err, got_code, got = run_capture(
                    fifo, "--address", sim.target, "--password", PASSWORD, "--query", query)
                requests = requests_when_logged(sim, 2)
            self.assertEqual(got_code, code, err)
            self.assertEqual(out, "")
            lines = err.splitlines()
            self.assertEqual(len(lines), len(errors), err)
            for line, expected in zip(lines, errors):
                self.assertTrue(line.startswith(expected.format(target=sim.target)), line)
            starts = [r for r in requests if b"capture=Start" in r]
            self.assertEqual(len(starts), 2)
            self.assertIn(logout_request(), requests)
            if names is None:
                self.assertEqual(got, b"")
                continue
            merged = Pcapng(got)
            self.assertEqual([i["name"] for i in merged.interfaces], names)
            self.assertEqual(len(merged.packets), 5 * len(names))


if __name__ == "__main__":
    unittest.main()
