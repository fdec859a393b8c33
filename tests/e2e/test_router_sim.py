"""The simulator's capture replies per interface id, fetched directly and parsed as pcap here."""

import os
import select
import socket
import struct
import subprocess
import time
import unittest

from harness import E2ETest, ROUTER_SIM, SID, Sim

BASE_SECONDS = 1700000000
MAGICS = {0xA1B2C3D4: "micro", 0xA1B23C4D: "nano", 0xA1B2CD34: "modified"}


class Pcap:
    """A pcap stream parsed from the bytes received so far: header and whole records."""

    def __init__(self, data):
        self.data = data
        self.order = None
        self.form = None
        self.records = []  # (seconds, fraction, captured, original, extra, frame)
        self.rest = 0  # bytes after the last whole record
        if len(data) < 24:
            self.rest = len(data)
            return
        for order in "<>":
            magic = struct.unpack(order + "I", data[:4])[0]
            if magic in MAGICS:
                self.order, self.form = order, MAGICS[magic]
        if self.order is None:
            self.form = "not pcap"
            return
        _, _, _, _, self.snaplen, self.link = struct.unpack(self.order + "HHiIII", data[4:24])
        extra_size = 8 if self.form == "modified" else 0
        at = 24
        while at + 16 + extra_size <= len(data):
            seconds, fraction, captured, original = struct.unpack(
                self.order + "IIII", data[at : at + 16])
            extra = data[at + 16 : at + 16 + extra_size]
            start = at + 16 + extra_size
            if start + captured > len(data):
                break
            self.records.append((seconds, fraction, captured, original, extra,
                                 data[start : start + captured]))
            at = start + captured
        self.rest = len(data) - at

    def offset_ns(self, record):
        unit = 1 if self.form == "nano" else 1000
        return (record[0] - BASE_SECONDS) * 1000000000 + record[1] * unit


def capture_request(query):
    return ("GET /cgi-bin/capture_notimeout?%s&capture=Start&sid=%s HTTP/1.0\r\n\r\n"
            % (query, SID)).encode()


def fetch(sim, query):
    """The whole reply to one capture request: (status line, body)."""
    with socket.create_connection((sim.address, sim.port), timeout=60) as s:
        s.sendall(capture_request(query))
        reply = bytearray()
        for chunk in iter(lambda: s.recv(65536), b""):
            reply += chunk
    head, _, body = bytes(reply).partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body


