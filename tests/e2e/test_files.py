"""Unattended captures: -w FILE, dumpcap's ring (-b, -a), -w -, a full disk, --password-file, and
the systemd service, with the real capsiphon against the simulator."""

import decimal
import os
import pty
import re
import shutil
import signal
import struct
import subprocess
import time
import unittest

import harness
from harness import (BANNER, PASSWORD, SOURCE_DIR, E2ETest, Run, Sim, expected_requests,
                     login_transcript, logout_request)

RECORD = 16 + 120  # a generated packet's record: its header and the default 120 bytes
DROP = 3000  # body bytes before the drop: the 22nd record is cut
BEFORE_DROP = (DROP - 24) // RECORD
NUMBERED = r"_\d{5}_\d{14}"
UNIT = os.path.join(SOURCE_DIR, "packaging", "systemd", "capsiphon@.service")
EXAMPLE = os.path.join(SOURCE_DIR, "packaging", "systemd", "example.conf")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def records(pcap):
    """The records (header and data) of a little-endian pcap stream after its file header;
    raises when the last one is cut."""
    out, at = [], 24
    while at < len(pcap):
        (length,) = struct.unpack("<I", pcap[at + 8:at + 12])
        if at + 16 + length > len(pcap):
            raise AssertionError("a record cut at byte %d of %d" % (at, len(pcap)))
        out.append(pcap[at:at + 16 + length])
        at += 16 + length
    return out


def blocks(data):
    """The pcapng blocks of `data` (this machine's byte order) as (type, body); raises when the
    last one is cut."""
    out, at = [], 0
    while at < len(data):
        kind, length = struct.unpack("<II", data[at:at + 8])
        if at + length > len(data) or data[at + length - 4:at + length] != data[at + 4:at + 8]:
            raise AssertionError("a block cut at byte %d of %d" % (at, len(data)))
        out.append((kind, data[at + 8:at + length - 4]))
        at += length
    return out


def options(body):
    out, at = {}, 0
    while at + 4 <= len(body):
        code, size = struct.unpack("<HH", body[at:at + 4])
        if code == 0:
            break
        out.setdefault(code, body[at + 4:at + 4 + size])
        at += 4 + (size + 3) // 4 * 4
    return out


def pcapng_file(data):
    """(interfaces as (link, name), packets as (interface, data, comment)) of a pcapng file,
    which must start with its section header and interfaces."""
    found = blocks(data)
    if not found or found[0][0] != 0x0A0D0D0A:
        raise AssertionError("no section header first: %r" % data[:16])
    interfaces, packets = [], []
    for kind, body in found[1:]:
        if kind == 1:
            interfaces.append((struct.unpack("<H", body[:2])[0], options(body[8:]).get(2, b"").decode()))
        elif kind == 6:
            iface, _, _, captured, _ = struct.unpack("<IIIII", body[:20])
            if not interfaces:
                raise AssertionError("a packet before any interface")
            comment = options(body[20 + (captured + 3) // 4 * 4:]).get(1, b"").decode()
            packets.append((iface, body[20:20 + captured], comment))
    return interfaces, packets


def readable(test, path):
    """tshark and capinfos read the file without an error; returns tshark's packet count."""
    done = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "frame.number"],
                          capture_output=True, text=True, timeout=60)
    err = "".join(line for line in done.stderr.splitlines(True)
                  if not line.startswith("Running as user "))
    test.assertEqual((done.returncode, err), (0, ""), path)
    info = subprocess.run(["capinfos", "-c", path], capture_output=True, text=True, timeout=60)
    test.assertEqual(info.returncode, 0, info.stderr)
    return len(done.stdout.split())


def ring(folder, stem, extension):
    """The ring's files in `folder`, by number."""
    pattern = re.compile(re.escape(stem) + NUMBERED + re.escape(extension) + "$")
    return sorted(os.path.join(folder, f) for f in os.listdir(folder) if pattern.match(f))


def begun(console):
    return re.findall(r"(?m)^writing (.*)$", console)


def resume_env(wait_ms=20):
    return dict(os.environ, CAPSIPHON_RESUME_WAIT_MS=str(wait_ms))


