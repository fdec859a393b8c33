"""The router simulator over HTTPS: the same replies and misbehaviour as over plain HTTP."""

import hashlib
import os
import socket
import ssl
import tempfile
import unittest

from harness import E2ETest, SID, Sim, expected_requests, logout_request


def exchange(sim, request, cafile=None):
    """Sends one request, over TLS when `cafile` is given (trusting that certificate),
    and reads until the connection ends. Returns (reply bytes, how it ended): "closed",
    "reset" or "tls error" (a record that does not decrypt). (Whether a TLS close came
    with close_notify, Python's ssl module does not tell reliably across versions; the
    unit tests of the TLS client check that.)"""
    raw = socket.create_connection((sim.address, sim.port), timeout=30)
    conn = raw
    if cafile:
        context = ssl.create_default_context(cafile=cafile)
        conn = context.wrap_socket(raw, server_hostname=sim.address,
                                   suppress_ragged_eofs=False)
    reply = bytearray()
    end = "closed"
    with conn:
        conn.sendall(request)
        try:
            for chunk in iter(lambda: conn.recv(65536), b""):
                reply += chunk
        except (ConnectionResetError, ssl.SSLEOFError):
            end = "reset"
        except ssl.SSLError:
            end = "tls error"
    return bytes(reply), end


class SimulatorOverTls(E2ETest):  # slow
    def run_both(self, options, requests):
        """Each request against a plain and an HTTPS simulator with the same options: the
        replies, and what each simulator logged and dumped."""
        results = []
        for tls in (False, True):
            workdir = tempfile.mkdtemp(dir=self.dir)
            cert = os.path.join(workdir, "cert.pem")
            extra = ["--tls", "--tls-save-cert", cert] if tls else []
            with Sim(*options, *extra, workdir=workdir) as sim:
                self.assertEqual(sim.fingerprint is not None, tls)
                replies = [exchange(sim, r, cert if tls else None) for r in requests]
                results.append((replies, sim.requests(), sim.sent_body()))
        return results

    def test_replies_log_and_body_are_the_same(self):
        login = expected_requests()
        table = [
            [],
            ["--reply-split", "9", "--split-pause", "10"],
            ["--no-tag", "login"],
            ["--header-pad", "3000", "--cuts", "5,17,40", "--header-cut", "2"],
            ["--cut-body", "1000"],
            ["--reset-body", "1500"],
            ["--capture-status", "403 Forbidden"],
            ["--close", "challenge", "--close", "capture"],
            ["--scheme", "pbkdf2", "--users", "alice,bob*"],
        ]
        for options in table:
            with self.subTest(options=options):
                plain, over_tls = self.run_both(["--packets", "50", *options], login)
                self.assertEqual(over_tls[0], plain[0])
                self.assertEqual(over_tls[1], plain[1])
                self.assertEqual(over_tls[2], plain[2])
                self.assertEqual(over_tls[1], login)

    def test_corrupt_once_cuts_only_the_first_capture(self):
        """--tls-corrupt-once: the first capture reply ends in a bad record after N body
        bytes, the next one is whole; the request log notes the one cut."""
        cert = os.path.join(self.dir, "cert.pem")
        challenge, login, capture, logout = expected_requests()
        with Sim("--tls", "--tls-save-cert", cert, "--packets", "300", "--size", "150",
                 "--tls-corrupt", "5000", "--tls-corrupt-once") as sim:
            exchange(sim, challenge, cert)
            exchange(sim, login, cert)
            captures = [exchange(sim, capture, cert) for _ in range(2)]
            exchange(sim, logout, cert)
            logged = sim.requests()
            whole = sim.sent_body()
        self.assertEqual(len(whole), 24 + 300 * (16 + 150))
        bodies = [(reply[reply.index(b"\r\n\r\n") + 4:], end) for reply, end in captures]
        self.assertEqual(bodies, [(whole[:5000], "tls error"), (whole, "closed")])
        notes = [line for line in logged if line.startswith(b"# ")]
        self.assertEqual(notes, [b"# tls-corrupt: capture cut by a corrupt record after 5000 "
                                 b"body bytes"])
        self.assertEqual([line for line in logged if line not in notes],
                         [challenge, login, capture, capture, logout])

    def test_fingerprint_line_names_the_certificate(self):
        cert = os.path.join(self.dir, "cert.pem")
        with Sim("--tls", "--tls-save-cert", cert) as sim:
            with open(cert) as f:
                der = ssl.PEM_cert_to_DER_cert(f.read())
            digest = hashlib.sha256(der).hexdigest().upper()
            self.assertEqual(sim.fingerprint,
                             ":".join(digest[i:i + 2] for i in range(0, 64, 2)))
            reply, end = exchange(sim, logout_request(SID), cert)
            self.assertTrue(reply.startswith(b"HTTP/1.0 200 OK\r\n"), reply)
            self.assertEqual(end, "closed")


if __name__ == "__main__":
    unittest.main()
