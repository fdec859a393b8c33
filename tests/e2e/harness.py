"""Runs the real capsiphon against the router simulator on loopback, with real readers.

The binaries come from the environment (CAPSIPHON_BIN, ROUTER_SIM_BIN), which CTest
sets. Every simulator gets its own loopback address or a free port, so test files can
run side by side.
"""

import atexit
import collections
import fcntl
import hashlib
import os
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

CAPSIPHON = os.environ.get("CAPSIPHON_BIN", "capsiphon")
ROUTER_SIM = os.environ.get("ROUTER_SIM_BIN", "router-sim")

PASSWORD = "gehe1m"
CHALLENGE = "1234567z"
SID = "a1b2c3d4e5f60718"

CHALLENGE_REQUEST = "GET /login_sid.lua?version=2 HTTP/1.0\r\n\r\n"
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BANNER = "capsiphon 1.0 - fritzbox realtime capturing with wireshark\n\n"
PROGRESS = re.compile(r"^bytes received (\d+)  start=(-?\d+)  total=(\d+)$")
LEFT_OUT = re.compile(r"^\((\d+) progress lines left out: the console did not take them\)$")


F_GETPIPE_SZ = getattr(fcntl, "F_GETPIPE_SZ", 1032)  # Linux; Python names it from 3.10 on


def grown_fifo_size():
    """The size that the programs give their FIFO: 1 MiB, unless the system's limit is
    lower for a user without the privilege to pass it."""
    with open("/proc/sys/fs/pipe-max-size") as f:
        limit = int(f.read())
    return 1 << 20 if os.geteuid() == 0 or limit >= 1 << 20 else None


def project_version():
    """The version that CMakeLists.txt sets, which both programs must show."""
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"^project\(capsiphon VERSION ([0-9.]+)", f.read(), re.M).group(1)


def response_digest(challenge, password):
    return hashlib.md5((challenge + "-" + password).encode("utf-16-le")).hexdigest()


def unescape_log_line(line):
    """Turns one line of the simulator's request log (or of Wine's relay trace, which
    escapes the same way) back into the bytes it stands for."""
    out = bytearray()
    i = 0
    while i < len(line):
        ch = line[i]
        if ch != "\\":
            out += ch.encode("latin-1")
            i += 1
            continue
        code = line[i + 1]
        if code == "x":
            out.append(int(line[i + 2 : i + 4], 16))
            i += 4
            continue
        out += {"r": b"\r", "n": b"\n", "t": b"\t", "\\": b"\\", '"': b'"'}[code]
        i += 2
    return bytes(out)


def logout_request(sid=SID):
    return ("GET /login_sid.lua?logout=1&sid=%s HTTP/1.0\r\n\r\n" % sid).encode()


def expected_requests(password=PASSWORD, challenge=CHALLENGE, sid=SID, customdata="iface=lan"):
    """The requests of a login, capture start and logout, byte for byte."""
    return [
        CHALLENGE_REQUEST.encode(),
        ("GET /login_sid.lua?username=&response=%s-%s HTTP/1.0\r\n\r\n"
         % (challenge, response_digest(challenge, password))).encode(),
        ("GET /cgi-bin/capture_notimeout?%s&capture=Start&sid=%s HTTP/1.0\r\n\r\n"
         % (customdata, sid)).encode(),
        logout_request(sid),
    ]


def login_head(target, challenge=CHALLENGE):
    """The console text of a login up to the line that shows the masked session id."""
    return (
        BANNER
        + "1. init winsock...\n"
        + "2. get challenge: " + CHALLENGE_REQUEST
        + "connecting %s...\n" % target
        + "challenge=%s\n\n" % challenge
        + "3. get sid: GET /login_sid.lua?username=&response=%s-%s HTTP/1.0\r\n\r\n"
        % (challenge, "*" * 32)
        + "connecting %s...\n" % target
        + "sid=%s\n" % ("*" * 16)
    )


