"""capsiphon-extcap against the router simulator, run by tshark and on its own."""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

import harness
from harness import (CHALLENGE, CHALLENGE_REQUEST, PASSWORD, SID, E2ETest, Reader, Sim,
                     grown_fifo_size, hold_global_extcap_folder, response_digest)

EXTCAP = os.environ.get("CAPSIPHON_EXTCAP_BIN") or os.path.join(
    os.path.dirname(os.path.abspath(harness.CAPSIPHON)), "capsiphon-extcap")

IFACE_VALUES = ["1-lan", "1-eth0", "1-eth1", "1-eth2", "1-eth3", "1-ath0", "1-ath1", "2-1", "4-144"]
CALLS = ["--address", "--user", "--password", "--iface", "--snaplen", "--query", "--pin",
         "--no-resume"]
# The argument types that Wireshark 4.0 knows; it drops an argument of any other type.
TYPES_4_0 = {"integer", "unsigned", "long", "double", "boolean", "boolflag", "selector", "radio",
             "string", "password", "fileselect", "multicheck", "timestamp"}
CONFIG_LINE = re.compile(r"^(arg|value) (\{[a-z]+=[^{}]*\})+$")


def requests_of_a_capture(query, user="", password=PASSWORD):
    """The four requests of a whole capture, byte for byte: challenge, login, capture, logout."""
    return [
        CHALLENGE_REQUEST.encode(),
        ("GET /login_sid.lua?username=%s&response=%s-%s HTTP/1.0\r\n\r\n"
         % (user, CHALLENGE, response_digest(CHALLENGE, password))).encode(),
        ("GET /cgi-bin/capture_notimeout?%s&capture=Start&sid=%s HTTP/1.0\r\n\r\n"
         % (query, SID)).encode(),
        ("GET /login_sid.lua?logout=1&sid=%s HTTP/1.0\r\n\r\n" % SID).encode(),
    ]


LOGOUT = requests_of_a_capture("")[3]
LOGOUT_START = b"GET /login_sid.lua?logout=1&"
DEFAULT_QUERY = "ifaceorminor=1-lan&snaplen="


def captured_records(path):
    """The packet records of what tshark captured from the extcap, in pcap form; none when
    it wrote nothing. The extcap resumes by default, and so writes pcapng, which tshark
    keeps."""
    if not os.path.exists(path):
        return []
    converted = path + ".converted"
    subprocess.run(["editcap", "-F", "pcap", path, converted], check=True, capture_output=True,
                   timeout=60)
    with open(converted, "rb") as f:
        return records(f.read())


def records(pcap):
    """The whole packet records (header and data) of a pcap stream, after its global header."""
    order = "<" if pcap[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    out, at = [], 24
    while at + 16 <= len(pcap):
        (length,) = struct.unpack(order + "I", pcap[at + 8:at + 12])
        if at + 16 + length > len(pcap):
            break
        out.append(pcap[at:at + 16 + length])
        at += 16 + length
    return out


def sent_start(sim, size, timeout=10):
    """The first `size` bytes of the body the simulator sent. A stream that the client cut
    reaches the dump file only when the simulator has noticed, so this waits for it."""
    deadline = time.monotonic() + timeout
    while len(sim.sent_body()) < size and time.monotonic() < deadline:
        time.sleep(0.02)
    return sim.sent_body()[:size]


def requests_to_logout(sim, timeout=10):
    """The simulator's requests once a logout is among them (or the time is up): the
    extcap may still be logging out when tshark has finished. Any logout counts, whatever
    its session id or Host header: the caller checks which one it was."""
    deadline = time.monotonic() + timeout
    while (not any(r.startswith(LOGOUT_START) for r in sim.requests())
           and time.monotonic() < deadline):
        time.sleep(0.02)
    return sim.requests()


def closed_port():
    """A loopback port on which nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def no_password_env():
    env = dict(os.environ)
    env.pop("CAPSIPHON_PASSWORD", None)
    return env


def extcap(*args, env=None, timeout=30):
    """Runs the extcap to its end; without `env`, no password comes from the environment."""
    return subprocess.run([EXTCAP, *args], capture_output=True, text=True,
                          env=env or no_password_env(), timeout=timeout)


def capture_args(fifo, *options, resume=False):
    """A capture call; without `resume`, with --no-resume: the router's pcap unchanged."""
    return ["--capture", "--extcap-interface", "capsiphon", "--fifo", fifo, *options,
            *([] if resume else ["--no-resume"])]


def make_fifo(path):
    """The FIFO as Wireshark makes it before it starts the extcap."""
    if not os.path.exists(path):
        os.mkfifo(path, 0o600)
    return path


def run_capture(fifo, *options, reader_limit=None, timeout=30):
    """A capture into `fifo` with a reader standing in for Wireshark: (stdout, stderr,
    exit code, bytes the reader got)."""
    reader = Reader(make_fifo(fifo), limit=reader_limit)
    done = extcap(*capture_args(fifo, *options), timeout=timeout)
    got = reader.result(timeout)
    # Whatever the outcome, the reader must not be left waiting for a writer (tshark 4.0
    # would hang).
    if reader.is_alive():
        raise AssertionError("the extcap never opened the FIFO: %r" % done.stderr)
    return done.stdout, done.stderr, done.returncode, got


def build_help_page():
    """The page that the Help button of a build that is not installed opens: the README made
    into HTML in the build tree, or the source tree's README where the build could not."""
    page = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(EXTCAP))), "doc",
                        "README.html")
    return page if os.path.exists(page) else os.path.join(harness.SOURCE_DIR, "README.md")