@unittest.skipUnless(shutil.which("tshark") and shutil.which("capinfos"), "tshark is not installed")
class FileOutput(E2ETest):  # slow
    def test_one_capture_without_resuming_is_the_routers_stream(self):
        path = os.path.join(self.dir, "night.pcap")
        with Sim("--packets", 500) as sim:
            out, err, code = Run("-w", path, "--no-resume", sim.target, PASSWORD,
                                 "iface=lan").finish()
            sent = sim.sent_body()
            log = sim.requests()
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(read(path), sent)
        self.assertEqual(out, login_transcript(sim.target)
                         + "writing %s\n500 packets written into %s (%d bytes)\ncleanup...done\n"
                         % (path, path, len(sent)), "no progress lines: the steps, the file, the sum")
        self.assertEqual(log, expected_requests())
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)

    def test_resuming_is_the_default_and_writes_pcapng(self):
        path = os.path.join(self.dir, "night.pcap")  # the content decides, not the name
        with Sim("--packets", 300) as sim:
            out, err, code = Run("-w", path, sim.target, PASSWORD, "iface=lan").finish()
            sent = sim.sent_body()
        self.assertEqual((code, err), (0, ""), out)
        interfaces, packets = pcapng_file(read(path))
        self.assertEqual(interfaces, [(1, "lan")])
        self.assertEqual([p[1] for p in packets], [r[16:] for r in records(sent)])
        self.assertEqual(readable(self, path), 300)

    def test_several_captures_go_into_one_pcapng_file(self):
        path = os.path.join(self.dir, "both.pcapng")
        with Sim("--iface", "a:packets=40", "--iface", "b:packets=30,link=101") as sim:
            out, err, code = Run("-w", path, sim.target, PASSWORD, "iface=a", "iface=b").finish()
        self.assertEqual((code, err), (0, ""), out)
        self.assertNotIn("bytes received", out)
        interfaces, packets = pcapng_file(read(path))
        self.assertEqual(interfaces, [(1, "a"), (101, "b")])
        self.assertEqual(sorted(p[0] for p in packets), [0] * 40 + [1] * 30)
        self.assertEqual(readable(self, path), 70)

    def test_an_existing_file_is_refused_before_the_login(self):
        path = os.path.join(self.dir, "taken.pcap")
        with open(path, "wb") as f:
            f.write(b"yesterday's capture")
        with Sim("--packets", 20) as sim:
            out, err, code = Run("-w", path, sim.target, PASSWORD, "iface=lan").finish()
            self.assertEqual(sim.requests(), [])
            self.assertEqual((out, err, code), (
                BANNER + "error - %s exists already: capsiphon never writes over a file (--force "
                "or another name gets past it)\n" % path, "", 1))
            self.assertEqual(read(path), b"yesterday's capture")
            out, err, code = Run("--force", "-w", path, "--no-resume", sim.target, PASSWORD,
                                 "iface=lan").finish()
            self.assertEqual(code, 0, out)
            self.assertEqual(read(path), sim.sent_body())

    def test_what_cannot_be_done_is_refused_before_the_login(self):
        path = os.path.join(self.dir, "x.pcapng")
        secret = os.path.join(self.dir, "password")
        with open(secret, "w") as f:
            f.write(PASSWORD)
        os.chmod(secret, 0o600)
        keys = "-b filesize:KB, -b duration:SECONDS, -b files:N"
        cases = [
            (["-w", path, "-b", "packets:10"],
             "-b packets: is a dumpcap option that capsiphon does not take (it takes %s)" % keys),
            (["-w", path, "-a", "filesize:10"], "-a filesize: is a dumpcap option that capsiphon "
             "does not take (it takes -a duration:SECONDS, -a files:N)"),
            (["-w", path, "-b", "duration:1h"],
             '-b duration: wants seconds: a whole number from 1 to 999999999, not "1h"'),
            (["-w", path, "-b", "files:3"],
             "-b files: needs -b filesize: or -b duration: to switch files"),
            (["-b", "filesize:10"], "-b needs -w FILE"),
            (["-a", "duration:10"], "-a needs -w FILE or -w -"),
            (["--force"], "--force needs -w FILE"),
            (["-w", os.path.join(self.dir, "no-such-folder", "x.pcap")],
             "cannot create %s: No such file or directory"
             % os.path.join(self.dir, "no-such-folder", "x.pcap")),
        ]
        with Sim("--packets", 20) as sim:
            for args, line in cases:
                with self.subTest(args):
                    out, err, code = Run(*args, sim.target, PASSWORD, "iface=lan").finish()
                    self.assertEqual((out, err, code), (BANNER + "error - " + line + "\n", "", 1))
            # With -w - the console's lines are on standard error.
            out, err, code = Run("-w", "-", "-b", "filesize:1", sim.target, PASSWORD,
                                 "iface=lan").finish()
            self.assertEqual((out, err, code), (
                "", BANNER + "error - -b switches files: it needs -w FILE, not -w -\n", 1))
            out, err, code = Run("--password-file", secret, sim.target, PASSWORD,
                                 "iface=lan").finish()
            self.assertEqual(out, BANNER + "error - --password-file needs - as the password "
                             "argument\n")
            self.assertEqual(sim.requests(), [])
        self.assertEqual(os.listdir(self.dir), ["password"])

    def test_a_run_that_captured_nothing_leaves_no_file(self):
        with Sim("--packets", 20) as sim:
            out, _, code = Run("-w", os.path.join(self.dir, "r.pcapng"), "-b", "duration:60",
                               sim.target, "wrong", "iface=lan").finish()
        self.assertEqual(code, 1)
        self.assertIn("invalid sid - check password!", out)
        self.assertEqual(os.listdir(self.dir), [])