def login_transcript(target, customdata="iface=lan", challenge=CHALLENGE):
    """The console text of a successful login up to the end of the capture request."""
    return (
        login_head(target, challenge)
        + "4. start capture: GET /cgi-bin/capture_notimeout?%s&capture=Start&sid=%s HTTP/1.0\r\n\r\n"
        % (customdata, "*" * 16)
        + "connecting %s...\n\n" % target
    )


def wrong_password_transcript(target, challenge=CHALLENGE):
    return login_head(target, challenge) + "invalid sid - check password!\ncleanup...done\n"


Progress = collections.namedtuple("Progress", "header body lines")


def check_progress(console, body_length=None, largest_chunk=512):
    """Checks the progress lines of a console transcript for what holds whatever the console
    took, and raises AssertionError where it does not. Returns the header's length, the
    body bytes that the last line counts and the lines shown, as (received, start, total).

    The console may leave lines out when standard output does not keep up; the line
    "(N progress lines left out: ...)" then stands before the next line shown. What must
    hold: every line is whole, with a chunk of 1 to `largest_chunk` bytes; two lines shown
    one after the other differ by exactly the later chunk, and by at least N bytes more
    where N were left out between them (so totals only grow); `start` is right on every
    line shown. With `body_length` (the body the router sent), the last line's total is
    the whole reply: the header and that body. Without it (an interrupted run), the line
    of the chunk in which the header ends must be shown, since it tells the header's
    length."""
    lines = console.replace("\r\n", "\n").split("\n")
    shown = []  # (received, start, total)
    before = 0
    left_out = 0
    for i, line in enumerate(lines):
        gap = LEFT_OUT.match(line)
        if gap:
            left_out = int(gap.group(1))
            if left_out < 1:
                raise AssertionError("a left-out note for no line: %r" % line)
            if i + 1 == len(lines) or not PROGRESS.match(lines[i + 1]):
                raise AssertionError("a left-out note that no progress line follows: %r"
                                     % lines[i:i + 2])
            continue
        if not line.startswith("bytes received") and "progress lines left out" not in line:
            continue
        match = PROGRESS.match(line)
        if not match:
            raise AssertionError("a broken progress line: %r" % line)
        received, start, total = (int(v) for v in match.groups())
        if not 1 <= received <= largest_chunk:
            raise AssertionError("chunk size out of range: %r" % line)
        if left_out == 0 and total != before + received:
            raise AssertionError("total=%d after total=%d and a chunk of %d, no line left out "
                                 "between them" % (total, before, received))
        if total < before + received + left_out:
            raise AssertionError("total=%d after total=%d, a chunk of %d and %d chunks left out"
                                 % (total, before, received, left_out))
        shown.append((received, start, total))
        before = total
        left_out = 0
    if not shown:
        raise AssertionError("no progress line in %r" % console[-300:])

    if body_length is not None:
        header_length = shown[-1][2] - body_length
        if header_length <= 0:
            raise AssertionError("the last total %d is not a header and a body of %d bytes"
                                 % (shown[-1][2], body_length))
    else:
        # The chunk where the header ends is the first with a start other than -1, and its
        # start is at least 1: the terminator's last byte is in it.
        ending = next((line for line in shown if line[1] != -1), None)
        if ending is None or ending[1] < 1:
            raise AssertionError("the line of the chunk where the header ends is not shown")
        header_length = ending[2] - ending[0] + ending[1]
    for received, start, total in shown:
        chunk_begins = total - received
        if total < header_length:
            expected = -1
        elif chunk_begins < header_length:
            expected = header_length - chunk_begins
        else:
            expected = 0
        if start != expected:
            raise AssertionError("start=%d where the header of %d bytes gives %d: bytes received "
                                 "%d total=%d" % (start, header_length, expected, received, total))
    return Progress(header_length, shown[-1][2] - header_length, shown)


# Wireshark's global extcap folder belongs to the machine: the package test puts capsiphon
# there for a moment, and the tests that let tshark find the extcap in a personal folder
# would then find two. This lock keeps them apart, within one run of the suite and across
# runs side by side on one machine.
GLOBAL_EXTCAP_LOCK = "/tmp/capsiphon-tests-global-extcap.lock"


