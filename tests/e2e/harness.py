"""Runs the real capsiphon against the router simulator on loopback, with real readers.

The binaries come from the environment (CAPSIPHON_BIN, ROUTER_SIM_BIN), which CTest
sets. Every simulator gets its own loopback address or a free port, so test files can
run side by side.
"""

import hashlib
import os
import re
import select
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


class Sim:
    """The router simulator as a context manager: started, ready, and stopped again."""

    def __init__(self, *args, address="127.0.0.1", port=0, workdir=None):
        self.address = address
        self.workdir = workdir or tempfile.mkdtemp(prefix="sim-")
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

    `limit` closes the FIFO after that many bytes, like a reader that quits early."""

    def __init__(self, path, limit=None, timeout=30):
        super().__init__(daemon=True)
        self.path, self.limit, self.timeout = path, limit, timeout
        self.data = bytearray()
        self.opened = threading.Event()
        self.mode = None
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
                self.data += chunk
        finally:
            os.close(fd)

    def result(self, timeout=60):
        self.join(timeout)
        return bytes(self.data)


class Run:
    """One capsiphon process whose console output is collected as it comes."""

    def __init__(self, *args, env=None, stdin=None):
        self.proc = subprocess.Popen([CAPSIPHON, *args], stdout=subprocess.PIPE,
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
        deadline = time.monotonic() + timeout
        while text.encode() not in self._out:
            if time.monotonic() > deadline or self.proc.poll() is not None and text.encode() not in self._out:
                raise AssertionError("no %r in output %r" % (text, bytes(self._out)))
            time.sleep(0.01)

    def interrupt(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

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
        self.fifo = os.path.join(self.dir, "wireshark")

    def assertNoSecrets(self, console, password=PASSWORD, challenge=CHALLENGE, sid=SID):
        for secret in (password, response_digest(challenge, password), sid):
            self.assertNotIn(secret, console)