@unittest.skipUnless(shutil.which("tshark") and shutil.which("capinfos"), "tshark is not installed")
class Ring(E2ETest):  # slow
    def test_three_files_of_100_kB_keep_the_last_packets_of_a_megabyte(self):
        path = os.path.join(self.dir, "ring.pcap")
        args = ("-w", path, "--no-resume", "-b", "filesize:100", "-b", "files:3")
        with Sim("--packets", 7700) as sim:  # 24 + 7700 * 136 bytes: 1.05 MB
            out, err, code = Run(*args, sim.target, PASSWORD, "iface=lan").finish()
            sent = sim.sent_body()
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(len(begun(out)), 11)
        files = ring(self.dir, "ring", ".pcap")
        self.assertEqual(files, begun(out)[-3:])
        kept = []
        for i, name in enumerate(files):
            data = read(name)
            self.assertEqual(data[:24], sent[:24], "each file starts with the stream's header")
            kept += records(data)  # whole records only
            if i < 2:
                self.assertGreaterEqual(len(data), 100000)
                self.assertLess(len(data), 100000 + RECORD)
            self.assertEqual(readable(self, name), len(records(data)))
        self.assertEqual(kept, records(sent)[-len(kept):], "the stream's last packets, in order")
        self.assertRegex(out, r"\n7700 packets written into 11 files \(\d+ bytes\); the last: %s\n"
                         % re.escape(files[-1]))

        # A second run counts the first run's files: still three, the numbers going on.
        with Sim("--packets", 100) as sim:
            out, err, code = Run(*args, sim.target, PASSWORD, "iface=lan").finish()
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(ring(self.dir, "ring", ".pcap"), files[1:] + begun(out))
        self.assertRegex(begun(out)[0], r"ring_00012_\d{14}\.pcap$")

    def test_a_resumed_capture_across_files_keeps_its_gap_and_its_new_interface(self):
        path = os.path.join(self.dir, "r.pcapng")
        with Sim("--packets", 300, "--drop-capture", DROP, "--link-after-drop", 101) as sim:
            out, err, code = Run("-w", path, "-b", "filesize:3", sim.target, PASSWORD,
                                 "iface=lan", env=resume_env()).finish()
            second = records(sim.sent_body())
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn("capture interrupted: error receiving: Connection reset by peer", out)
        files = ring(self.dir, "r", ".pcapng")
        self.assertEqual(files, begun(out))
        self.assertGreater(len(files), 4)
        packets, counts = [], []
        for name in files:
            interfaces, got = pcapng_file(read(name))
            # Every file holds the interfaces defined so far; the restarted stream's new
            # header is a second one.
            self.assertIn(interfaces, ([(1, "lan")], [(1, "lan"), (101, "lan")]), name)
            counts.append(len(interfaces))
            packets.append(got)
        self.assertEqual(counts, sorted(counts))
        # tshark reads the first file, the first with the new interface, and the last.
        for i in {0, counts.index(2), len(files) - 1}:
            self.assertEqual(readable(self, files[i]), len(packets[i]))
        packets = [p for got in packets for p in got]
        self.assertEqual((counts[0], counts[-1]), (1, 2))
        self.assertEqual(len(packets), BEFORE_DROP + 300)
        self.assertEqual([p[0] for p in packets], [0] * BEFORE_DROP + [1] * 300)
        self.assertEqual([p[1] for p in packets[BEFORE_DROP:]], [r[16:] for r in second])
        comments = [(i, p[2]) for i, p in enumerate(packets) if p[2]]
        self.assertEqual(len(comments), 1)
        self.assertEqual(comments[0][0], BEFORE_DROP)
        self.assertRegex(comments[0][1], r"^capture resumed after a gap of \d+ s$")


