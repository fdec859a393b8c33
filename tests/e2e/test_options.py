"""The options of both programs: --help, --version, unknown options and "--", exact text."""

import ctypes
import os
import subprocess

import harness
from harness import BANNER, PASSWORD, E2ETest, Sim, project_version, wrong_password_transcript

EXTCAP = os.environ.get("CAPSIPHON_EXTCAP_BIN") or os.path.join(
    os.path.dirname(os.path.abspath(harness.CAPSIPHON)), "capsiphon-extcap")
USAGE = ("  usage: capsiphon ip password customdata\n"
         "  example: capsiphon 192.168.2.1 password iface=lan\n")


def loaded_openssl():
    """"OpenSSL 3.0.x" as the libcrypto on this machine names itself, asked directly."""
    libcrypto = ctypes.CDLL("libcrypto.so.3")
    libcrypto.OpenSSL_version.restype = ctypes.c_char_p
    libcrypto.OpenSSL_version.argtypes = [ctypes.c_int]
    return " ".join(libcrypto.OpenSSL_version(0).decode().split()[:2])


def run(program, *args):
    env = dict(os.environ)
    env.pop("CAPSIPHON_PASSWORD", None)
    # Bytes, not text mode: the console shows the requests with their own CR LF.
    done = subprocess.run([program, *args], capture_output=True, env=env, timeout=30,
                          stdin=subprocess.DEVNULL)
    return done.stdout.decode("latin-1"), done.stderr.decode("latin-1"), done.returncode


def requests_of(sim):
    """The requests the simulator got; none when it never wrote its log."""
    return sim.requests() if os.path.exists(sim.log) else []


class ConsoleOptions(E2ETest):
    def test_help_and_version_answer_without_a_run(self):
        version = "capsiphon %s\ncrypto: %s\n" % (project_version(), loaded_openssl())
        with Sim() as sim:
            for args, kind in ((["--help"], "help"), (["-h"], "help"),
                               (["--help", sim.target, PASSWORD, "iface=lan"], "help"),
                               (["--version", "--help"], "help"), (["--version"], "version"),
                               (["--version", "--", sim.target, PASSWORD, "iface=lan"], "version")):
                with self.subTest(args=args):
                    out, err, code = run(harness.CAPSIPHON, *args)
                    self.assertEqual((code, err), (0, ""))
                    if kind == "version":
                        self.assertEqual(out, version)
                        continue
                    self.assertTrue(out.startswith(
                        "usage: capsiphon [OPTION]... [user@]address password customdata "
                        "[customdata]...\n"), out)
                    for text in ("--help", "--version", " - ", "CAPSIPHON_PASSWORD",
                                 "CAPSIPHON_PIPE", "\n  0 ", "\n  1 ", "\n  128+N "):
                        self.assertIn(text, out)
                    self.assertNotIn("fritzbox realtime capturing", out)
            self.assertEqual(requests_of(sim), [])

    def test_unknown_option_names_it_before_the_usage(self):
        with Sim() as sim:
            for args, named in ((["--bogus"], "--bogus"), (["-x", sim.target, PASSWORD, "iface=lan"], "-x"),
                                # The value after '=' may be a password: it is never shown.
                                (["--pasword=" + PASSWORD, sim.target, "-", "iface=lan"], "--pasword"),
                                (["-", sim.target, PASSWORD, "iface=lan"], "-"),
                                (["--help", "--bogus"], "--bogus")):
                with self.subTest(args=args):
                    out, err, code = run(harness.CAPSIPHON, *args)
                    self.assertEqual(
                        (code, out, err),
                        (1, BANNER + "unknown option %s (--help lists the options)\n" % named + USAGE, ""))
            self.assertEqual(requests_of(sim), [])

    def test_double_dash_and_arguments_after_the_address(self):
        with Sim() as sim:
            wrong = wrong_password_transcript(sim.target)
            cases = {
                "-- before the address": (["--", sim.target, "not-" + PASSWORD, "iface=lan"], wrong),
                "-- with too few arguments": (["--", sim.target, PASSWORD], BANNER + USAGE),
                "too few arguments": ([sim.target], BANNER + USAGE),
                # After the address every argument is an operand: this password is wrong.
                "option-like password": ([sim.target, "--help", "iface=lan"], wrong),
                "a fourth argument is ignored": ([sim.target, "--version", "iface=lan", "--bogus"],
                                                 wrong),
            }
            for name, (args, expected) in cases.items():
                with self.subTest(name):
                    out, err, code = run(harness.CAPSIPHON, *args)
                    self.assertEqual((code, out), (1, expected))
                    self.assertNoSecrets(out + err)
            # Three runs logged in, each with its own password: challenge and login.
            logins = [r for r in requests_of(sim) if b"response=" in r]
            digests = [harness.response_digest(harness.CHALLENGE, p)
                       for p in ("not-" + PASSWORD, "--help", "--version")]
            self.assertEqual(logins, [("GET /login_sid.lua?username=&response=%s-%s HTTP/1.0\r\n\r\n"
                                       % (harness.CHALLENGE, d)).encode() for d in digests])


class ExtcapOptions(E2ETest):
    def test_help_and_version(self):
        out, err, code = run(EXTCAP, "--version")
        self.assertEqual((code, out, err), (0, "capsiphon-extcap %s\ncrypto: %s\n"
                                            % (project_version(), loaded_openssl()), ""))
        out, err, code = run(EXTCAP, "--help")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("capsiphon-extcap: "), out)
        for text in ("--extcap-interfaces", "--capture", "--help, --version", "CAPSIPHON_PASSWORD",
                     "--", "Exit status"):
            self.assertIn(text, out)

    def test_unknown_option_and_double_dash(self):
        cases = {
            "unknown option": (["--bogus"], 2, "",
                               "capsiphon-extcap: unknown option --bogus (--help lists the options)\n"),
            "-- at the end": (["--extcap-interfaces", "--"], 0, None, ""),
            "-- before a call": (["--", "--extcap-interfaces"], 2, "",
                                 "capsiphon-extcap: unexpected argument number 2 after --: the "
                                 "extcap takes options only (--help lists them)\n"),
            "-- before a secret": (["--capture", "--", PASSWORD], 2, "", None),
        }
        interfaces = run(EXTCAP, "--extcap-interfaces")[0]
        self.assertIn("interface {value=capsiphon}", interfaces)
        for name, (args, want_code, want_out, want_err) in cases.items():
            with self.subTest(name):
                out, err, code = run(EXTCAP, *args)
                self.assertEqual(code, want_code)
                self.assertEqual(out, interfaces if want_out is None else want_out)
                if want_err is not None:
                    self.assertEqual(err, want_err)
                self.assertEqual(len(err.splitlines()), 0 if want_code == 0 else 1, err)
                self.assertNotIn(PASSWORD, err)
