"""HTTPS to the router: both programs against the simulator over TLS, its certificate
trusted, pinned or refused, and the relay over TLS as over plain HTTP."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

from harness import (BANNER, CHALLENGE_REQUEST, PASSWORD, E2ETest, Reader, Run, Sim,
                     check_progress, expected_requests, hold_global_extcap_folder, login_transcript,
                     pipe_env)
from test_options import USAGE
from test_extcap import (DEFAULT_QUERY, EXTCAP, capture_args, captured_records, extcap,
                         no_password_env, records, requests_of_a_capture, requests_to_logout,
                         run_capture, sent_start)

WRONG_PIN = "00" * 32


def with_host(requests, host):
    """The requests as they go over TLS: with a Host header as the last header line."""
    return [r[:-2] + ("Host: %s\r\n\r\n" % host).encode() for r in requests]


def plain_pin(fingerprint):
    """The fingerprint as 64 lower-case hex digits, the other form a pin may take."""
    return fingerprint.replace(":", "").lower()


def untrusted(reason, fingerprint):
    return ("the router's certificate is not trusted (%s); its SHA-256 fingerprint is %s: "
            "if that is your router's, run again with --pin %s" % (reason, fingerprint, fingerprint))


def untrusted_in_the_dialog(reason, fingerprint):
    """The extcap's form: the dialog's field named, the fingerprint last."""
    return ("the router's certificate is not trusted (%s); if it is your router's, enter its "
            "SHA-256 fingerprint as the Certificate pin: %s" % (reason, fingerprint))


def mismatch(fingerprint, pin):
    return ("the router's certificate does not match the pin: its SHA-256 fingerprint is %s, "
            "the pin is %s" % (fingerprint, pin))


def pcapng_blocks(stream):
    """The block types of a little-endian pcapng stream, in order; AssertionError where
    the blocks do not fit together."""
    types, at = [], 0
    if stream[:4] != b"\x0a\x0d\x0d\x0a":
        raise AssertionError("not pcapng: %r" % stream[:8])
    while at < len(stream):
        kind, length = struct.unpack_from("<II", stream, at)
        if length < 12 or at + length > len(stream):
            raise AssertionError("a broken block at %d" % at)
        types.append(kind)
        at += length
    return types


def stopped_at_the_challenge(target, line):
    """The console of a run that ends in the first connection, with `line` as its word."""
    return (BANNER + "1. init winsock...\n2. get challenge: " + CHALLENGE_REQUEST
            + "connecting %s...%s\ncleanup...done\n" % (target, line))


class HttpsConsole(E2ETest):
    def tls_sim(self, *args, name=None):
        """A simulator over TLS that saves its certificate (self.cert) and logs handshakes."""
        workdir = tempfile.mkdtemp(dir=self.dir)
        self.cert = os.path.join(workdir, "cert.pem")
        self.tls_log = os.path.join(workdir, "tls.log")
        extra = ["--tls-name", name] if name else []
        return Sim("--tls", "--tls-save-cert", self.cert, "--tls-log", self.tls_log, *extra, *args)

    def handshakes(self):
        with open(self.tls_log) as f:
            return f.read().splitlines()

    def run_https(self, sim, *options, env=None, host="127.0.0.1", reader=True):
        """One console run against `sim` over https: (console, exit code, bytes read)."""
        target = "https://%s:%d" % (host, sim.port)
        got = Reader(self.fifo) if reader else None
        out, err, code = Run(*options, target, PASSWORD, "iface=lan",
                             env=dict(pipe_env(self.fifo), **(env or {}))).finish()
        self.assertEqual(err, "")
        self.assertNoSecrets(out)
        return out, code, got.result() if got else None

    def test_pinned_run_relays_byte_exact_and_logs_out(self):
        # Both forms of a pin, on the command line and from the environment.
        for how in ("--pin colons", "--pin= plain", "CAPSIPHON_PIN"):
            with self.subTest(how=how), self.tls_sim("--packets", 2000, "--size", 300) as sim:
                if how == "CAPSIPHON_PIN":
                    options, env = [], {"CAPSIPHON_PIN": sim.fingerprint}
                elif how == "--pin colons":
                    options, env = ["--pin", sim.fingerprint], None
                else:
                    options, env = ["--pin=" + plain_pin(sim.fingerprint)], None
                out, code, got = self.run_https(sim, *options, env=env)
                sent = sim.sent_body()
                target = "https://127.0.0.1:%d" % sim.port
                self.assertEqual(code, 0, out[-300:])
                self.assertGreater(len(sent), 600000)
                self.assertTrue(got == sent, "the relayed body differs")
                self.assertTrue(out.startswith(login_transcript(target)), out[:900])
                self.assertTrue(out.endswith("\ncleanup...done\n"), out[-200:])
                self.assertEqual(check_progress(out, len(sent)).body, len(sent))
                self.assertEqual(sim.requests(),
                                 with_host(expected_requests(), "127.0.0.1:%d" % sim.port))
                # Every request had a TLS session of its own; an IP address is never SNI.
                self.assertEqual(len(self.handshakes()), 4)
                for line in self.handshakes():
                    self.assertRegex(line, r"^handshake TLSv1\.[23] sni=-$")

    def test_certificates_that_stop_the_run_before_any_request(self):
        # (simulator options, capsiphon options, extra environment, the line expected).
        def cases(fp, cert):
            return {
                "self-signed, no pin": ([], [], {}, untrusted("self-signed certificate", fp)),
                "wrong pin": ([], ["--pin", WRONG_PIN], {}, mismatch(fp, ":".join(["00"] * 32))),
                "trusted, but for another name": (
                    ["--tls-name", "router.example"], [], {"SSL_CERT_FILE": cert},
                    untrusted("IP address mismatch", fp)),
            }
        for label in ("self-signed, no pin", "wrong pin", "trusted, but for another name"):
            with self.subTest(case=label):
                name = "router.example" if "another name" in label else None
                with self.tls_sim(name=name) as sim:
                    _, options, env, line = cases(sim.fingerprint, self.cert)[label]
                    out, code, _ = self.run_https(sim, *options, env=env, reader=False)
                    requests = sim.requests()
                target = "https://127.0.0.1:%d" % sim.port
                self.assertEqual(code, 1)
                self.assertEqual(out, stopped_at_the_challenge(target, "error - " + line))
                self.assertEqual(requests, [], "no request may reach the router")
                self.assertFalse(os.path.exists(self.fifo))

    def test_trusted_certificates_and_pins_over_names(self):
        # A certificate that the trust store vouches for needs no pin, for an IP address
        # and for a name (which goes out as SNI and in the Host header); a pin accepts a
        # certificate for another name.
        cases = [
            ("trusted IP address", None, "127.0.0.1", False, "sni=-", "127.0.0.1"),
            ("trusted name", "localhost", "localhost", False, "sni=localhost", "localhost"),
            ("pinned, other name", "router.example", "127.0.0.1", True, "sni=-", "127.0.0.1"),
        ]
        for label, name, host, pinned, sni, header in cases:
            with self.subTest(case=label), self.tls_sim("--packets", 50, name=name) as sim:
                options = ["--pin", sim.fingerprint] if pinned else []
                env = {} if pinned else {"SSL_CERT_FILE": self.cert}
                out, code, got = self.run_https(sim, *options, env=env, host=host)
                self.assertEqual(code, 0, out[-400:])
                self.assertTrue(got == sim.sent_body())
                self.assertEqual(sim.requests(),
                                 with_host(expected_requests(), "%s:%d" % (header, sim.port)))
                self.assertTrue(all(line.endswith(sni) for line in self.handshakes()),
                                self.handshakes())

    def test_plain_http_router_given_as_https(self):
        with Sim() as sim:
            out, code, _ = self.run_https(sim, reader=False)
            requests = sim.requests()
        target = "https://127.0.0.1:%d" % sim.port
        self.assertEqual(code, 1)
        self.assertEqual(out, stopped_at_the_challenge(
            target, "error - TLS with the router failed: the server answered in plain HTTP, "
            "not in TLS"))
        self.assertNotIn(CHALLENGE_REQUEST.encode(), requests)

    def test_stream_endings_over_tls(self):
        # A record that does not decrypt is a failed receive, after what came before it;
        # a close without close_notify is the router's normal end.
        with self.tls_sim("--packets", 2000, "--tls-corrupt", 50000) as sim:
            out, code, got = self.run_https(sim, "--pin", sim.fingerprint)
            sent, requests = sim.sent_body(), sim.requests()
        self.assertEqual(code, 1)
        self.assertRegex(out, r"\nerror receiving: TLS error: [^\n]+\ncleanup...done\n$")
        self.assertGreaterEqual(len(got), 50000)
        self.assertTrue(got == sent[:len(got)])
        self.assertTrue(requests[-1].startswith(b"GET /login_sid.lua?logout=1&sid="))

        with self.tls_sim("--packets", 2000, "--tls-no-close-notify") as sim:
            out, code, got = self.run_https(sim, "--pin", sim.fingerprint)
            self.assertEqual(code, 0, out[-300:])
            self.assertTrue(got == sim.sent_body())
            self.assertTrue(out.endswith("\ncleanup...done\n"))
            self.assertNotIn("error", out)

    def test_reader_leaving_while_the_router_is_silent(self):
        # The whole body is there and the router holds the connection open: only the one
        # wait over the TLS socket and the pipe sees the reader go.
        with self.tls_sim("--packets", 20, "--hold-ms", 60000) as sim:
            reader = Reader(self.fifo, limit=24)
            run = Run("--pin", sim.fingerprint, "https://127.0.0.1:%d" % sim.port, PASSWORD,
                      "iface=lan", env=pipe_env(self.fifo))
            out, _, code = run.finish(timeout=40)
            reader.result()
            requests = requests_to_logout(sim)
        self.assertEqual(code, 0)
        self.assertTrue(out.endswith("\nthe reader closed the pipe - capture stopped\n"
                                     "cleanup...done\n"), out[-300:])
        self.assertTrue(requests[-1].startswith(b"GET /login_sid.lua?logout=1&sid="))

    def test_interrupt_during_the_relay(self):
        with self.tls_sim("--packets", 10000, "--rate", 50) as sim:
            reader = Reader(self.fifo)
            run = Run("--pin", sim.fingerprint, "https://127.0.0.1:%d" % sim.port, PASSWORD,
                      "iface=lan", env=pipe_env(self.fifo))
            run.wait_for_output("bytes received")
            run.interrupt()
            out, _, code = run.finish(timeout=20)
            got = reader.result(20)
            requests = requests_to_logout(sim)
            sent = sent_start(sim, len(got))
        self.assertEqual(code, 130)
        self.assertTrue(out.endswith("cleanup...done\n"), out[-300:])
        self.assertGreater(len(got), 0)
        self.assertTrue(got == sent)
        self.assertTrue(requests[-1].startswith(b"GET /login_sid.lua?logout=1&sid="))

    def test_pin_mistakes_are_usage_errors(self):
        with self.tls_sim() as tls_sim, Sim("--packets", 20) as plain:
            https = "https://127.0.0.1:%d" % tls_sim.port
            cases = {
                "malformed": (["--pin", "AB:CD"], https, {},
                              "error - the pin AB:CD is not a SHA-256 fingerprint: 64 hex "
                              "digits, with or without colons\n"),
                "malformed from the environment": ([], https, {"CAPSIPHON_PIN": "x" * 64},
                                                   "error - the pin %s is not a SHA-256 "
                                                   "fingerprint: 64 hex digits, with or "
                                                   "without colons\n" % ("x" * 64)),
                "for plain HTTP": (["--pin", tls_sim.fingerprint], plain.target, {},
                                   "error - --pin needs an https:// address\n"),
            }
            for label, (options, target, env, line) in cases.items():
                with self.subTest(case=label):
                    out, _, code = Run(*options, target, PASSWORD, "iface=lan",
                                       env=dict(pipe_env(self.fifo), **env)).finish()
                    self.assertEqual(code, 1)
                    self.assertTrue(out.startswith(BANNER + line), out)
            out, _, code = Run("--pin").finish()
            self.assertEqual((out, code), (BANNER + "option --pin needs a value (--help lists "
                                           "the options)\n" + USAGE, 1))
            self.assertEqual(tls_sim.requests(), [])
            self.assertEqual(plain.requests(), [])
            # The variable serves https only: a plain-HTTP run does not read it.
            reader = Reader(self.fifo)
            out, _, code = Run(plain.target, PASSWORD, "iface=lan",
                               env=dict(pipe_env(self.fifo), CAPSIPHON_PIN="nonsense")).finish()
            self.assertEqual(code, 0, out[-300:])
            self.assertTrue(reader.result() == plain.sent_body())
            self.assertEqual(plain.requests(), expected_requests())

    def test_several_captures_over_tls(self):
        with self.tls_sim("--packets", 300, "--size", 200) as sim:
            reader = Reader(self.fifo)
            out, _, code = Run("--pin", sim.fingerprint, "https://127.0.0.1:%d" % sim.port,
                               PASSWORD, "ifaceorminor=1-lan", "ifaceorminor=2-1",
                               env=pipe_env(self.fifo)).finish(timeout=60)
            got = reader.result()
            requests = sim.requests()
        self.assertEqual(code, 0, out[-400:])
        # Both streams whole: every packet of both is in the merged pcapng stream.
        self.assertEqual(pcapng_blocks(got).count(6), 600)
        host = "Host: 127.0.0.1:%d\r\n\r\n" % sim.port
        self.assertTrue(all(r.endswith(host.encode()) for r in requests), requests)
        self.assertEqual(sum(b"capture_notimeout" in r for r in requests), 2)


class HttpsExtcap(E2ETest):
    def test_pinned_capture_and_refused_certificates(self):
        cert = os.path.join(self.dir, "cert.pem")
        # A pin selected in the error dialog comes with the blank before it.
        for pin in ("%s", " %s \n"):
            with self.subTest(pin=pin), Sim("--tls", "--tls-save-cert", cert, "--packets", 3000,
                                            "--size", 200) as sim:
                address = "https://127.0.0.1:%d" % sim.port
                out, err, code, got = run_capture(self.fifo, "--address", address, "--password",
                                                  PASSWORD, "--pin", pin % sim.fingerprint)
                self.assertEqual((out, err, code), ("", "", 0))
                self.assertTrue(got == sim.sent_body())
                self.assertEqual(requests_to_logout(sim), with_host(
                    requests_of_a_capture(DEFAULT_QUERY), "127.0.0.1:%d" % sim.port))
        # Refused: one line, no request, and the reader is not left waiting.
        with Sim("--tls", "--tls-save-cert", cert) as sim:
            address = "https://127.0.0.1:%d" % sim.port
            cases = {
                "no pin": ([], untrusted_in_the_dialog("self-signed certificate",
                                                       sim.fingerprint)),
                "wrong pin": (["--pin", WRONG_PIN],
                              mismatch(sim.fingerprint, ":".join(["00"] * 32))),
                "pin for plain HTTP": (["--address", "127.0.0.1:%d" % sim.port, "--pin",
                                        WRONG_PIN],
                                       "a Certificate pin needs an https:// Router address"),
            }
            for label, (options, line) in cases.items():
                with self.subTest(case=label):
                    out, err, code, got = run_capture(self.fifo, "--address", address,
                                                      "--password", PASSWORD, *options)
                    self.assertEqual((out, err, code, got), ("", line + "\n", 1, b""))
            self.assertEqual(sim.requests(), [])

    def test_tls_error_in_the_stream_is_a_failed_receive(self):
        with Sim("--tls", "--packets", 3000, "--size", 200, "--tls-corrupt", 100000) as sim:
            address = "https://127.0.0.1:%d" % sim.port
            out, err, code, got = run_capture(self.fifo, "--address", address, "--password",
                                              PASSWORD, "--pin", sim.fingerprint)
            sent = sim.sent_body()
            requests = requests_to_logout(sim)
        self.assertEqual((out, code), ("", 1))
        self.assertRegex(err, r"^receiving the capture from the router at %s failed: TLS error: "
                              r"[^\n]+\n$" % re.escape(address))
        self.assertGreaterEqual(len(got), 100000)
        self.assertTrue(got == sent[:len(got)])
        self.assertTrue(requests[-1].startswith(b"GET /login_sid.lua?logout=1&sid="))

    def test_pin_from_the_environment(self):
        with Sim("--tls", "--packets", 100) as sim:
            env = dict(no_password_env(), CAPSIPHON_PIN=plain_pin(sim.fingerprint))
            reader = Reader(self.fifo)
            os.mkfifo(self.fifo, 0o600)
            done = subprocess.run(
                [EXTCAP, *capture_args(self.fifo, "--address", "https://127.0.0.1:%d" % sim.port,
                                       "--password", PASSWORD)],
                capture_output=True, text=True, env=env, timeout=30)
            self.assertEqual((done.stderr, done.returncode), ("", 0))
            self.assertTrue(reader.result() == sim.sent_body())

    def test_config_offers_the_pin(self):
        config = extcap("--extcap-config", "--extcap-interface", "capsiphon").stdout
        self.assertRegex(config, r"(?m)^arg \{number=6\}\{call=--pin\}\{display=Certificate pin\}"
                                 r"\{type=string\}\{tooltip=[^{}]+\}$")


@unittest.skipUnless(shutil.which("tshark"), "tshark is not installed")
class HttpsTshark(E2ETest):
    """tshark runs the extcap over TLS, with the pin as an extcap option."""

    def test_captured_packets_are_the_ones_sent(self):
        hold_global_extcap_folder(self)
        home = os.path.join(self.dir, "home")
        folder = os.path.join(home, ".config", "wireshark", "extcap")
        os.makedirs(folder)
        os.symlink(os.path.abspath(EXTCAP), os.path.join(folder, "capsiphon-extcap"))
        env = dict(os.environ, HOME=home, CAPSIPHON_PASSWORD=PASSWORD)
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("CAPSIPHON_PIN", None)
        captured = os.path.join(self.dir, "captured.pcap")
        with Sim("--tls", "--packets", 400, "--size", 150) as sim:
            done = subprocess.run(
                ["tshark", "-i", "capsiphon",
                 "-o", "extcap.capsiphon.address:https://127.0.0.1:%d" % sim.port,
                 "-o", "extcap.capsiphon.pin:" + sim.fingerprint,
                 "-c", "300", "-w", captured, "-F", "pcap"],
                capture_output=True, text=True, env=env, timeout=60)
            sent = records(sent_start(sim, 24 + 300 * (16 + 150)))
            requests = requests_to_logout(sim)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Error by extcap", done.stderr)
        got = captured_records(captured)
        self.assertEqual(len(got), 300)
        self.assertTrue(got == sent[:300], "the packet records differ")
        self.assertTrue(requests[-1].startswith(b"GET /login_sid.lua?logout=1&sid="))
        self.assertTrue(all(r.endswith(b"Host: 127.0.0.1:%d\r\n\r\n" % sim.port)
                            for r in requests))


if __name__ == "__main__":
    unittest.main()