@unittest.skipUnless(shutil.which("tshark") and shutil.which("capinfos"), "tshark is not installed")
class LiveRing(E2ETest):  # slow
    def test_files_switch_by_time_and_the_run_stops_by_time(self):
        path = os.path.join(self.dir, "live.pcapng")
        with Sim("--live", "--rate", 100, "--packets", 100000) as sim:
            began = time.monotonic()
            out, err, code = Run("-w", path, "-b", "duration:1", "-a", "duration:3", sim.target,
                                 PASSWORD, "iface=lan").finish()
            took = time.monotonic() - began
            log = sim.requests()
        self.assertEqual((code, err), (0, ""), out)
        self.assertGreaterEqual(took, 3)
        self.assertIn("\n-a duration:3 reached - capture stopped\n", out)
        self.assertTrue(out.endswith("cleanup...done\n"))
        self.assertEqual(log[-1], logout_request())
        files = ring(self.dir, "live", ".pcapng")
        self.assertEqual(files, begun(out))
        # About a file a second for three seconds (the last may have begun just before the stop).
        self.assertIn(len(files), (2, 3, 4))
        stamps = []
        for name in files:
            _, got = pcapng_file(read(name))
            self.assertEqual(readable(self, name), len(got))
            stamps += [int(decimal.Decimal(t) * 10 ** 9) for t in subprocess.run(
                ["tshark", "-r", name, "-T", "fields", "-e", "frame.time_epoch"],
                capture_output=True, text=True, timeout=60).stdout.split()]
        # Across the files, every packet once and in order, 10 ms apart.
        steps = {b - a for a, b in zip(stamps, stamps[1:])}
        self.assertEqual(steps, {10 ** 7}, "nanoseconds between packets")

    def test_the_run_stops_once_its_files_are_complete(self):
        path = os.path.join(self.dir, "two.pcap")
        with Sim("--live", "--rate", 50, "--packets", 100000) as sim:
            out, err, code = Run("-w", path, "--no-resume", "-b", "duration:1", "-a", "files:2",
                                 sim.target, PASSWORD, "iface=lan").finish()
            log = sim.requests()
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn("\n-a files:2 reached - capture stopped\n", out)
        self.assertEqual(log[-1], logout_request())
        files = ring(self.dir, "two", ".pcap")
        self.assertEqual(len(files), 2)
        for name in files:
            self.assertGreater(readable(self, name), 10)

    def test_several_live_captures_switch_files_together(self):
        path = os.path.join(self.dir, "both.pcapng")
        with Sim("--live", "--iface", "a:rate=40,packets=100000",
                 "--iface", "b:rate=20,packets=100000,link=101") as sim:
            out, err, code = Run("-w", path, "-b", "duration:1", "-a", "files:2", sim.target,
                                 PASSWORD, "iface=a", "iface=b").finish()
        self.assertEqual((code, err), (0, ""), out)
        files = ring(self.dir, "both", ".pcapng")
        self.assertEqual(len(files), 2)
        for name in files:
            interfaces, packets = pcapng_file(read(name))
            self.assertEqual(interfaces, [(1, "a"), (101, "b")])
            self.assertEqual({p[0] for p in packets}, {0, 1}, name)
            self.assertEqual(readable(self, name), len(packets))

    def test_a_silent_router_is_stopped_by_time(self):
        path = os.path.join(self.dir, "silent.pcap")
        with Sim("--packets", 1000, "--stall-capture", 3000) as sim:
            out, err, code = Run("-w", path, "--no-resume", "-a", "duration:2", sim.target,
                                 PASSWORD, "iface=lan").finish()
            sent = sim.sent_body()
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn("\n-a duration:2 reached - capture stopped\n", out)
        whole = records(sent[:24 + BEFORE_DROP * RECORD])
        self.assertEqual(read(path), sent[:24] + b"".join(whole))
        self.assertIn("; %d bytes of a packet cut at the end left out\n" % (3000 - 24 - BEFORE_DROP * RECORD), out)