class InterfaceStreams(E2ETest):
    """Each interface id gets the stream its --iface settings describe; others the default."""

    SETTINGS = [
        "--iface", "1-lan:packets=5",
        "--iface", "2-1:link=101,order=big,magic=nano,packets=4,rate=1000,size=60",
        "--iface", "3-17:magic=modified,order=big,packets=7,offset=2500",
        "--iface", "4-144:magic=modified,packets=3,link=1",
        "--iface", "lan:order=big,packets=2",
        "--iface", "5-x:magic=3c68746d,packets=1",
        "--iface", "6-cut:packets=10,cut=100",
        "--iface", "7-no:refuse=503 Service Unavailable",
    ]

    def check_frames(self, pcap, raw_ip):
        for i, record in enumerate(pcap.records):
            frame = record[5]
            self.assertEqual(record[2], record[3])
            ip = frame if raw_ip else frame[14:]
            if not raw_ip:
                self.assertEqual(frame[12:14], b"\x08\x00")
            self.assertEqual(ip[0], 0x45, "record %d" % i)
            self.assertEqual(struct.unpack(">H", ip[2:4])[0], len(ip), "IPv4 total length")
            # The payload opens with the packet number.
            self.assertEqual(struct.unpack(">I", ip[28:32])[0], i)

    def test_each_interface_id_gets_its_own_stream(self):
        with Sim(*self.SETTINGS, "--size", "100") as sim:
            cases = [
                # query, order, form, link, packets, frame size, spacing ns, offset ns
                ("ifaceorminor=1-lan&snaplen=", "<", "micro", 1, 5, 100, 1000000, 0),
                ("ifaceorminor=2-1&snaplen=1600", ">", "nano", 101, 4, 46, 1000000, 0),
                ("iface=2-1", ">", "nano", 101, 4, 46, 1000000, 0),
                ("ifaceorminor=3-17", ">", "modified", 1, 7, 100, 1000000, 2500000),
                ("ifaceorminor=4-144", "<", "modified", 1, 3, 100, 1000000, 0),
                ("iface=lan", ">", "micro", 1, 2, 100, 1000000, 0),
                ("ifaceorminor=9-unknown", "<", "micro", 1, 20, 100, 1000000, 0),
            ]
            for query, order, form, link, packets, size, spacing, offset in cases:
                with self.subTest(query=query):
                    status, body = fetch(sim, query)
                    self.assertEqual(status, "HTTP/1.0 200 OK")
                    pcap = Pcap(body)
                    self.assertEqual((pcap.order, pcap.form, pcap.link, pcap.snaplen),
                                     (order, form, link, 65535))
                    self.assertEqual(len(pcap.records), packets)
                    self.assertEqual(pcap.rest, 0)
                    self.assertTrue(all(r[2] == size for r in pcap.records))
                    self.assertEqual([pcap.offset_ns(r) for r in pcap.records],
                                     [offset + i * spacing for i in range(packets)])
                    self.check_frames(pcap, raw_ip=link == 101)
                    if form == "modified":
                        index = 3 if query.endswith("3-17") else 4
                        for i, record in enumerate(pcap.records):
                            ifindex, protocol, packet_type, pad = struct.unpack(
                                order + "IHBB", record[4])
                            self.assertEqual((ifindex, protocol, packet_type, pad),
                                             (index, 0x0800, i % 6, 0))
            # The default stream is the simulator's original one, byte for byte.
            self.assertEqual(fetch(sim, "ifaceorminor=9-unknown")[1], sim.fetch_body())
            self.assertEqual(sim.fetch_body()[:24], bytes.fromhex(
                "d4c3b2a1020004000000000000000000ffff000001000000"))

    def test_a_bad_magic_a_cut_and_a_refusal(self):
        with Sim(*self.SETTINGS) as sim:
            status, body = fetch(sim, "ifaceorminor=5-x")
            self.assertEqual(status, "HTTP/1.0 200 OK")
            self.assertEqual(body[:4], b"\x6d\x74\x68\x3c")
            self.assertEqual(Pcap(body).form, "not pcap")
            status, body = fetch(sim, "ifaceorminor=6-cut")
            self.assertEqual((status, len(body)), ("HTTP/1.0 200 OK", 100))
            pcap = Pcap(body)
            self.assertEqual((len(pcap.records), pcap.rest), (0, 100 - 24))
            status, body = fetch(sim, "ifaceorminor=7-no")
            self.assertEqual((status, body), ("HTTP/1.0 503 Service Unavailable",
                                              b"<html>refused</html>"))
            # The others are untouched by these.
            self.assertEqual(len(Pcap(fetch(sim, "ifaceorminor=1-lan")[1]).records), 5)

    def test_bad_settings_are_usage_errors(self):
        for setting, message in [
            ("", "no interface id"),
            (":packets=1", "no interface id"),
            ("a:order=middle", "invalid order in --iface a: 'middle'"),
            ("a:magic=pcapng", "invalid magic in --iface a: 'pcapng'"),
            ("a:speed=3", "invalid setting in --iface a: 'speed=3'"),
            ("a:size=41", "invalid value for --iface a size: '41'"),
            ("a:rate=0", "invalid value for --iface a rate: '0'"),
        ]:
            with self.subTest(setting=setting):
                result = subprocess.run([ROUTER_SIM, "--iface", setting], capture_output=True,
                                        text=True, timeout=30)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
        result = subprocess.run([ROUTER_SIM, "--iface", "a", "--iface", "a:packets=2"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn("interface a given twice", result.stderr)


class LiveStreams:
    """Several capture replies read at once; records the order in which packets arrive."""

    def __init__(self, sim):
        self.sim = sim
        self.sockets = {}
        self.data = {}
        self.sent_at = {}
        self.arrivals = []  # (interface, packet number, seconds since the first request)

    def start(self, name, query):
        s = socket.create_connection((self.sim.address, self.sim.port), timeout=60)
        s.sendall(capture_request(query))
        self.sockets[name] = s
        self.data[name] = b""
        self.sent_at[name] = time.monotonic()

    def pcap(self, name):
        return Pcap(self.data[name].partition(b"\r\n\r\n")[2])

    def read_until(self, done, timeout=60):
        """Reads every open reply until done() holds or all have ended."""
        end = time.monotonic() + timeout
        while not done() and self.sockets and time.monotonic() < end:
            ready, _, _ = select.select(list(self.sockets.values()), [], [], 1)
            for s in ready:
                name = next(n for n, o in self.sockets.items() if o is s)
                chunk = s.recv(65536)
                if not chunk:
                    s.close()
                    del self.sockets[name]
                    continue
                before = len(self.pcap(name).records)
                self.data[name] += chunk
                now = time.monotonic() - min(self.sent_at.values())
                for i in range(before, len(self.pcap(name).records)):
                    self.arrivals.append((name, i, now))

    def close(self):
        for s in self.sockets.values():
            s.close()


class LiveMode(E2ETest):  # slow
    """--live sends each packet when its timestamp says, every interface on one clock."""

    def test_concurrent_captures_interleave_in_timestamp_order(self):
        # 500 ms between a stream's packets, the two streams 250 ms apart.
        with Sim("--live", "--iface", "a:rate=2,packets=4",
                 "--iface", "b:rate=2,packets=4,offset=250000,link=101,order=big,magic=nano",
                 "--iface", "c:rate=2,packets=3,offset=400000,magic=modified") as sim:
            live = LiveStreams(sim)
            try:
                for name in "abc":
                    live.start(name, "ifaceorminor=" + name)
                live.read_until(lambda: False)
            finally:
                live.close()
            pcaps = {name: live.pcap(name) for name in "abc"}
            self.assertEqual([len(p.records) for p in pcaps.values()], [4, 4, 3])
            stamps = [(pcaps[name].offset_ns(pcaps[name].records[i]), name, i)
                      for name, i, _ in live.arrivals]
            # The streams interleave: of two packets due a second or more apart, on any
            # streams, the earlier arrives first. (Closer ones may meet in one wake-up of
            # this test's loop on a busy machine, so their order here proves nothing.)
            position = {(name, i): at for at, (_, name, i) in enumerate(stamps)}
            pairs = [(x, y) for x in stamps for y in stamps if y[0] - x[0] >= 1000000000]
            self.assertGreater(len(pairs), 10)
            for x, y in pairs:
                self.assertLess(position[x[1:]], position[y[1:]], (x, y))
            # No packet leaves before its time; the clock started after the first request,
            # and this test only ever sees a packet later than it was sent.
            for (offset, name, i), (_, _, seen) in zip(stamps, live.arrivals):
                self.assertGreaterEqual(seen, offset / 1e9 - 0.001, (name, i))

    def test_a_capture_that_starts_later_joins_the_running_clock(self):
        with Sim("--live", "--iface", "a:rate=1,packets=5", "--iface", "b:rate=1,packets=4") as sim:
            live = LiveStreams(sim)
            try:
                live.start("a", "ifaceorminor=a")
                live.read_until(lambda: len(live.pcap("a").records) >= 2)
                # One second of the common clock has passed: b's first two packets are due
                # already and come before a's fourth, which is due two seconds later (a
                # margin that this test's own scheduling cannot eat up).
                live.start("b", "ifaceorminor=b")
                live.read_until(lambda: False)
            finally:
                live.close()
            order = [(name, i) for name, i, _ in live.arrivals]
            self.assertEqual(order[:2], [("a", 0), ("a", 1)])
            self.assertLess(order.index(("b", 1)), order.index(("a", 3)), order)
            # b's packets are not early on the common clock either.
            b_seen = {i: seen for name, i, seen in live.arrivals if name == "b"}
            for i in range(4):
                self.assertGreaterEqual(b_seen[i], i - 0.001, i)
            self.assertEqual(len(live.pcap("b").records), 4)
            # With both ended, the next capture starts a clock of its own: its second
            # packet comes a second after its request, not at once.
            live = LiveStreams(sim)
            try:
                live.start("b", "iface=b")
                live.read_until(lambda: len(live.pcap("b").records) >= 2)
            finally:
                live.close()
            self.assertGreaterEqual(live.arrivals[1][2], 0.999)


if __name__ == "__main__":
    unittest.main()