class SetUpCalls(E2ETest):
    def test_answers_to_wireshark(self):
        interfaces = ("extcap {version=%s}{help=file://%s}"
                      "{display=capsiphon}\ninterface {value=capsiphon}"
                      "{display=Fritzbox router capture}\n"
                      "control {number=0}{type=button}{role=logger}{display=Log}"
                      "{tooltip=The capture's steps}\n"
                      "control {number=1}{type=button}{role=help}{display=Help}"
                      "{tooltip=capsiphon's README}\n"
                      % (harness.project_version(), build_help_page()))
        reason = ("the router cannot filter its capture: leave the capture filter empty and use a "
                  "display filter\n")
        cases = {
            "interfaces": (["--extcap-interfaces"], interfaces),
            "interfaces, 4.0": (["--extcap-interfaces", "--extcap-version=4.0"], interfaces),
            "interfaces, 4.6 as two words": (["--extcap-version", "4.6", "--extcap-interfaces"],
                                             interfaces),
            "dlts": (["--extcap-dlts", "--extcap-interface", "capsiphon"],
                     "dlt {number=1}{name=EN10MB}{display=Ethernet}\n"),
            "empty filter": (["--extcap-capture-filter", "", "--extcap-interface", "capsiphon"],
                             ""),
            "a filter": (["--extcap-capture-filter", "udp port 53", "--extcap-interface",
                          "capsiphon"], reason),
            "filter with =": (["--extcap-capture-filter=host 10.0.0.1",
                               "--extcap-interface=capsiphon"], reason),
            "clean-up after a kill": (["--extcap-cleanup-postkill"], ""),
        }
        for name, (args, expected) in cases.items():
            with self.subTest(name):
                done = extcap(*args)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, expected, ""))

    def test_config_is_well_formed_and_answers_without_the_network(self):
        # The router address points at a simulator: the call must not go there.
        with Sim() as sim:
            started = time.monotonic()
            done = extcap("--extcap-config", "--extcap-interface", "capsiphon", "--address",
                          sim.target)
            took = time.monotonic() - started
            time.sleep(0.2)
            self.assertEqual(sim.requests(), [])
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertLess(took, 5)
        lines = done.stdout.splitlines()
        self.assertTrue(done.stdout.endswith("\n"))
        fields = []
        for line in lines:
            self.assertRegex(line, CONFIG_LINE)
            fields.append((line.split(" ")[0], dict(re.findall(r"\{([a-z]+)=([^{}]*)\}", line))))
        args = [f for kind, f in fields if kind == "arg"]
        self.assertEqual([a["number"] for a in args], [str(n) for n in range(len(CALLS))])
        self.assertEqual([a["call"] for a in args], CALLS)
        for a in args:
            self.assertIn(a["type"], TYPES_4_0, a)
            self.assertTrue(a["display"] and a["tooltip"], a)
            # Wireshark shows a tooltip as one line, however long: 80 characters are
            # about 500 pixels of its font.
            self.assertLessEqual(len(a["tooltip"]), 80, a)
        by_call = {a["call"]: a for a in args}
        self.assertEqual(by_call["--address"]["default"], "192.168.178.1")
        self.assertEqual(by_call["--password"]["type"], "password")
        self.assertEqual(by_call["--iface"]["type"], "multicheck")
        self.assertEqual(by_call["--snaplen"]["type"], "unsigned")
        values = [f for kind, f in fields if kind == "value"]
        self.assertEqual({v["arg"] for v in values}, {by_call["--iface"]["number"]})
        self.assertEqual([v["value"] for v in values], IFACE_VALUES)
        self.assertTrue(all(v["display"] for v in values))
        self.assertEqual([v["value"] for v in values if v.get("default") == "true"], ["1-lan"])
        # Wireshark 4.0 lets a box be ticked only when its value is enabled.
        self.assertTrue(all(v.get("enabled") == "true" for v in values), values)

    def test_wrong_calls_are_refused_on_standard_error(self):
        cases = {
            "unknown option": (["--extcap-interfaces", "--bogus"], "unknown option --bogus"),
            "mistyped option with a secret": (["--capture", "--pasword=%s" % PASSWORD],
                                              "unknown option --pasword"),
            "stray value with a secret": (["--extcap-interfaces", PASSWORD],
                                          "unexpected argument number 2"),
            "capture without a FIFO": (["--capture", "--extcap-interface", "capsiphon"],
                                       "--capture needs --fifo"),
            "value missing at the end": (["--capture", "--extcap-interface", "capsiphon", "--fifo"],
                                         "--fifo needs a value"),
            "dlts without an interface": (["--extcap-dlts"],
                                          "--extcap-dlts needs --extcap-interface"),
            "config for another interface": (["--extcap-config", "--extcap-interface", "eth0"],
                                             "unknown interface eth0"),
            "two calls": (["--extcap-config", "--extcap-dlts", "--extcap-interface", "capsiphon"],
                          "cannot be combined"),
            "a flag with a value": (["--extcap-interfaces=yes"], "takes no value"),
            "no call": ([], "no call given"),
        }
        for name, (args, expected) in cases.items():
            with self.subTest(name):
                done = extcap(*args)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(done.stdout, "")
                self.assertIn(expected, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertNotIn(PASSWORD, done.stderr)


class Capture(E2ETest):  # slow
    """The capture call on its own, with a FIFO reader standing in for Wireshark."""

    def test_whole_capture_is_quiet_byte_exact_and_logs_out(self):
        with Sim("--packets", 500, "--size", 300) as sim:
            out, err, code, got = run_capture(self.fifo, "--address", sim.target,
                                              "--password", PASSWORD)
            sent = sim.sent_body()
            requests = sim.requests()
        self.assertEqual((code, out, err), (0, "", ""))
        self.assertGreater(len(sent), 500 * 300)
        self.assertTrue(got == sent, "the body differs")
        self.assertEqual(requests, requests_of_a_capture(DEFAULT_QUERY))

    def test_address_user_and_query_forms(self):
        cases = {
            # options -> (simulator address, user it demands, query sent, user sent)
            "defaults": ([], "127.0.0.1", "", DEFAULT_QUERY, ""),
            "interface and snaplen": (["--iface", "1-eth2", "--snaplen", "96"], "127.0.0.1", "",
                                      "ifaceorminor=1-eth2&snaplen=96", ""),
            "largest snaplen": (["--iface", "4-144", "--snaplen=4294967295"], "127.0.0.1", "",
                                "ifaceorminor=4-144&snaplen=4294967295", ""),
            "query as given": (["--iface", "1-eth2", "--query", "iface=lan&snaplen=1600&x=a%2Fb"],
                               "127.0.0.1", "", "iface=lan&snaplen=1600&x=a%2Fb", ""),
            "user option": (["--user", "fritz3456"], "127.0.0.1", "fritz3456", DEFAULT_QUERY,
                            "fritz3456"),
            "user in the address, IPv6": (["--user", ""], "::1", "admin", DEFAULT_QUERY, "admin"),
        }
        for name, (options, address, user, query, user_sent) in cases.items():
            with self.subTest(name), Sim("--packets", 20, "--username", user,
                                         address=address) as sim:
                target = "[::1]:%d" % sim.port if address == "::1" else sim.target
                if name.startswith("user in the address"):
                    target = user + "@" + target
                out, err, code, got = run_capture(self.fifo, "--address", target, *options,
                                                   "--password", PASSWORD)
                self.assertEqual((code, out, err), (0, "", ""))
                self.assertEqual(got, sim.sent_body())
                self.assertEqual(sim.requests(), requests_of_a_capture(query, user_sent))

    def test_password_from_the_environment(self):
        env = dict(os.environ, CAPSIPHON_PASSWORD=PASSWORD)
        with Sim("--packets", 20) as sim:
            reader = Reader(make_fifo(self.fifo))
            done = extcap(*capture_args(self.fifo, "--address", sim.target), env=env)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertEqual(reader.result(), sim.sent_body())
            if grown_fifo_size():
                self.assertEqual(reader.capacity, grown_fifo_size(), "Wireshark's FIFO was grown")
            # An option given wins over the environment.
            env["CAPSIPHON_PASSWORD"] = "not-the-password"
            reader = Reader(self.fifo)
            done = extcap(*capture_args(self.fifo, "--address", sim.target, "--password",
                                        PASSWORD), env=env)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertEqual(reader.result(), sim.sent_body())

    def test_failures_before_data_are_one_line_and_free_the_reader(self):
        port = closed_port()
        cases = {
            # name -> (simulator options or None, capture options, standard error)
            "wrong password": ((), ["--password", "wrong"],
                               "the router at {t} refused the login: wrong password (or it needs a "
                               "user name: fill in the User name)"),
            "wrong user": (("--username", "admin"), ["--password", PASSWORD, "--user", "bob"],
                           "the router at {t} refused the login as user bob: wrong password or "
                           "user name"),
            "nothing listens": (None, ["--password", PASSWORD],
                                "cannot reach the router at {t}: Connection refused"),
            "no challenge in the reply": (("--no-tag", "challenge"), ["--password", PASSWORD],
                                          "unexpected answer from the router at {t} to the "
                                          "challenge request: no <Challenge> in it"),
            "login reply without a session id": (("--no-tag", "login"), ["--password", PASSWORD],
                                                 "unexpected answer from the router at {t} to the "
                                                 "login request: no <SID> in it"),
            "capture closed at once": (("--close", "capture"), ["--password", PASSWORD],
                                       "the router at {t} closed the capture before its header "
                                       "ended"),
            "empty capture": (("--packets", 0, "--cut-body", 0), ["--password", PASSWORD],
                              "the router at {t} ended the capture without sending any data"),
            "no password": ((), [], "no password: fill in the Password, or set CAPSIPHON_PASSWORD "
                                    "(tshark cannot pass a password option)"),
            "capture filter": ((), ["--password", PASSWORD, "--extcap-capture-filter", "tcp"],
                               "the router cannot filter its capture: leave the capture filter "
                               "empty and use a display filter"),
            "malformed address": ((), ["--password", PASSWORD, "--address", "[::1:80"],
                                  "the router address [::1:80 is not of the form host, host:port, "
                                  "[IPv6 address]:port or user@host"),
            "two user names": ((), ["--password", PASSWORD, "--user", "a", "--address",
                                    "b@127.0.0.1"],
                               "two different user names: User name a and b@ in Router address"),
            # Wrong calls that name the FIFO free the reader all the same.
            "snaplen not a number": ((), ["--password", PASSWORD, "--snaplen", "1k"],
                                     "capsiphon-extcap: --snaplen takes a number of bytes"),
            "snaplen too large": ((), ["--password", PASSWORD, "--snaplen=4294967296"],
                                  "capsiphon-extcap: --snaplen takes a number of bytes"),
            "unknown option": ((), ["--password", PASSWORD, "--snap", "96"],
                               "capsiphon-extcap: unknown option --snap"),
        }
        for name, (sim_args, options, expected) in cases.items():
            with self.subTest(name):
                if sim_args is None:
                    target, requests = "127.0.0.1:%d" % port, []
                    out, err, code, got = run_capture(self.fifo, "--address", target, *options)
                else:
                    with Sim(*sim_args) as sim:
                        target = sim.target
                        if "--address" not in options:
                            options = options + ["--address", target]
                        out, err, code, got = run_capture(self.fifo, *options)
                        requests = sim.requests()
                self.assertEqual(code, 1)
                self.assertEqual(out, "")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith(expected.format(t=target)), err)
                self.assertEqual(got, b"", "the reader saw the end without data")
                self.assertNoSecrets(err)
                # A session that was opened is closed again.
                logged_in = any(r.startswith(b"GET /cgi-bin/capture_notimeout") for r in requests)
                self.assertEqual(LOGOUT in requests, logged_in, requests)

    def test_stop_signal_ends_the_capture_with_a_logout(self):
        # A stream that never pauses and one that trickles: the stop must be seen in both.
        for sim_args in (("--packets", 10**9, "--size", 1400),
                         ("--packets", 10**6, "--rate", 200)) * 2:
            with self.subTest(sim_args), Sim(*sim_args) as sim:
                reader = Reader(make_fifo(self.fifo))
                run = subprocess.Popen([EXTCAP, *capture_args(self.fifo, "--address", sim.target,
                                                              "--password", PASSWORD)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                deadline = time.monotonic() + 20
                while len(reader.data) < 30000 and time.monotonic() < deadline:
                    time.sleep(0.01)
                run.send_signal(signal.SIGTERM)
                stopped = time.monotonic()
                out, err = run.communicate(timeout=10)
                took = time.monotonic() - stopped
                got = reader.result()
                requests = requests_to_logout(sim)
                sent = sent_start(sim, len(got))
            self.assertEqual((run.returncode, out, err), (0, b"", b""))
            self.assertLess(took, 3)
            self.assertGreaterEqual(len(got), 30000)
            self.assertTrue(got == sent, "the relayed bytes are the stream's start")
            self.assertEqual(requests[-1], LOGOUT)

    def test_stop_signal_before_wireshark_reads(self):
        make_fifo(self.fifo)
        with Sim("--packets", 10**9) as sim:
            run = subprocess.Popen([EXTCAP, *capture_args(self.fifo, "--address", sim.target,
                                                          "--password", PASSWORD)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 20
            while len(sim.requests()) < 3 and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.1)
            run.send_signal(signal.SIGTERM)
            out, err = run.communicate(timeout=5)
            requests = requests_to_logout(sim)
        self.assertEqual((run.returncode, out, err), (0, b"", b""))
        self.assertEqual(requests[-1], LOGOUT)

    def test_wiresharks_pipe_is_opened_before_the_login(self):
        # Wireshark's reader waits for the writer from the capture's start: a stop before the
        # writer came shows as an error there ("Unexpected error from select").
        with Sim("--silent", "challenge") as sim:
            reader = Reader(make_fifo(self.fifo))
            run = subprocess.Popen([EXTCAP, *capture_args(self.fifo, "--address", sim.target,
                                                          "--password", PASSWORD)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertTrue(reader.opened.wait(20), "the extcap did not open the FIFO")
            deadline = time.monotonic() + 20
            while not sim.requests() and time.monotonic() < deadline:
                time.sleep(0.01)
            # The router has not answered the challenge request: the login is under way.
            self.assertEqual(sim.requests(), [CHALLENGE_REQUEST.encode()])
            run.send_signal(signal.SIGTERM)
            out, err = run.communicate(timeout=10)
        self.assertEqual((run.returncode, out, err), (0, b"", b""))
        self.assertEqual(reader.result(), b"", "the reader saw the end")

    def test_stop_signal_during_a_long_key_derivation(self):
        # Ten million PBKDF2 rounds twice take seconds. The stop must end the computation,
        # not wait for it: the extcap's processor time stays below what one round alone
        # costs here (measured with the same library), and no login goes out.
        import hashlib
        import resource
        began = resource.getrusage(resource.RUSAGE_SELF).ru_utime
        hashlib.pbkdf2_hmac("sha256", b"pw", b"\x5a\x17\x11", 10000000)
        one_round = resource.getrusage(resource.RUSAGE_SELF).ru_utime - began
        with Sim("--scheme", "pbkdf2", "--password", "pw", "--iterations",
                 "10000000,10000000") as sim:
            # Wireshark has stopped: nobody reads the FIFO, and the extcap leaves it alone.
            run = subprocess.Popen([EXTCAP, *capture_args(make_fifo(self.fifo), "--address",
                                                          sim.target, "--password", "pw")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 20
            while not sim.requests() and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(sim.requests(), [CHALLENGE_REQUEST.encode()])
            run.send_signal(signal.SIGTERM)
            _, status, usage = os.wait4(run.pid, 0)
            run.returncode = os.waitstatus_to_exitcode(status)
            err = run.stderr.read()
            run.stderr.close()
            requests = sim.requests()
        self.assertEqual((run.returncode, err), (0, b""))
        self.assertEqual(requests, [CHALLENGE_REQUEST.encode()], "no login request")
        self.assertLess(usage.ru_utime, one_round,
                        "the derivation ran on after the stop (one round: %.1f s)" % one_round)

    def test_reader_leaving_ends_the_capture_quietly(self):
        with Sim("--packets", 10**9, "--size", 200) as sim:
            out, err, code, got = run_capture(self.fifo, "--address", sim.target,
                                              "--password", PASSWORD, reader_limit=100000)
            requests = requests_to_logout(sim)
            sent = sent_start(sim, len(got))
        self.assertEqual((code, out, err), (0, "", ""))
        self.assertGreaterEqual(len(got), 100000)
        self.assertTrue(got == sent)
        self.assertEqual(requests[-1], LOGOUT)

    def test_fifo_that_is_not_there(self):
        with Sim("--packets", 10) as sim:
            done = extcap(*capture_args(self.fifo, "--address", sim.target, "--password", PASSWORD))
            requests = requests_to_logout(sim)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr,
                         "cannot open pipe %s: No such file or directory\n" % self.fifo)
        # The capture request is dropped unread, so the simulator's thread for it may log
        # it after the logout: only that the logout came is certain.
        self.assertIn(LOGOUT, requests)


class FakeRouter(threading.Thread):
    """A router with canned replies, for what the simulator does not do: a list of users,
    a login block, a refused capture. Keeps every request it receives."""

    XML = ('<?xml version="1.0" encoding="utf-8"?><SessionInfo><SID>%s</SID><Challenge>%s'
           '</Challenge><BlockTime>%d</BlockTime><Rights></Rights>%s</SessionInfo>')

    def __init__(self, users="", login_sid=SID, block=0, challenge=None,
                 capture=b"HTTP/1.0 403 Forbidden\r\n\r\n"):
        super().__init__(daemon=True)
        head = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n"
        self.challenge = challenge or (head + self.XML % ("0" * 16, CHALLENGE, block,
                                                          users)).encode()
        self.login = (head + self.XML % (login_sid, CHALLENGE, block, "")).encode()
        self.capture = capture
        self.requests = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.target = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.start()

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                self.requests.append(request)
                target = request.split(b" ")[1] if b" " in request else b""
                if b"capture_notimeout" in target:
                    conn.sendall(self.capture)
                elif b"response=" in target:
                    conn.sendall(self.login)
                else:
                    conn.sendall(self.challenge)

    def close(self):
        self.listener.close()


class RouterReplies(E2ETest):
    USERS = '<Users><User>admin</User><User last="1">fritz3456</User></Users>'

    def test_user_choice_and_refusals(self):
        digest = response_digest(CHALLENGE, PASSWORD)
        cases = {
            # name -> (router, options, user in the login request or None, standard error)
            "marked user, capture refused": (
                dict(users=self.USERS), [], "fritz3456",
                "the router at {t} refused the capture: HTTP/1.0 403 Forbidden"),
            "user option before the marked one": (
                dict(users=self.USERS), ["--user", "alice"], "alice",
                "the router at {t} refused the capture: HTTP/1.0 403 Forbidden"),
            "user name with characters to encode": (
                dict(users=self.USERS), ["--user", "a b&c"], "a+b%26c",
                "the router at {t} refused the capture: HTTP/1.0 403 Forbidden"),
            "no user list": (dict(), [], "",
                             "the router at {t} refused the capture: HTTP/1.0 403 Forbidden"),
            # While the router blocks, a login would only lengthen the block: none is sent.
            "logins blocked": (dict(users=self.USERS, login_sid="0" * 16, block=128), [],
                               None, "the router at {t} blocks logins for 128 seconds "
                                     "after failed ones: wait, then check the password"),
            "refused, marked user": (dict(users=self.USERS, login_sid="0" * 16), [], "fritz3456",
                                     "the router at {t} refused the login as user fritz3456: "
                                     "wrong password or user name"),
            "challenge answered with 404": (
                dict(challenge=b"HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\n<html>"), [], None,
                "the router at {t} answered the challenge request with HTTP/1.0 404 Not Found"),
        }
        for name, (router_args, options, user, expected) in cases.items():
            with self.subTest(name):
                router = FakeRouter(**router_args)
                try:
                    out, err, code, got = run_capture(self.fifo, "--address", router.target,
                                                      "--password", PASSWORD, *options)
                finally:
                    router.close()
                self.assertEqual((code, out, got), (1, "", b""))
                self.assertEqual(err, expected.format(t=router.target) + "\n")
                logins = [r for r in router.requests if b"response=" in r]
                if user is None:
                    self.assertEqual(logins, [])
                else:
                    self.assertEqual(logins, [("GET /login_sid.lua?username=%s&response=%s-%s "
                                               "HTTP/1.0\r\n\r\n" % (user, CHALLENGE, digest))
                                              .encode()])
                got_sid = router.login.find(SID.encode()) >= 0
                self.assertEqual(LOGOUT in router.requests, got_sid and user is not None)


@unittest.skipUnless(shutil.which("tshark"), "tshark is not installed")
class Tshark(E2ETest):
    """Wireshark's own command-line capture runs the extcap from its personal folder."""

    def setUp(self):
        super().setUp()
        hold_global_extcap_folder(self)
        home = os.path.join(self.dir, "home")
        folder = os.path.join(home, ".config", "wireshark", "extcap")
        os.makedirs(folder)
        os.symlink(os.path.abspath(EXTCAP), os.path.join(folder, "capsiphon-extcap"))
        self.env = dict(os.environ, HOME=home, CAPSIPHON_PASSWORD=PASSWORD)
        self.env.pop("XDG_CONFIG_HOME", None)
        self.captured = os.path.join(self.dir, "captured.pcap")

    def tshark(self, *args, timeout=60, env=None):
        return subprocess.run(["tshark", *args], capture_output=True, text=True,
                              env=env or self.env, timeout=timeout)

    def capture(self, target, *args, env=None):
        """tshark capturing from the extcap: (tshark's result, the packet records captured)."""
        done = self.tshark("-i", "capsiphon", "-o", "extcap.capsiphon.address:" + target,
                           *args, "-w", self.captured, "-F", "pcap", env=env)
        return done, captured_records(self.captured)

    def test_interface_and_every_option_known_to_tshark(self):
        listed = self.tshark("-D")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertRegex(listed.stdout, r"(?m)^\d+\. capsiphon \(Fritzbox router capture\)$")
        prefs = self.tshark("-G", "defaultprefs").stdout
        config = extcap("--extcap-config", "--extcap-interface", "capsiphon").stdout
        calls = re.findall(r"\{call=--([a-z-]+)\}", config)
        self.assertEqual(calls, [c[2:] for c in CALLS])
        for call in calls:
            # Wireshark names a preference after the call without its dashes.
            self.assertRegex(prefs, r"(?m)^#extcap\.capsiphon\.%s: " % call.replace("-", ""))
        self.assertRegex(prefs, r"(?m)^#extcap\.capsiphon\.address: 192\.168\.178\.1$")

    def test_captured_packets_are_the_ones_sent(self):
        # To the router's end of the stream, and stopped by tshark in the middle of one.
        for packets, count in ((300, 300), (10**6, 250)):
            with self.subTest(packets=packets), Sim("--packets", packets, "--size", 150) as sim:
                done, got = self.capture(sim.target, "-c", str(count))
                sent = records(sent_start(sim, 24 + count * (16 + 150)))
                requests = requests_to_logout(sim)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertNotIn("Error by extcap", done.stderr)
            self.assertEqual(len(got), count)
            self.assertTrue(got == sent[:count], "the packet records differ")
            self.assertEqual(requests[:3], requests_of_a_capture(DEFAULT_QUERY)[:3])
            self.assertEqual(requests[-1], LOGOUT)
        decoded = self.tshark("-r", self.captured).stdout.splitlines()
        self.assertEqual(len(decoded), 250)
        self.assertTrue(all("UDP" in line for line in decoded), decoded[:3])

    def test_stop_by_duration_logs_out_without_an_error(self):
        # tshark stops the extcap itself here, with SIGTERM, while packets keep coming.
        with Sim("--packets", 10**6, "--rate", 500, "--size", 100) as sim:
            done, got = self.capture(sim.target, "-a", "duration:2")
            sent = records(sent_start(sim, 24 + len(got) * (16 + 100)))
            requests = requests_to_logout(sim)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Error by extcap", done.stderr)
        self.assertGreater(len(got), 100)
        self.assertTrue(got == sent)
        self.assertEqual(requests[-1], LOGOUT)

    def test_options_reach_the_router(self):
        cases = {
            "defaults": ([], "", DEFAULT_QUERY, ""),
            "selector and snaplen": (["-o", "extcap.capsiphon.iface:2-1", "-o",
                                      "extcap.capsiphon.snaplen:1600"], "",
                                     "ifaceorminor=2-1&snaplen=1600", ""),
            "query": (["-o", "extcap.capsiphon.query:iface=lan", "-o",
                       "extcap.capsiphon.iface:1-ath0"], "", "iface=lan", ""),
            "user": (["-o", "extcap.capsiphon.user:fritz3456"], "fritz3456", DEFAULT_QUERY,
                     "fritz3456"),
        }
        for name, (prefs, demanded, query, user) in cases.items():
            with self.subTest(name), Sim("--packets", 10, "--username", demanded) as sim:
                done, got = self.capture(sim.target, *prefs, "-c", "10")
                requests = requests_to_logout(sim)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(len(got), 10)
            self.assertEqual(requests, requests_of_a_capture(query, user))

    def test_failures_reach_tshark(self):
        port = closed_port()
        env = dict(self.env)
        env.pop("CAPSIPHON_PASSWORD")
        cases = {
            "wrong password": (dict(self.env, CAPSIPHON_PASSWORD="wrong"), [],
                               "the router at {t} refused the login: wrong password (or it needs "
                               "a user name: fill in the User name)"),
            "nothing listens": (self.env, [], "cannot reach the router at {t}: Connection refused"),
            "no password": (env, [], "no password: fill in the Password, or set CAPSIPHON_PASSWORD "
                                     "(tshark cannot pass a password option)"),
            "capture filter": (self.env, ["-f", "udp port 53"],
                               "the router cannot filter its capture: leave the capture filter "
                               "empty and use a display filter"),
        }
        for name, (case_env, args, expected) in cases.items():
            with self.subTest(name), Sim("--packets", 10) as sim:
                target = "127.0.0.1:%d" % port if name == "nothing listens" else sim.target
                done, got = self.capture(target, *args, "-c", "5", env=case_env)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("Error by extcap pipe: " + expected.format(t=target) + "\n", done.stderr)
            self.assertEqual(got, [])
            self.assertNoSecrets(done.stderr + done.stdout)


if __name__ == "__main__":
    unittest.main()