@unittest.skipUnless(shutil.which("tshark"), "tshark is not installed")
class StandardOutput(E2ETest):
    def test_tshark_reads_the_capture_from_standard_output(self):
        with Sim("--packets", 300) as sim:
            run = subprocess.Popen([harness.CAPSIPHON, "-w", "-", sim.target, PASSWORD, "iface=lan"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL)
            tshark = subprocess.run(["tshark", "-r", "-", "-T", "fields", "-e", "frame.len"],
                                    stdin=run.stdout, capture_output=True, text=True, timeout=60)
            run.stdout.close()
            console = run.stderr.read().decode("latin-1")
            run.stderr.close()
            self.assertEqual(run.wait(30), 0, console)
        self.assertEqual(tshark.returncode, 0, tshark.stderr)
        self.assertEqual(tshark.stdout.split(), ["120"] * 300)
        self.assertRegex(console, r"^" + re.escape(login_transcript(sim.target))
                         + r"\d+ bytes written to standard output\ncleanup\.\.\.done\n$")

    def test_a_reader_that_leaves_ends_the_run(self):
        with Sim("--packets", 10 ** 9, "--size", 1000) as sim:
            run = subprocess.Popen([harness.CAPSIPHON, "-w", "-", "--no-resume", sim.target,
                                    PASSWORD, "iface=lan"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            got = b""
            while len(got) < 1 << 20:
                got += run.stdout.read1(65536)
            run.stdout.close()
            code = run.wait(30)
            console = run.stderr.read().decode("latin-1")
            run.stderr.close()
            log = sim.requests()
        self.assertEqual(code, 0, console)
        self.assertIn("\nthe reader closed standard output - capture stopped\n", console)
        self.assertEqual(got[:24], sim.sent_body()[:24])
        self.assertEqual(log[-1], logout_request())

    def test_a_terminal_is_refused(self):
        master, slave = pty.openpty()
        try:
            run = subprocess.Popen([harness.CAPSIPHON, "-w", "-", "127.0.0.1:9", PASSWORD,
                                    "iface=lan"], stdout=slave, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL)
            os.close(slave)
            screen = harness.read_terminal(master)
            self.assertEqual(run.wait(30), 1)
            run.stderr.close()
        finally:
            os.close(master)
        self.assertEqual(screen.decode().replace("\r\n", "\n"), BANNER + "error - standard output "
                         "is a terminal: -w - writes the capture into a pipe (| wireshark -k -i -)"
                         " or a file\n")


@unittest.skipUnless(shutil.which("capinfos"), "capinfos is not installed")
class FullDisk(E2ETest):  # slow
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("mounting a small file system needs root")
        self.disk = os.path.join(self.dir, "disk")
        os.mkdir(self.disk)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "capsiphon-test",
                               self.disk], capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + done.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.disk], capture_output=True)

    def test_a_full_disk_ends_the_run_and_leaves_every_file_valid(self):
        path = os.path.join(self.disk, "ring.pcapng")
        with Sim("--packets", 20000) as sim:  # 2.7 MB for a disk of 1 MiB
            out, err, code = Run("-w", path, "-b", "filesize:300", sim.target, PASSWORD,
                                 "iface=lan").finish()
            log = sim.requests()
        self.assertEqual((code, err), (1, ""), out)
        files = ring(self.disk, "ring", ".pcapng")
        self.assertEqual(files, begun(out))
        self.assertEqual(len(files), 4)
        self.assertRegex(out, r"\nerror - cannot write %s: No space left on device\n"
                         % re.escape(files[-1]))
        self.assertTrue(out.endswith("cleanup...done\n"), out[-300:])
        self.assertEqual(log[-1], logout_request())
        for name in files:
            _, packets = pcapng_file(read(name))  # whole blocks, also in the last one
            self.assertEqual(readable(self, name), len(packets))


class PasswordFile(E2ETest):
    def password_file(self, mode, text=PASSWORD + "\nthe rest is not read\n"):
        path = os.path.join(self.dir, "password")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def test_the_first_line_of_a_file_only_its_owner_reads(self):
        secret = self.password_file(0o600)
        env = dict(os.environ, CAPSIPHON_PASSWORD="not this one")
        with Sim("--packets", 10) as sim:
            out, err, code = Run("--password-file", secret, "-w", os.path.join(self.dir, "x.pcap"),
                                 sim.target, "-", "iface=lan", env=env).finish()
            log = sim.requests()
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(log, expected_requests())
        self.assertNoSecrets(out)

    def test_a_file_others_may_read_is_refused(self):
        secret = self.password_file(0o644)
        with Sim("--packets", 10) as sim:
            out, err, code = Run("--password-file", secret, sim.target, "-", "iface=lan").finish()
            self.assertEqual(sim.requests(), [])
        self.assertEqual((out, err, code), (
            BANNER + "error - the password file %s can be read by others than its owner (mode "
            "0644): chmod 600 %s\n" % (secret, secret), "", 1))