def hold_global_extcap_folder(test, exclusive=False):
    """Holds the machine's extcap folder until `test` ends: shared to count on finding no
    capsiphon there, exclusive to put capsiphon there."""
    held = open(GLOBAL_EXTCAP_LOCK, "a")
    test.addCleanup(held.close)
    fcntl.flock(held, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)


_scratch_root = None


def _scratch():
    """A directory for this test process's files, removed when the process ends."""
    global _scratch_root
    if _scratch_root is None:
        _scratch_root = tempfile.mkdtemp(prefix="capsiphon-tests-")
        atexit.register(shutil.rmtree, _scratch_root, True)
    return _scratch_root


class Sim:
    """The router simulator as a context manager: started, ready, and stopped again."""

    def __init__(self, *args, address="127.0.0.1", port=0, workdir=None):
        self.address = address
        self.workdir = workdir or tempfile.mkdtemp(prefix="sim-", dir=_scratch())
        self.log = os.path.join(self.workdir, "requests.log")
        self.body = os.path.join(self.workdir, "body.bin")
        self.args = [ROUTER_SIM, "--listen", address, "--port", str(port), "--log", self.log,
                     "--dump-body", self.body, *(a if isinstance(a, bytes) else str(a) for a in args)]
        self.proc = None
        self.port = None

    def __enter__(self):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline() if ready else ""
        # With --tls, the certificate's fingerprint comes first, written with the ready line.
        self.fingerprint = None
        if line.startswith("certificate sha256 "):
            self.fingerprint = line.split()[2]
            line = self.proc.stdout.readline()
        match = re.match(r"listening on (.*):(\d+)$", line.strip())
        if not match:
            self.proc.kill()
            raise RuntimeError("router-sim did not start: %r %s" % (line, self.proc.stderr.read()))
        self.port = int(match.group(2))
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    @property
    def target(self):
        """The router address as capsiphon takes it: ip:port, or the plain ip for port 80."""
        return self.address if self.port == 80 else "%s:%d" % (self.address, self.port)

    def requests(self):
        with open(self.log, encoding="latin-1") as f:
            return [unescape_log_line(line.rstrip("\n")) for line in f]

    def sent_body(self):
        """The body of the last capture reply sent; empty when none was sent."""
        try:
            with open(self.body, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def fetch_body(self):
        """Fetches a capture body directly, as a check on what capsiphon relayed."""
        family = socket.AF_INET6 if ":" in self.address else socket.AF_INET
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.connect((self.address, self.port))
            s.sendall(("GET /cgi-bin/capture_notimeout?sid=%s HTTP/1.0\r\n\r\n" % SID).encode())
            reply = bytearray()
            for chunk in iter(lambda: s.recv(65536), b""):
                reply += chunk
        return bytes(reply).split(b"\r\n\r\n", 1)[1]


class Reader(threading.Thread):
    """Reads a FIFO once it exists, as Wireshark would, and keeps what arrived.

    `limit` closes the FIFO after that many bytes, like a reader that quits early.
    `capacity` is the FIFO's size once data came (the writer sets it before it writes)."""

    def __init__(self, path, limit=None, timeout=30):
        super().__init__(daemon=True)
        self.path, self.limit, self.timeout = path, limit, timeout
        self.data = bytearray()
        self.opened = threading.Event()
        self.mode = None
        self.capacity = None
        self.start()

    def run(self):
        deadline = time.monotonic() + self.timeout
        while not os.path.exists(self.path):
            if time.monotonic() > deadline:
                return
            time.sleep(0.005)
        self.mode = stat.S_IMODE(os.lstat(self.path).st_mode)
        fd = os.open(self.path, os.O_RDONLY)
        self.opened.set()
        try:
            while self.limit is None or len(self.data) < self.limit:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                if self.capacity is None:
                    self.capacity = fcntl.fcntl(fd, F_GETPIPE_SZ)
                self.data += chunk
        finally:
            os.close(fd)

    def result(self, timeout=60):
        self.join(timeout)
        return bytes(self.data)

    def wait_for_size(self, size, timeout=60):
        """Waits until `size` bytes have arrived (or the FIFO closed, or `timeout` passed);
        returns what arrived. For a writer that has not closed its end yet."""
        deadline = time.monotonic() + timeout
        while len(self.data) < size and self.is_alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        return bytes(self.data)


class Run:
    """One capsiphon process whose console output is collected as it comes."""

    def __init__(self, *args, env=None, stdin=None, prefix=()):
        """`prefix` goes before the program, such as ["ip", "netns", "exec", NAME]."""
        self.proc = subprocess.Popen([*prefix, CAPSIPHON, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env,
                                     stdin=subprocess.DEVNULL if stdin is None else subprocess.PIPE)
        if stdin is not None:
            self.proc.stdin.write(stdin)
            self.proc.stdin.close()
        self._out = bytearray()
        self._err = b""
        self._pump = threading.Thread(target=self._read, daemon=True)
        self._pump.start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stdout.read1(4096), b""):
            self._out += chunk

    def wait_for_output(self, text, timeout=20):
        """Waits until the console has shown `text`: a string, or a compiled pattern."""
        pattern = text if isinstance(text, re.Pattern) else re.compile(re.escape(text))
        deadline = time.monotonic() + timeout
        while not pattern.search(self._out.decode("latin-1")):
            if time.monotonic() > deadline or self.proc.poll() is not None and not pattern.search(
                    self._out.decode("latin-1")):
                raise AssertionError("no %r in output %r" % (pattern.pattern, bytes(self._out)))
            time.sleep(0.01)

    def interrupt(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def wait_until_holding(self, path, timeout=20):
        """Waits until the process has `path` open (Linux: /proc/PID/fd)."""
        deadline = time.monotonic() + timeout
        fds = "/proc/%d/fd" % self.proc.pid
        while time.monotonic() < deadline:
            for fd in os.listdir(fds) if os.path.isdir(fds) else []:
                try:
                    if os.readlink(os.path.join(fds, fd)) == os.path.realpath(path):
                        return
                except OSError:  # closed meanwhile
                    pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.005)
        raise AssertionError("the run does not hold %s open" % path)

    def wait_until_delivered(self, sig, timeout=20):
        """Waits until signal `sig`, once sent, is no longer pending: the process has taken
        it (Linux: /proc/PID/status). True when it was taken, False when the process ended."""
        bit = 1 << (sig - 1)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/status" % self.proc.pid) as f:
                    fields = dict(line.split(":", 1) for line in f if ":" in line)
            except FileNotFoundError:
                return False
            if fields.get("State", "").split()[:1] == ["Z"]:
                return False
            if not (int(fields["SigPnd"], 16) | int(fields["ShdPnd"], 16)) & bit:
                return True
            time.sleep(0.001)
        raise AssertionError("signal %d still pending after %d s" % (sig, timeout))

    def finish(self, timeout=60):
        """Waits for the end; returns (stdout text, stderr text, exit code)."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        self._pump.join(5)
        self._err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return bytes(self._out).decode("latin-1"), self._err.decode("latin-1"), self.proc.returncode


def read_terminal(fd, screen=b""):
    """Reads a pseudo-terminal's master side until the program on it has closed it."""
    screen = bytearray(screen)
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: the other side is closed
            break
        if not chunk:
            break
        screen += chunk
    return bytes(screen)


def run_to_end(*args, env=None, timeout=60):
    """Runs capsiphon without a reader; returns (stdout, stderr, exit code)."""
    return Run(*args, env=env).finish(timeout)


def pipe_env(path):
    env = dict(os.environ)
    env["CAPSIPHON_PIPE"] = path
    return env


class E2ETest(unittest.TestCase):
    """Gives each test a private directory and checks that no secret reaches the console."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="capsiphon-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.fifo = os.path.join(self.dir, "wireshark")

    def assertNoSecrets(self, console, password=PASSWORD, challenge=CHALLENGE, sid=SID):
        for secret in (password, response_digest(challenge, password), sid):
            self.assertNotIn(secret, console)