def unit_settings():
    """The unit file's [Service] settings: {key: [values]}."""
    settings = {}
    with open(UNIT) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


class SystemdService(E2ETest):
    def test_the_unit_passes_systemd_analyze_verify(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed (Debian: systemd)")
        # A root of its own, with the system's units, the unit and the program where the
        # package puts them: verify checks that the program is there.
        root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(root, "usr", "bin"))
        shutil.copytree("/usr/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"),
                        symlinks=True)
        shutil.copy(harness.CAPSIPHON, os.path.join(root, "usr", "bin", "capsiphon"))

        def verify(unit_text):
            with open(os.path.join(root, "usr/lib/systemd/system/capsiphon@.service"), "w") as f:
                f.write(unit_text)
            return subprocess.run(["systemd-analyze", "verify", "--man=no", "--root=" + root,
                                   "capsiphon@lan.service"], capture_output=True, text=True,
                                  timeout=120)

        with open(UNIT) as f:
            unit = f.read()
        done = verify(unit)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
        # The check sees a fault: a setting that does not exist.
        broken = verify(unit.replace("[Service]\n", "[Service]\nRestartEvery=5\n"))
        self.assertIn("Unknown key 'RestartEvery'", broken.stdout + broken.stderr)

        settings = unit_settings()
        for key, value in [("DynamicUser", "yes"), ("SuccessExitStatus", "143"),
                           ("Restart", "on-failure"), ("ProtectSystem", "strict"),
                           ("NoNewPrivileges", "yes"), ("EnvironmentFile", "/etc/capsiphon/%i.conf"),
                           ("LoadCredential", "password:/etc/capsiphon/%i.password"),
                           ("StateDirectory", "capsiphon/%i")]:
            self.assertEqual(settings.get(key), [value], key)
        self.assertGreaterEqual(int(settings["RestartSec"][0]), 130,
                                "longer than the router's login block")

    def unit_command(self, credentials, target):
        """The command line that the unit builds from the example file, as systemd builds
        it: %d is the credentials folder, $CAPSIPHON_ARGS split at white space. The example's
        router is the simulator."""
        (exec_start,) = unit_settings()["ExecStart"]
        variables = {}
        with open(EXAMPLE) as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    key, value = line.split("=", 1)
                    variables[key] = value
        self.assertEqual(list(variables), ["CAPSIPHON_ARGS"])
        argv = []
        for word in exec_start.replace("%d", credentials).split():
            argv += variables[word[1:]].split() if word.startswith("$") else [word]
        self.assertEqual(argv[0], "/usr/bin/capsiphon")
        self.assertIn("fritz.box", argv)
        return [harness.CAPSIPHON] + [target if a == "fritz.box" else a for a in argv[1:]]

    def test_the_example_runs_as_the_unit_runs_it_and_stops_on_sigterm(self):
        credentials = os.path.join(self.dir, "credentials")
        state = os.path.join(self.dir, "state")
        os.mkdir(credentials)
        os.mkdir(state)
        with open(os.path.join(credentials, "password"), "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(os.path.join(credentials, "password"), 0o400)  # as systemd hands it over
        with Sim("--live", "--rate", 100, "--packets", 100000) as sim:
            argv = self.unit_command(credentials, sim.target)
            run = subprocess.Popen(argv, cwd=state, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            # The first file begins, then systemctl stop's SIGTERM.
            deadline = time.monotonic() + 30
            while not ring(state, "lan", ".pcapng") and time.monotonic() < deadline:
                time.sleep(0.02)
            files = ring(state, "lan", ".pcapng")
            while files and os.path.getsize(files[0]) < 2000 and time.monotonic() < deadline:
                time.sleep(0.02)
            run.send_signal(signal.SIGTERM)
            out, err = run.communicate(timeout=30)
            log = sim.requests()
        self.assertEqual(run.returncode, 128 + signal.SIGTERM, "SuccessExitStatus=143")
        self.assertEqual(err, b"")
        self.assertEqual(log[-1], logout_request())
        self.assertEqual(len(files), 1)
        self.assertRegex(out.decode(), r"\nwriting lan_00001_\d{14}\.pcapng\n")
        _, packets = pcapng_file(read(files[0]))
        self.assertGreater(len(packets), 10)


if __name__ == "__main__":
    unittest.main()
