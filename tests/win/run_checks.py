"""Checks capsiphon.exe under Wine against the router simulator on loopback.

Run by scripts/test-windows.sh, which builds the programs and sets up a Wine prefix to
start from (--prefix; WINEDEBUG=-all, no display). The checks run in --jobs workers side
by side, each in a copy of that prefix (a wineserver of its own, so that the console
program's one pipe name meets no other check's) and a work folder of its own. Every check
starts its own simulator on a free port of 127.0.0.1. Prints one line per check as it
ends and "N passed, M failed" at the end; the exit code is 1 when a check failed.

Line ends: capsiphon writes its console text through the C runtime's text mode, as
every Windows console program does, so each "\\n" it prints arrives as "\\r\\n" in a
file. The checks assert that, then compare the text with each "\\r\\n" turned back
into "\\n", which gives the same transcript as on Linux (the requests' own CR LF pairs,
printed as "\\r\\n", arrive as "\\r\\r\\n" and become "\\r\\n" again).
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402  (shared expectations of the console text and the requests)
from harness import BANNER, LEFT_OUT, PROGRESS, project_version, unescape_log_line  # noqa: E402
from test_https import stopped_at_the_challenge, untrusted, with_host  # noqa: E402
from test_several import Pcapng  # noqa: E402
from test_extcap_control import LOG_ADD, STATUS, ERROR_DIALOG, control_packets, of_kind  # noqa: E402

USAGE = ("  usage: capsiphon ip password customdata\n"
         "  example: capsiphon 192.168.2.1 password iface=lan\n")
HINT = ("5. creating named pipe - now start wireshark.exe like this:\n"
        "wireshark.exe -k -i \\\\.\\pipe\\wireshark\n")
ERROR_PIPE_BUSY = 231
EXTCAP_QUERY = "ifaceorminor=1-lan&snaplen="  # what the extcap asks for by default
SYSTEM_DLLS = {"KERNEL32.dll", "USER32.dll", "WS2_32.dll", "msvcrt.dll", "ADVAPI32.dll", "bcrypt.dll",
               "SHELL32.dll", "Secur32.dll", "CRYPT32.dll"}

PASSWORD = "s3cret-pw"
CHALLENGE = "9f8e7d6c"
SID = "0123456789abcdef"
WAIT = 30  # seconds any single program may take before the check fails


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def normalise(raw):
    """The console text with the text mode's CR LF line ends turned back into LF."""
    return raw.decode("latin-1").replace("\r\n", "\n")


def assert_crlf_line_ends(raw):
    bare = raw.replace(b"\r\n", b"")
    if b"\n" in bare:
        raise AssertionError("a line end without CR in the console text: %r" % raw[:400])


def login_transcript(target):
    return harness.login_transcript(target, challenge=CHALLENGE)


def expected_requests(password, sid=SID, customdata="iface=lan"):
    return harness.expected_requests(password, CHALLENGE, sid, customdata)


def relayed_body_size(console):
    """Checks the progress lines (harness.check_progress); returns the body bytes they count."""
    return harness.check_progress(console).body


class Checks:
    """Runs checks one after another in a Wine prefix and a work folder of its own: several
    of these run side by side, each with its own wineserver, so that the console program's
    one pipe name never meets another check's."""

    def __init__(self, options, prefix, workdir, report):
        self.o = options
        self.prefix = prefix
        self.workdir = workdir
        self.report = report  # called with each check's line
        self.passed = 0
        self.failed = 0
        self.started = []  # every process a check starts, stopped again when it ends
        self.files = []  # the files those processes write, closed again

    def env(self, **more):
        """The environment of the processes a check starts: this worker's Wine prefix."""
        return dict(os.environ, WINEPREFIX=self.prefix, **more)

    # --- processes -------------------------------------------------------------------

    def start(self, argv, stdout, stderr=subprocess.DEVNULL, env=None, stdin=subprocess.DEVNULL):
        process = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=stderr,
                                   env=env or self.env())
        self.started.append(process)
        return process

    def wine(self, exe, *args, out, err=subprocess.DEVNULL, env=None, stdin=subprocess.DEVNULL):
        return self.start([self.o.wine, exe, *map(str, args)], stdout=out, stderr=err, env=env,
                          stdin=stdin)

    def stop_all(self):
        for process in self.started:
            if process.poll() is None:
                process.kill()
                process.wait(WAIT)
        for f in self.files:
            f.close()
        self.started, self.files = [], []

    def output(self, name):
        """A file in the work folder for a process to write; returns (path, open file)."""
        path = self.path(name)
        f = open(path, "wb")
        self.files.append(f)
        return path, f

    def path(self, name):
        return os.path.join(self.workdir, name)

    def sim(self, *args, name, password=PASSWORD, challenge=CHALLENGE):
        """Starts the simulator; returns (process, port, request log path, body path)."""
        log, body = self.path(name + ".requests"), self.path(name + ".body")
        for f in (log, body):
            if os.path.exists(f):
                os.remove(f)
        out, out_file = self.output(name + ".sim-out")
        process = self.start([self.o.sim, "--listen", "127.0.0.1", "--port", "0",
                              "--password", password, "--challenge", challenge, "--sid", SID,
                              "--log", log, "--dump-body", body, *map(str, args)],
                             stdout=out_file, stderr=subprocess.STDOUT)
        line = wait_for(out, re.compile(rb"listening on 127\.0\.0\.1:(\d+)"), process)
        return process, int(line.group(1)), log, body

    def run_capsiphon(self, *args, name, env=None):
        (out, out_file), (err, err_file) = self.output(name + ".out"), self.output(name + ".err")
        process = self.wine(self.o.exe, *args, out=out_file, err=err_file, env=env)
        code = process.wait(WAIT)
        return code, read(out), program_stderr(err)

    def start_capsiphon(self, port, name):
        """Starts a full run in the background; returns (process, console file)."""
        out, out_file = self.output(name + ".out")
        return self.wine(self.o.exe, "127.0.0.1:%d" % port, PASSWORD, "iface=lan",
                         out=out_file), out

    def start_reader(self, name, stall_ms=0, limit=None):
        """Starts the test reader; returns (process, path of what it receives)."""
        received = self.path(name + ".received")
        _, out_file = self.output(name + ".reader")
        extra = [] if limit is None else [limit]
        return self.wine(self.o.reader, windows_path(received), WAIT * 1000, stall_ms, *extra,
                         out=out_file), received

    def interrupt(self, run, out, within):
        """Sends the run Ctrl-C; checks that it cleans up and exits with 130 in time."""
        began = time.monotonic()
        run.send_signal(signal.SIGINT)  # Wine hands it to the console handler as Ctrl-C
        code = run.wait(WAIT)
        took = time.monotonic() - began
        console = normalise(read(out))
        equal(code, 128 + signal.SIGINT, "exit code")
        require(took < within, "the interrupt took %.1fs" % took)
        require(console.endswith("\ncleanup...done\n"), "last line:\n" + console[-300:])
        return console

    # --- running ---------------------------------------------------------------------

    def wine_crashed(self):
        """The program that Wine's loader was running when the loader itself died of SIGSEGV,
        or None. Debian's Wine 8 does so now and then when it ends a process whose threads
        are still running; a program's own faults end it with an exception code instead."""
        for process in self.started:
            if (process.poll() == -signal.SIGSEGV and len(process.args) > 1
                    and process.args[0] == self.o.wine):
                return os.path.basename(process.args[1])
        return None

    def check(self, title, function):
        """Runs one check; once more when Wine's loader crashed under it, saying so."""
        began = time.monotonic()
        again = ""
        for attempt in (1, 2):
            try:
                function()
                self.passed += 1
                verdict, detail = "ok  ", ""
            except Exception as error:  # one failed check must not stop the others
                crashed = self.wine_crashed()
                if attempt == 1 and crashed:
                    again = " (again: Wine's loader crashed running %s)" % crashed
                    continue  # after the clean-up below
                self.failed += 1
                verdict = "FAIL"
                detail = "\n" + "".join(traceback.format_exception_only(type(error), error))
                if not isinstance(error, AssertionError):
                    detail += traceback.format_exc()
            finally:
                self.stop_all()
            break
        self.report("%s %-64s %5.1fs%s%s" % (verdict, title, time.monotonic() - began, again,
                                              detail))

    # --- the checks ------------------------------------------------------------------

    def imports(self, exe):
        dump = subprocess.run([self.o.objdump, "-p", exe], capture_output=True, check=True,
                              timeout=WAIT).stdout.decode()
        return set(re.findall(r"DLL Name: (\S+)", dump))

    def imports_only_system_dlls(self):
        # Both shipped programs, with the TLS side (Schannel, the chain engine) linked in.
        extcap = os.path.join(os.path.dirname(self.o.shipped), "capsiphon-extcap.exe")
        for exe in (self.o.shipped, extcap):
            dlls = self.imports(exe)
            require({"KERNEL32.dll", "WS2_32.dll", "Secur32.dll", "CRYPT32.dll"} <= dlls,
                    "%s imports: %s" % (os.path.basename(exe), dlls))
            require(dlls <= SYSTEM_DLLS, "%s: DLLs beyond the system's: %s"
                    % (os.path.basename(exe), dlls - SYSTEM_DLLS))

    def tls_imports_only_system_dlls(self):
        # The 32-bit test client links the whole TLS side, which the programs link too.
        dlls = self.imports(self.o.shipped_tls_client)
        require({"Secur32.dll", "CRYPT32.dll"} <= dlls, "imports: %s" % dlls)
        require(dlls <= SYSTEM_DLLS, "DLLs beyond the system's: %s" % (dlls - SYSTEM_DLLS))

    def usage(self, args):
        code, raw, err = self.run_capsiphon(*args, name="usage%d" % len(args))
        assert_crlf_line_ends(raw)
        equal(normalise(raw), BANNER + USAGE, "console text")
        equal(code, 1, "exit code")
        equal(err, b"", "standard error")

    def options(self, exe, cases):
        """Runs `exe` with each case's arguments: (args, exit code, stdout, stderr); None
        for stdout checks it as help text instead."""
        program = os.path.basename(exe).split(".")[0]
        for number, (args, want_code, want_out, want_err) in enumerate(cases):
            (out, out_file), (err, err_file) = (self.output("options%d.out" % number),
                                                self.output("options%d.err" % number))
            code = self.wine(exe, *args, out=out_file, err=err_file).wait(WAIT)
            raw = read(out)
            what = "%s %s: " % (program, " ".join(args))
            assert_crlf_line_ends(raw)
            equal(code, want_code, what + "exit code")
            equal(normalise(program_stderr(err)), want_err, what + "standard error")
            if want_out is None:
                text = normalise(raw)
                require(text.startswith(("usage: %s " % program, "%s: " % program)),
                        what + "help text:\n" + text[:300])
                for named in ("--help", "--version", "CAPSIPHON_PASSWORD"):
                    require(named in text, what + "the help names " + named)
            else:
                equal(normalise(raw), want_out, what + "standard output")

    def console_options(self):
        unknown = BANNER + "unknown option --bogus (--help lists the options)\n" + USAGE
        self.options(self.o.exe, [
            (["--version"], 0, "capsiphon %s\ncrypto: Windows BCrypt\n" % harness.project_version(),
             ""),
            (["--help"], 0, None, ""),
            (["--bogus", "127.0.0.1", "pw", "iface=lan"], 1, unknown, ""),
            (["--", "127.0.0.1", "pw"], 1, BANNER + USAGE, ""),
        ])

    def extcap_options(self):
        self.options(self.o.extcap, [
            (["--version"], 0,
             "capsiphon-extcap %s\ncrypto: Windows BCrypt\n" % harness.project_version(), ""),
            (["--help"], 0, None, ""),
            (["--bogus"], 2, "", "capsiphon-extcap: unknown option --bogus (--help lists the options)\n"),
            (["--", "--extcap-interfaces"], 2, "",
             "capsiphon-extcap: unexpected argument number 2 after --: the extcap takes options "
             "only (--help lists them)\n"),
        ])

    def zip_package(self):
        """The ZIP that cpack -G ZIP made of the shipped (32-bit) build."""
        with zipfile.ZipFile(self.o.zip) as archive:
            names = sorted(n for n in archive.namelist() if not n.endswith("/"))
            top = os.path.basename(self.o.zip)[:-len(".zip")] + "/"
            equal(names, sorted(top + n for n in ("LICENSE", "README.html", "README.md",
                                                  "capsiphon-extcap.exe", "capsiphon.exe")),
                  "files in the ZIP")
            source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
            for paper in ("LICENSE", "README.md"):
                with open(os.path.join(source, paper), "rb") as f:
                    equal(archive.read(top + paper), f.read(), paper)
            for exe in ("capsiphon.exe", "capsiphon-extcap.exe"):
                image = archive.read(top + exe)
                pe = int.from_bytes(image[0x3C:0x40], "little")
                require(image[:2] == b"MZ" and image[pe:pe + 4] == b"PE\0\0", exe + " is no PE image")
                equal(int.from_bytes(image[pe + 4:pe + 6], "little"), 0x14C,
                      exe + ": machine (0x14c: 32-bit x86)")

    def wrong_password(self):
        sim, port, log, _ = self.sim(name="wrong-password")
        target = "127.0.0.1:%d" % port
        code, raw, _ = self.run_capsiphon(target, "not-" + PASSWORD, "iface=lan",
                                          name="wrong-password")
        assert_crlf_line_ends(raw)
        equal(normalise(raw), harness.wrong_password_transcript(target, CHALLENGE), "console text")
        equal(code, 1, "exit code")
        equal(requests(log), expected_requests("not-" + PASSWORD)[:2],
              "requests: challenge and login only, the digest over the wrong password")

    def full_run(self, packets, size, stall_ms, tls=False):
        """A whole run with a reader; with `tls`, over https with the simulator's
        certificate pinned: the console reads the same."""
        name = "full-%d" % packets + ("-tls" if tls else "")
        if tls:
            # The simulator stays up for the logout, which the check looks for.
            port, fingerprint, log, body, tls_log = self.tls_sim("--packets", packets,
                                                                 "--size", size, name=name)
            target, pin = "https://127.0.0.1:%d" % port, ["--pin", fingerprint]
        else:
            sim, port, log, body = self.sim("--packets", packets, "--size", size, "--captures", 1,
                                            name=name)
            target, pin = "127.0.0.1:%d" % port, []
        reader, received = self.start_reader(name, stall_ms)
        code, raw, err = self.run_capsiphon(*pin, target, PASSWORD, "iface=lan", name=name)
        reader_code = reader.wait(WAIT)
        if not tls:
            sim.wait(WAIT)

        console = normalise(raw)
        equal(code, 0, "exit code:\n" + console[-300:])
        equal(reader_code, 0, "reader's exit code (%s)" % read(self.path(name + ".reader")))
        equal(err, b"", "standard error")
        assert_crlf_line_ends(raw)
        head = login_transcript(target) + HINT
        equal(console[:len(head)], head, "transcript up to the hint")
        lines = console[len(head):].split("\n")
        equal(lines[-2:], ["cleanup...done", ""], "last line")
        require(len(lines) > 2 and all(PROGRESS.fullmatch(line) or LEFT_OUT.fullmatch(line)
                                       for line in lines[:-2]),
                "between the hint and cleanup...done only progress lines:\n" + console[-600:])
        sent = read_when_whole(body, 24 + packets * (16 + size))
        require(len(sent) == 24 + packets * (16 + size), "simulator sent %d bytes" % len(sent))
        equal(relayed_body_size(console), len(sent), "body bytes on the progress lines")
        got = read(received)
        require(got == sent, "reader got %d bytes, the simulator sent %d; first difference at %s"
                % (len(got), len(sent), first_difference(got, sent)))
        if not tls:
            # The simulator ends after the capture (--captures 1), before the logout comes.
            equal(requests(log), expected_requests(PASSWORD)[:3], "requests")
            return
        equal(requests(log), with_host(expected_requests(PASSWORD), "127.0.0.1:%d" % port),
              "requests: login, capture, logout, each with its Host")
        # A session per request; an IP address is never sent as SNI.
        handshakes = read(tls_log).decode().splitlines()
        require(len(handshakes) == 4 and all(re.fullmatch(r"handshake TLSv1\.[23] sni=-", line)
                                             for line in handshakes),
                "the simulator's TLS log: %r" % handshakes)

    def refused_pipe(self):
        holder_out, out_file = self.output("holder.out")
        holder = self.wine(self.o.holder, WAIT * 1000, out=out_file, stdin=subprocess.PIPE)
        held = wait_for(holder_out, re.compile(rb"second instance: error (\d+): (.*)\r?\nholding"),
                        holder)
        equal(int(held.group(1)), ERROR_PIPE_BUSY, "the holder's second instance")
        system_text = held.group(2).decode("latin-1").rstrip("\r")

        sim, port, _, body = self.sim("--packets", 40, "--size", 100, "--captures", 1,
                                      name="refused")
        # Wine's relay trace shows the arguments of each MessageBoxA call on standard
        # error; the prefix limits it to that one function (RelayInclude).
        env = self.env(WINEDEBUG="-all,+relay")
        code, raw, err = self.run_capsiphon("127.0.0.1:%d" % port, PASSWORD, "iface=lan",
                                            name="refused", env=env)
        holder.stdin.close()
        equal(holder.wait(WAIT), 0, "holder's exit code")

        console = normalise(raw)
        equal(code, 1, "exit code")
        target = "127.0.0.1:%d" % port
        equal(console, BANNER + login_transcript(target)[len(BANNER):] + HINT + "cleanup...done\n",
              "the run ends right after the refusal, relaying nothing")
        require(b"is held by another program, perhaps another capsiphon" in err,
                "standard error tells how to recover:\n%r" % err[-400:])
        quoted = r'[0-9a-f]{8,16} "((?:[^"\\]|\\.)*)"'
        boxes = re.findall(r"Call user32\.MessageBoxA\(([0-9a-f]{8,16}),%s,%s,([0-9a-f]{8,16})\)"
                           % (quoted, quoted), err.decode("latin-1"))
        equal(len(boxes), 1, "MessageBoxA calls in the relay trace")
        owner, text, caption, kind = boxes[0]
        equal(int(owner, 16), 0, "owner window")
        equal(unescape_log_line(text).decode("latin-1").rstrip("\r\n"), system_text,
              "box text: the system's text for error %d" % ERROR_PIPE_BUSY)
        equal(unescape_log_line(caption), b"GetLastError", "caption")
        equal(int(kind, 16), 0x40, "type: MB_OK | MB_ICONINFORMATION")

    def interrupt_waiting_for_reader(self):
        sim, port, _, _ = self.sim("--packets", 5, name="interrupt-wait")
        run, out = self.start_capsiphon(port, "interrupt-wait")
        wait_for(out, re.compile(re.escape(HINT.replace("\n", "\r\n").encode())), run)
        time.sleep(0.3)
        require(run.poll() is None, "capsiphon did not wait for a reader")
        console = self.interrupt(run, out, within=5)
        require(console.endswith(HINT + "cleanup...done\n"),
                "cleanup...done right after the hint:\n" + console[-300:])

    def interrupt_blocked_write(self):
        packets, size = 2000, 134
        sim, port, _, body = self.sim("--packets", packets, "--size", size, name="interrupt-write")
        # A reader that opens the pipe and then does not read for a while: the pipe's
        # 64 KiB fill up and the next write blocks. It reads once the run has ended.
        reader, received = self.start_reader("interrupt-write", stall_ms=8000)
        run, out = self.start_capsiphon(port, "interrupt-write")
        wait_until_quiet(out, run)
        before = normalise(read(out))
        require(run.poll() is None, "capsiphon ended before the interrupt:\n" + before[-300:])
        relayed = relayed_body_size(before)
        require(65536 <= relayed < packets * (16 + size),
                "the relay stalled at a full pipe, not at %d body bytes" % relayed)
        console = self.interrupt(run, out, within=4)
        equal(relayed_body_size(console), relayed, "no chunk relayed after the interrupt")
        dropped = re.search(r"\n(\d+) bytes received from the router were not written to the pipe\n",
                            console)
        require(dropped, "the console tells what was not written:\n" + console[-300:])
        written = relayed - int(dropped.group(1))
        equal(reader.wait(WAIT), 0, "reader's exit code")
        equal(read(received), read(body)[:written], "the reader got every byte written")

    def interrupt_slow_router(self):
        packets, size = 200, 100
        sim, port, _, body = self.sim("--packets", packets, "--size", size, "--rate", 10,
                                      name="interrupt-receive")
        reader, received = self.start_reader("interrupt-receive")
        run, out = self.start_capsiphon(port, "interrupt-receive")
        wait_for(out, re.compile(rb"(bytes received .*\r\n){3}"), run)
        console = self.interrupt(run, out, within=3)
        equal(reader.wait(WAIT), 0, "reader's exit code")
        relayed = relayed_body_size(console)
        require(0 < relayed < 24 + packets * (16 + size), "relayed %d body bytes" % relayed)
        # The simulator writes its record of the body as it sends, buffered; it
        # catches up once its next send finds the connection gone.
        deadline = time.monotonic() + 5
        while len(read(body)) < relayed and time.monotonic() < deadline:
            time.sleep(0.05)
        equal(read(received), read(body)[:relayed],
              "the reader got every byte relayed before the interrupt")

    def late_reader_gets_everything(self):
        # The reader starts reading only after the run has given up waiting for it:
        # closing the pipe must not discard what it holds.
        sim, port, _, body = self.sim("--packets", 20, "--size", 100, "--captures", 1,
                                      name="late-reader")
        # The reader waits far longer than the run's flush may (5 s), so that a slow
        # start under a busy Wine cannot make a run that does not wait look like one that
        # does.
        reader, received = self.start_reader("late-reader", stall_ms=20000)
        began = time.monotonic()
        code, raw, _ = self.run_capsiphon("127.0.0.1:%d" % port, PASSWORD, "iface=lan",
                                          name="late-reader")
        took = time.monotonic() - began
        equal(code, 0, "exit code")
        require(normalise(raw).endswith("\ncleanup...done\n"), "last line")
        require(took < 15, "the run waited %.1fs for a reader that does not read" % took)
        equal(reader.wait(WAIT), 0, "reader's exit code")
        sent = read(body)
        equal(len(sent), 2344, "body size")
        equal(read(received), sent, "what the late reader got")

    def reader_leaving_ends_the_run(self):
        sim, port, _, _ = self.sim("--packets", 10 ** 9, "--size", 200, name="reader-leaves")
        reader, received = self.start_reader("reader-leaves", limit=4096)
        code, raw, err = self.run_capsiphon("127.0.0.1:%d" % port, PASSWORD, "iface=lan",
                                            name="reader-leaves")
        console = normalise(raw)
        equal(code, 0, "exit code")
        require(console.endswith("\nthe reader closed the pipe - capture stopped\ncleanup...done\n"),
                "last lines:\n" + console[-300:])
        equal(reader.wait(WAIT), 0, "reader's exit code")
        require(len(read(received)) >= 4096, "the reader got its 4 KiB")

    def extcap_reader_leaving_a_silent_router(self):
        """capsiphon-extcap.exe, too, sees Wireshark close its pipe while the router sends
        nothing: the read kept under way on the pipe ends, and the run with it."""
        sim, port, log, _ = self.sim("--packets", 5, "--hold-ms", 120000, name="extcap-silent")
        pipe = "\\\\.\\pipe\\wireshark_extcap_capsiphon_silent"
        received = self.path("extcap-silent.received")
        server_out, server_file = self.output("extcap-silent.server")
        server = self.wine(self.o.server, pipe, windows_path(received), WAIT * 1000, 24,
                           out=server_file)
        wait_for(server_out, re.compile(rb"listening"), server)
        (out, out_file), (err, err_file) = (self.output("extcap-silent.out"),
                                            self.output("extcap-silent.err"))
        began = time.monotonic()
        run = self.wine(self.o.extcap, "--capture", "--extcap-interface", "capsiphon", "--fifo",
                        pipe, "--address", "127.0.0.1:%d" % port, "--no-resume", out=out_file,
                        err=err_file, env=self.env(CAPSIPHON_PASSWORD=PASSWORD))
        code = run.wait(WAIT)
        took = time.monotonic() - began
        equal(server.wait(WAIT), 0, "the pipe server's exit code: %s" % read(server_out))
        equal((code, read(out), program_stderr(err)), (0, b"", b""), "exit code, stdout, stderr")
        require(took < WAIT, "the run waited %.1fs" % took)
        require(requests(log)[-1].startswith(b"GET /login_sid.lua?logout=1"), "logged out")

    def reader_leaving_a_silent_router(self, tls=False):
        # The router sends a little, then nothing for two minutes: the reader's leaving
        # must end the run all the same.
        name = "silent-router" + ("-tls" if tls else "")
        if tls:
            port, fingerprint, log, _, _ = self.tls_sim("--packets", 5, "--hold-ms", 120000,
                                                        name=name)
            target = ["--pin", fingerprint, "https://127.0.0.1:%d" % port]
        else:
            sim, port, log, _ = self.sim("--packets", 5, "--hold-ms", 120000, name=name)
            target = ["127.0.0.1:%d" % port]
        reader, _ = self.start_reader(name, limit=100)
        code, raw, _ = self.run_capsiphon(*target, PASSWORD, "iface=lan", name=name)
        console = normalise(raw)
        equal(code, 0, "exit code")
        require(console.endswith("\nthe reader closed the pipe - capture stopped\ncleanup...done\n"),
                "last lines:\n" + console[-300:])
        equal(reader.wait(WAIT), 0, "reader's exit code")
        require(requests(log)[-1].startswith(b"GET /login_sid.lua?logout=1"), "logged out")

    def non_ascii_password(self):
        # The published vector: challenge 1234567z, password äbc.
        sim, port, log, body = self.sim("--packets", 30, "--captures", 1, name="umlaut",
                                        password="\u00e4bc", challenge="1234567z")
        reader, received = self.start_reader("umlaut")
        env = self.env(LANG="C.UTF-8")
        code, raw, _ = self.run_capsiphon("127.0.0.1:%d" % port, "\u00e4bc", "iface=lan",
                                          name="umlaut", env=env)
        equal(code, 0, "exit code:\n" + normalise(raw)[-300:])
        equal(reader.wait(WAIT), 0, "reader's exit code")
        logged = requests(log)
        equal(logged[1], b"GET /login_sid.lua?username=&response="
              b"1234567z-9e224a41eeefa284df7bb0f26c2913e2 HTTP/1.0\r\n\r\n", "login request")
        equal(read(received), read(body), "body")

    def pbkdf2_login_with_a_user(self):
        sim, port, log, body = self.sim("--packets", 300, "--size", 200, "--captures", 1,
                                        "--scheme", "pbkdf2", "--users", "admin,fritz3456*",
                                        "--username", "fritz3456", name="pbkdf2",
                                        password="1example!", challenge="2$10000$5A1711$2000$5A1722")
        reader, received = self.start_reader("pbkdf2")
        code, raw, _ = self.run_capsiphon("127.0.0.1:%d" % port, "1example!", "iface=lan",
                                          name="pbkdf2")
        console = normalise(raw)
        equal(code, 0, "exit code:\n" + console[-300:])
        require("challenge=2$10000$5A1711$2000$5A1722\nuser=fritz3456\n\n" in console,
                "challenge and user lines:\n" + console[:600])
        equal(requests(log)[1], b"GET /login_sid.lua?username=fritz3456&response=5A1722$"
              b"1798a1672bca7c6463d6b245f82b53703b0f50813401b03e4045a5861e689adb HTTP/1.0\r\n\r\n",
              "login request")
        equal(reader.wait(WAIT), 0, "reader's exit code")
        equal(read(received), read(body), "body")

    def second_interrupt_ends_at_once(self):
        sim, port, _, _ = self.sim("--packets", 10 ** 9, "--size", 1000, name="double-interrupt")
        self.start_reader("double-interrupt")
        run, out = self.start_capsiphon(port, "double-interrupt")
        wait_for(out, re.compile(rb"(bytes received .*\r\n){50}"), run)
        began = time.monotonic()
        run.send_signal(signal.SIGINT)
        time.sleep(0.005)
        run.send_signal(signal.SIGINT)
        code = run.wait(WAIT)
        equal(code, 128 + signal.SIGINT, "exit code")
        require(time.monotonic() - began < 5, "the second interrupt did not end the run at once")

    def extcap_into_wiresharks_pipe(self, stop_after=None, tls=False):
        """capsiphon-extcap.exe writes into a pipe made as Wireshark makes it; with
        `stop_after`, the pipe's reader closes after that many bytes; with `tls`, over
        https with the simulator's certificate pinned."""
        name = ("byte-exact" if stop_after is None else "reader-stops") + ("-tls" if tls else "")
        packets = 400 if stop_after is None else 10 ** 9
        if tls:
            # The simulator stays up for the logout, which the check looks for.
            port, fingerprint, log, body, _ = self.tls_sim("--packets", packets, "--size", 300,
                                                           name="extcap-" + name)
            address, pin = "https://127.0.0.1:%d" % port, ["--pin", fingerprint]
        else:
            sim, port, log, body = self.sim("--packets", packets, "--size", 300,
                                            name="extcap-" + name,
                                            *([] if stop_after else ["--captures", 1]))
            address, pin = "127.0.0.1:%d" % port, []
        pipe = "\\\\.\\pipe\\wireshark_extcap_capsiphon_%s" % name.replace("-", "_")
        received = self.path("extcap-%s.received" % name)
        server_out, server_file = self.output("extcap-%s.server" % name)
        server = self.wine(self.o.server, pipe, windows_path(received), WAIT * 1000,
                           *([] if stop_after is None else [stop_after]), out=server_file)
        wait_for(server_out, re.compile(rb"listening"), server)
        (out, out_file), (err, err_file) = (self.output("extcap-%s.out" % name),
                                            self.output("extcap-%s.err" % name))
        env = self.env(CAPSIPHON_PASSWORD=PASSWORD)
        run = self.wine(self.o.extcap, "--capture", "--extcap-interface", "capsiphon", "--fifo",
                        pipe, "--address", address, *pin, "--no-resume", out=out_file,
                        err=err_file, env=env)
        code = run.wait(WAIT)
        equal(server.wait(WAIT), 0, "the pipe server's exit code: %s" % read(server_out))
        equal((code, read(out), program_stderr(err)), (0, b"", b""),
              "exit code, stdout, stderr")
        got = read(received)
        if stop_after is None:
            sent = read_when_whole(body, 24 + packets * (16 + 300)) if tls else read(body)
            require(len(sent) > 100000, "body of %d bytes" % len(sent))
            require(got == sent, "the pipe got %d bytes, the simulator sent %d" % (len(got), len(sent)))
        else:
            require(len(got) >= stop_after, "the reader got %d bytes" % len(got))
        if tls:
            equal(requests(log), with_host(expected_requests(PASSWORD, customdata=EXTCAP_QUERY),
                                           "127.0.0.1:%d" % port),
                  "requests: login, capture, logout, each with its Host")

    def one_resumed_reset(self):
        """capsiphon.exe --resume: the router resets the capture inside a record. Windows
        reports the reset in recv() and the run logs in again; Wine (8.0) takes the
        socket's error for itself and hands the program an orderly end, which ends the run.
        Either way the pipe gets whole records only: the cut record never reaches it."""
        name = "resumed-reset"
        sim, port, log, body = self.sim("--packets", 300, "--drop-capture", 3000, name=name)
        reader, received = self.start_reader(name)
        env = self.env(CAPSIPHON_RESUME_WAIT_MS="20")
        code, raw, err = self.run_capsiphon("--resume", "127.0.0.1:%d" % port, PASSWORD,
                                            "iface=lan", name=name, env=env)
        reader_code = reader.wait(WAIT)
        console = normalise(raw)
        equal(code, 0, "exit code:\n" + console[-600:])
        equal(reader_code, 0, "reader's exit code (%s)" % read(self.path(name + ".reader")))
        equal(err, b"", "standard error")
        sent = read(body)
        record = 16 + 120
        before = (3000 - 24) // record
        got = read(received)
        logged = requests(log)
        challenges = logged.count(expected_requests(PASSWORD)[0])
        if "capture interrupted: " in console:
            require(re.search(r"\ncapture interrupted: error receiving: [^\n]+ - logging in "
                              r"again in 1 s\n", console), "the wait's line:\n" + console[-2000:])
            require(re.search(r"\ncapture resumed after \d+ s; packets in between are missing\n",
                              console), "the resumed line:\n" + console[-2000:])
            whole = [sent[at:at + record] for at in range(24, len(sent), record)]
            expected = sent[:24] + b"".join(whole[:before] + whole)
            equal(challenges, 2, "challenges: " + repr(logged))
        else:
            expected = sent[:24 + before * record]
            equal(challenges, 1, "challenges: " + repr(logged))
            require(console.endswith("\ncleanup...done\n"), "last line:\n" + console[-300:])
        require(got == expected, "the pipe got %d bytes, expected %d; first difference at %s"
                % (len(got), len(expected), first_difference(got, expected)))

    def one_resumed_tls_error(self):
        """capsiphon.exe --resume over https: a record that does not decrypt cuts the first
        capture inside a record. Under Wine too that is a failed receive, so the run logs in
        again and resumes; the pipe gets one stream of whole records: those of the first
        capture that arrived whole, then all of the second."""
        name = "resumed-tls"
        packets, size, cut = 300, 150, 5000
        port, fingerprint, log, body, _ = self.tls_sim(
            "--tls-corrupt", cut, "--tls-corrupt-once", "--packets", packets, "--size", size,
            name=name)
        reader, received = self.start_reader(name)
        env = self.env(CAPSIPHON_PASSWORD=PASSWORD, CAPSIPHON_RESUME_WAIT_MS="100")
        code, raw, err = self.run_capsiphon("--resume", "--pin", fingerprint,
                                            "https://127.0.0.1:%d" % port, "-", "iface=lan",
                                            name=name, env=env)
        reader_code = reader.wait(WAIT)
        console = normalise(raw)
        equal(code, 0, "exit code:\n" + console[-600:])
        equal(reader_code, 0, "reader's exit code (%s)" % read(self.path(name + ".reader")))
        equal(err, b"", "standard error")
        require(re.search(r"\ncapture interrupted: [^\n]+ - logging in again in 1 s\n", console),
                "the wait's line:\n" + console[-2000:])
        require(re.search(r"\ncapture resumed after \d+ s; packets in between are missing\n",
                          console), "the resumed line:\n" + console[-2000:])
        require(console.endswith("\ncleanup...done\n"), "last line:\n" + console[-300:])

        logged = requests(log)
        challenge, login, capture, logout = with_host(expected_requests(PASSWORD),
                                                      "127.0.0.1:%d" % port)
        equal([logged.count(r) for r in (challenge, login, capture, logout)], [2, 2, 2, 1],
              "challenges, logins, captures, logouts: %r" % logged)
        notes = [line for line in logged if line.startswith(b"# ")]
        require(len(notes) == 1 and notes[0].startswith(b"# tls-corrupt: capture cut by a "
                                                        b"corrupt record after %d " % cut),
                "the simulator's note of the cut: %r" % notes)

        # One pcap stream: the header, then records whose lengths add up to its end.
        got = read(received)
        require(len(got) >= 24, "the reader got %d bytes" % len(got))
        lengths, at = [], 24
        while at + 16 <= len(got):
            lengths.append(int.from_bytes(got[at + 8:at + 12], "little"))
            at += 16 + lengths[-1]
        equal(at, len(got), "the end of the last record (record lengths %r)" % lengths[-3:])
        record = 16 + size
        before = (cut - 24) // record
        equal((len(lengths), set(lengths)), (before + packets, {size}),
              "records: those of the first capture that arrived whole, then the second's")
        sent = read_when_whole(body, 24 + packets * record)
        equal(len(sent), 24 + packets * record, "the body the simulator sent")
        whole = [sent[at:at + record] for at in range(24, len(sent), record)]
        expected = sent[:24] + b"".join(whole[:before] + whole)
        require(got == expected, "the pipe got %d bytes, expected %d; first difference at %s"
                % (len(got), len(expected), first_difference(got, expected)))

    def several_into_named_pipe(self):
        """Two interfaces in one run: one pcapng stream, both interfaces, every packet."""
        sim, port, log, _ = self.sim("--iface", "1-lan:packets=30,size=90",
                                     "--iface", "2-1:link=101,order=big,magic=nano,packets=20",
                                     name="several")
        reader, received = self.start_reader("several")
        code, raw, err = self.run_capsiphon("127.0.0.1:%d" % port, PASSWORD, "iface=1-lan",
                                            "iface=2-1", name="several")
        reader_code = reader.wait(WAIT)
        console = normalise(raw)
        equal(code, 0, "exit code (%s)" % console[-400:])
        equal(reader_code, 0, "reader's exit code")
        equal(err, b"", "standard error")
        require("\n[1] bytes received " in console and "\n[2] bytes received " in console,
                "numbered progress lines:\n" + console[-600:])
        merged = Pcapng(read(received))
        equal(merged.application, ("capsiphon " + project_version()).encode(), "shb_userappl")
        equal([(i["name"], i["link"]) for i in merged.interfaces], [("1-lan", 1), ("2-1", 101)],
              "interfaces")
        equal([sum(p[0] == n for p in merged.packets) for n in (0, 1)], [30, 20], "packets")
        equal(requests(log)[-1], harness.logout_request(SID), "the last request")

    def extcap_several_into_wiresharks_pipe(self):
        """capsiphon-extcap.exe with two interfaces: one pcapng stream into Wireshark's pipe."""
        sim, port, log, _ = self.sim("--iface", "1-lan:packets=30,size=90",
                                     "--iface", "2-1:link=101,order=big,magic=nano,packets=20",
                                     name="extcap-several")
        pipe = "\\\\.\\pipe\\wireshark_extcap_capsiphon_several"
        received = self.path("extcap-several.received")
        server_out, server_file = self.output("extcap-several.server")
        server = self.wine(self.o.server, pipe, windows_path(received), WAIT * 1000,
                           out=server_file)
        wait_for(server_out, re.compile(rb"listening"), server)
        (out, out_file), (err, err_file) = (self.output("extcap-several.out"),
                                            self.output("extcap-several.err"))
        env = self.env(CAPSIPHON_PASSWORD=PASSWORD)
        run = self.wine(self.o.extcap, "--capture", "--extcap-interface", "capsiphon", "--fifo",
                        pipe, "--address", "127.0.0.1:%d" % port, "--iface", "1-lan,2-1",
                        out=out_file, err=err_file, env=env)
        code = run.wait(WAIT)
        equal(server.wait(WAIT), 0, "the pipe server's exit code: %s" % read(server_out))
        equal((code, read(out), program_stderr(err)), (0, b"", b""),
              "exit code, stdout, stderr")
        merged = Pcapng(read(received))
        equal([(i["name"], i["link"]) for i in merged.interfaces], [("1-lan", 1), ("2-1", 101)],
              "interfaces")
        equal([sum(p[0] == n for p in merged.packets) for n in (0, 1)], [30, 20], "packets")

    def extcap_control_pipes(self):
        """capsiphon-extcap.exe with Wireshark's control pipes (named pipes, as Wireshark
        makes them and waits for) during a capture that a TLS error cuts and that resumes:
        the status bar messages and log lines, and one pcapng stream in the data pipe."""
        name = "extcap-control"
        port, fingerprint, log, _, _ = self.tls_sim(
            "--tls-corrupt", 5000, "--tls-corrupt-once", "--packets", 300, "--size", 150,
            name=name)
        prefix = "\\\\.\\pipe\\wireshark_control_capsiphon_check"
        data, control = self.path(name + ".received"), self.path(name + ".control")
        server_out, server_file = self.output(name + ".server")
        server = self.wine(os.path.join(os.path.dirname(self.o.server), "control_server.exe"),
                           prefix, windows_path(data), windows_path(control), WAIT * 1000,
                           out=server_file)
        wait_for(server_out, re.compile(rb"listening"), server)
        (out, out_file), (err, err_file) = self.output(name + ".out"), self.output(name + ".err")
        env = self.env(CAPSIPHON_PASSWORD=PASSWORD, CAPSIPHON_RESUME_WAIT_MS="100")
        target = "https://127.0.0.1:%d" % port
        run = self.wine(self.o.extcap, "--capture", "--extcap-interface", "capsiphon", "--fifo",
                        prefix + "_data", "--extcap-control-in", prefix + "_ws_to_ext",
                        "--extcap-control-out", prefix + "_ext_to_ws", "--address", target,
                        "--pin", fingerprint, out=out_file, err=err_file, env=env)
        code = run.wait(WAIT)
        equal(server.wait(WAIT), 0, "the pipes' server: %s" % read(server_out))
        equal((code, read(out), program_stderr(err)), (0, b"", b""), "exit code, stdout, stderr")
        packets = control_packets(read(control))
        statuses = of_kind(packets, STATUS)
        equal(statuses[:2], ["capsiphon: logging in to " + target,
                             "capsiphon: capture running: 1-lan"], "the first statuses")
        require(re.match(r"capsiphon: capture interrupted: error receiving: .+ - logging in again "
                         r"in 1 s$", statuses[2]), "the interruption: %r" % statuses)
        require(re.match(r"capsiphon: capture resumed after \d+ s; packets in between are "
                         r"missing$", statuses[3]), "the resumption: %r" % statuses)
        equal(statuses[4:], ["capsiphon: the router ended the capture; logging out"],
              "the last status")
        lines = of_kind(packets, LOG_ADD)
        equal(sum(line.startswith("3. get sid: ") for line in lines), 2, "logins: %r" % lines)
        equal(lines[-1], "logged out\n", "the last log line")
        equal(of_kind(packets, ERROR_DIALOG), [], "error dialogs")
        for _, _, payload in packets:
            require(PASSWORD not in payload and SID not in payload, "a secret in %r" % payload)
        logged = requests(log)
        equal(sum(r.startswith(b"GET /login_sid.lua?logout=1") for r in logged), 1,
              "logouts: %r" % logged)
        stream = read(data)
        require(stream[:4] == b"\x0a\x0d\x0d\x0a", "the data pipe holds pcapng")
        require(len(Pcapng(stream).packets) > 0, "packets in the data pipe")

    def platform_unit_checks(self):
        out, out_file = self.output("unit.out")
        code = self.wine(self.o.unit, out=out_file).wait(WAIT)
        equal(code, 0, "unit checks:\n" + read(out).decode("latin-1"))


    # --- TLS through Schannel (tls_client.exe against the simulator's HTTPS) -----------

    def tls_sim(self, *args, name):
        """Starts the simulator over TLS; returns (port, its fingerprint, request log, body,
        TLS log)."""
        tls_log = self.path(name + ".tls-log")
        if os.path.exists(tls_log):
            os.remove(tls_log)
        _, port, log, body = self.sim("--tls", "--tls-log", tls_log, *args, name=name)
        printed = re.search(rb"certificate sha256 ([0-9A-F:]{95})\r?\n",
                            read(self.path(name + ".sim-out")))
        require(printed, "the simulator printed no fingerprint")
        return port, printed.group(1).decode(), log, body, tls_log

    def start_tls_client(self, port, host, pin, *capture, name, timeout_ms=None):
        """Starts tls_client.exe; returns (process, path of its output)."""
        out, out_file = self.output(name + ".client")
        limit = [] if timeout_ms is None else ["--timeout", timeout_ms]
        return self.wine(self.o.tls_client, *limit, port, host, pin or "-", *capture,
                         out=out_file), out

    def tls_client(self, port, host, pin, *capture, name, timeout_ms=None):
        """Runs tls_client.exe; returns its exit code and its lines as {first word: rest}."""
        client, out = self.start_tls_client(port, host, pin, *capture, name=name,
                                            timeout_ms=timeout_ms)
        return client.wait(WAIT * 2), client_lines(out)

    def tls_pinned_capture(self):
        """A pinned login, capture and logout over Schannel: the body arrives byte-exact."""
        port, fingerprint, log, body, tls_log = self.tls_sim("--packets", 2000, "--size", 134,
                                                             name="tls-capture")
        received = self.path("tls-capture.received")
        # The pin in lower case without colons: the form does not matter.
        code, lines = self.tls_client(port, "127.0.0.1", fingerprint.replace(":", "").lower(),
                                      PASSWORD, windows_path(received), name="tls-capture")
        handshake = re.fullmatch(r"ok version=(TLSv1\.[23]) fingerprint=(\S+) reason=",
                                 lines.get("handshake", ""))
        require(handshake, "handshake: %r" % lines)
        equal(handshake.group(2), fingerprint, "the fingerprint of the certificate")
        equal(lines.get("login"), "ok", "login")
        sent = read(body)
        require(len(sent) == 24 + 2000 * (16 + 134), "simulator sent %d bytes" % len(sent))
        equal(lines.get("capture"), "end=closed bytes=%d error=" % len(sent), "capture")
        got = read(received)
        require(got == sent, "got %d bytes, the simulator sent %d; first difference at %s"
                % (len(got), len(sent), first_difference(got, sent)))
        equal(code, 0, "exit code")
        equal(requests(log), expected_requests(PASSWORD), "requests: login, capture, logout")
        # One handshake alone, then one per request; an IP address is never sent as SNI.
        equal(read(tls_log).decode().splitlines(),
              ["handshake %s sni=-" % handshake.group(1)] * 5, "the simulator's TLS log")

    def tls_pin_decides_alone(self):
        """A certificate for another name: a pin accepts it for an address or a name (sent as
        SNI); a pin of other bytes refuses it, before any request."""
        port, fingerprint, log, _, tls_log = self.tls_sim("--tls-name", "other.example",
                                                          name="tls-pin")
        wrong = fingerprint[:-2] + ("00" if fingerprint[-2:] != "00" else "01")
        accepted = r"ok version=TLSv1\.[23] fingerprint=%s reason=" % fingerprint
        rows = [("127.0.0.1", fingerprint, 0, accepted),
                ("localhost", fingerprint, 0, accepted),
                ("127.0.0.1", wrong, 1, "pin_mismatch version= fingerprint=%s reason=" % fingerprint)]
        for number, (host, pin, want_code, want) in enumerate(rows):
            code, lines = self.tls_client(port, host, pin, name="tls-pin%d" % number)
            require(re.fullmatch(want, lines.get("handshake", "")),
                    "%s with pin %s: %r" % (host, pin, lines))
            equal(code, want_code, "exit code")
        handshakes = read(tls_log).decode().splitlines()
        equal([line.split(" ")[-1] for line in handshakes], ["sni=-", "sni=localhost", "sni=-"],
              "SNI: host names only")
        equal(read(log), b"", "requests")

    def tls_untrusted_refused(self):
        """Unpinned, the simulator's self-signed certificate is not trusted: no request goes out."""
        port, fingerprint, log, _, _ = self.tls_sim(name="tls-untrusted")
        code, lines = self.tls_client(port, "127.0.0.1", None, PASSWORD, "unused",
                                      name="tls-untrusted")
        equal(lines.get("handshake"), "not_trusted version= fingerprint=%s "
              "reason=self-signed certificate" % fingerprint, "handshake")
        equal(code, 1, "exit code")
        equal(read(log), b"", "requests")

    def tls_refused_servers(self):
        """A server that answers in plain HTTP, and one that speaks only TLS 1.1, both fail."""
        for pin in (None, "AB" * 32):
            _, port, _, _ = self.sim(name="tls-plain")
            code, lines = self.tls_client(port, "127.0.0.1", pin, name="tls-plain")
            equal(lines.get("handshake"), "failed version= fingerprint= reason=the server answered "
                  "in plain HTTP, not in TLS", "plain HTTP, pin %s" % pin)
            equal(code, 1, "exit code")
            self.stop_all()
        port, fingerprint, log, _, _ = self.tls_sim("--tls-version", "1.1", name="tls-old")
        code, lines = self.tls_client(port, "127.0.0.1", fingerprint, PASSWORD, "unused",
                                      name="tls-old")
        require(re.fullmatch(r"failed version= fingerprint=\S* reason=TLS error: .+",
                             lines.get("handshake", "")), "TLS 1.1: %r" % lines)
        equal(code, 1, "exit code")
        equal(read(log), b"", "requests")

    def tls_stream_ends(self):
        """A close without close_notify is the end of the stream; a record that does not
        decrypt is a failed receive, after what came before it."""
        rows = [(["--tls-no-close-notify"], "closed", None),
                (["--tls-corrupt", 5000], "failed", 5000),
                (["--tls-corrupt", 0], "failed", 0)]
        for number, (options, end, cut) in enumerate(rows):
            name = "tls-end%d" % number
            port, fingerprint, _, body, _ = self.tls_sim("--packets", 200, "--size", 100,
                                                         *options, name=name)
            received = self.path(name + ".received")
            code, lines = self.tls_client(port, "127.0.0.1", fingerprint, PASSWORD,
                                          windows_path(received), name=name)
            # The simulator records the whole body once it has sent it, which may be after
            # the client has given up on a broken stream.
            deadline = time.monotonic() + WAIT
            while len(read(body)) < 24 + 200 * (16 + 100) and time.monotonic() < deadline:
                time.sleep(0.05)
            sent = read(body)
            want = sent if cut is None else sent[:cut]
            capture = lines.get("capture", "")
            require(capture.startswith("end=%s bytes=%d error=%s" % (
                end, len(want), "TLS error: " if end == "failed" else "")),
                "%s: capture %r" % (options, capture))
            if end == "closed":
                equal(capture, "end=closed bytes=%d error=" % len(want), "%s: capture" % options)
            equal(read(received), want, "%s: the body received" % options)
            equal(code, 0, "exit code")
            self.stop_all()

    def tls_waits_end(self):
        """A server that takes the connection and never answers: the handshake ends at its
        time limit, or at once on Ctrl-C; Ctrl-C also ends a receive of the stream."""
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            port = silent.getsockname()[1]
            # Without the limit the handshake would wait for ever, past this check's wait.
            code, lines = self.tls_client(port, "127.0.0.1", None, name="tls-timeout",
                                          timeout_ms=1000)
            # The system's text for WSAETIMEDOUT (Wine has none: "error 10060").
            require(re.fullmatch(r"failed version= fingerprint= reason=(.*(timed out|did not "
                                 r"properly respond).*|error 10060)", lines.get("handshake", "")),
                    "handshake: %r" % lines)
            equal(code, 1, "exit code")
            client, out = self.start_tls_client(port, "127.0.0.1", None, name="tls-interrupt")
            wait_for(out, re.compile(rb"connected\r\n"), client)
            client.send_signal(signal.SIGINT)  # Wine hands it to the console handler as Ctrl-C
            equal(client.wait(WAIT), 1, "exit code")
            equal(client_lines(out).get("handshake"),
                  "interrupted version= fingerprint= reason=interrupted", "handshake")
        port, fingerprint, _, body, _ = self.tls_sim("--packets", 100000, "--rate", 50,
                                                     name="tls-interrupt-stream")
        client, out = self.start_tls_client(port, "127.0.0.1", fingerprint, PASSWORD,
                                            windows_path(self.path("tls-interrupt.received")),
                                            name="tls-interrupt-stream")
        wait_for(out, re.compile(rb"receiving\r\n"), client)
        client.send_signal(signal.SIGINT)
        equal(client.wait(WAIT), 0, "exit code")
        capture = re.fullmatch(r"end=interrupted bytes=(\d+) error=",
                               client_lines(out).get("capture", ""))
        require(capture and int(capture.group(1)) > 0, "capture: %r" % client_lines(out))

    def tls_console_untrusted(self):
        """capsiphon.exe over https, unpinned: the self-signed certificate stops the run in
        its first connection with the fingerprint to pin, before any request."""
        port, fingerprint, log, _, _ = self.tls_sim(name="tls-console-untrusted")
        target = "https://127.0.0.1:%d" % port
        code, raw, err = self.run_capsiphon(target, PASSWORD, "iface=lan",
                                            name="tls-console-untrusted")
        assert_crlf_line_ends(raw)
        equal(normalise(raw), stopped_at_the_challenge(
            target, "error - " + untrusted("self-signed certificate", fingerprint)),
              "console text")
        equal(code, 1, "exit code")
        equal(err, b"", "standard error")
        equal(read(log), b"", "requests")

    # --- files and standard output (-w, -b, -w -) --------------------------------------

    def write_file(self):
        """-w FILE: the capture in a file, resuming by default, so pcapng; no pipe is made."""
        name = "write-file"
        sim, port, _, body = self.sim("--packets", 300, "--captures", 1, name=name)
        path = self.path(name + ".pcap")  # the content decides, not the extension
        if os.path.exists(path):  # an earlier run's: -w never writes over it
            os.remove(path)
        code, raw, err = self.run_capsiphon("-w", windows_path(path), "127.0.0.1:%d" % port,
                                            PASSWORD, "iface=lan", name=name)
        console = normalise(raw)
        equal((code, err), (0, b""), "exit code and standard error:\n" + console[-600:])
        assert_crlf_line_ends(raw)
        require("\\pipe\\" not in console, "no pipe:\n" + console)
        require(("\nwriting %s\n300 packets written into %s (" % (windows_path(path),
                                                                  windows_path(path))) in console,
                "the file's lines:\n" + console[-600:])
        capture = Pcapng(read(path))
        equal([(i["link"], i["name"]) for i in capture.interfaces], [(1, "lan")], "interfaces")
        sent = read_when_whole(body, 24 + 300 * 136)
        equal([p[4] for p in capture.packets],
              [sent[at + 16:at + 136] for at in range(24, len(sent), 136)], "the packets")

    def write_ring(self):
        """-b filesize: and -b files:: numbered files, the oldest deleted, each a pcap file of
        whole records; the last records of the stream."""
        name = "write-ring"
        sim, port, _, body = self.sim("--packets", 600, "--captures", 1, name=name)
        folder = self.path(name)
        shutil.rmtree(folder, ignore_errors=True)  # an earlier run's files would count
        os.makedirs(folder)
        code, raw, err = self.run_capsiphon(
            "-w", windows_path(os.path.join(folder, "ring.pcap")), "--no-resume", "-b",
            "filesize:20", "-b", "files:2", "127.0.0.1:%d" % port, PASSWORD, "iface=lan",
            name=name)
        console = normalise(raw)
        equal((code, err), (0, b""), "exit code and standard error:\n" + console[-600:])
        files = sorted(os.listdir(folder))
        equal(len(files), 2, "files left: %s" % files)
        begun = re.findall(r"(?m)^writing (.*)$", console)
        equal(len(begun), 5, "files begun (20 kB of 82 kB)")
        equal([windows_path(os.path.join(folder, f)) for f in files], begun[-2:], "the newest two")
        sent = read_when_whole(body, 24 + 600 * 136)
        kept = b""
        for f in files:
            data = read(os.path.join(folder, f))
            require(re.fullmatch(r"ring_\d{5}_\d{14}\.pcap", f), "name " + f)
            equal(data[:24], sent[:24], f + ": the stream's header first")
            equal((len(data) - 24) % 136, 0, f + ": whole records")
            kept += data[24:]
        equal(kept, sent[len(sent) - len(kept):], "the stream's last records, in order")

    def write_standard_output(self, crlf=False):
        """-w - into a pipe: the capture on standard output, the console's lines on standard
        error. With `crlf` the payloads hold CR LF CR LF and the run does not resume: the
        router's bytes must arrive unchanged (binary mode, no LF made CR LF)."""
        name = "write-stdout" + ("-binary" if crlf else "")
        sim, port, _, body = self.sim("--packets", 300, "--captures", 1,
                                      *(["--body-crlf"] if crlf else []), name=name)
        err_path, err_file = self.output(name + ".err")
        run = self.wine(self.o.exe, "-w", "-", *(["--no-resume"] if crlf else []),
                        "127.0.0.1:%d" % port, PASSWORD, "iface=lan", out=subprocess.PIPE,
                        err=err_file)
        got = run.stdout.read()
        run.stdout.close()
        code = run.wait(WAIT)
        assert_crlf_line_ends(program_stderr(err_path))
        console = normalise(program_stderr(err_path))
        equal(code, 0, "exit code:\n" + console[-600:])
        require(console.startswith(BANNER) and console.endswith(
            " bytes written to standard output\ncleanup...done\n"),
                "the console's lines on standard error:\n" + console[-600:])
        sent = read_when_whole(body, 24 + 300 * 136)
        if crlf:
            require(sent.count(b"\n") >= 600, "the payloads hold LF bytes")
            require(got == sent, "standard output got %d bytes, the simulator sent %d; first "
                    "difference at %s" % (len(got), len(sent), first_difference(got, sent)))
            return
        capture = Pcapng(got)
        equal(len(capture.packets), 300, "packets on standard output")
        equal(capture.packets[-1][4], sent[-120:], "the last packet")

# --- helpers ---------------------------------------------------------------------------

def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


# What Wine itself writes on the standard error of a program it runs: now and then a
# glitch of its channel to the Wine server as the program ends ("wine client error:...:
# sendmsg: Socket operation on non-socket"), and its Schannel's GnuTLS messages. They
# are not the program's output.
WINE_OWN_LINE = re.compile(rb"^(?:wine client error:|GnuTLS ).*(?:\r?\n|$)", re.M)


def program_stderr(path):
    """The standard error file of a program run under Wine, without Wine's own lines."""
    return WINE_OWN_LINE.sub(b"", read(path))


def read_when_whole(path, size, timeout=WAIT):
    """The file once it holds `size` bytes (or the time is up): the simulator records a
    body as it sends it and closes the record only after the connection has closed."""
    deadline = time.monotonic() + timeout
    while len(read(path)) < size and time.monotonic() < deadline:
        time.sleep(0.05)
    return read(path)


def client_lines(path):
    """tls_client.exe's output lines as {first word: rest}."""
    lines = normalise(read(path)).splitlines()
    return {line.split(" ", 1)[0]: line.split(" ", 1)[-1] for line in lines}


def requests(log):
    with open(log, encoding="latin-1") as f:
        return [unescape_log_line(line.rstrip("\n")) for line in f]


def wait_for(path, pattern, process, timeout=WAIT):
    """Waits until the file holds `pattern`; fails when the process ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        match = pattern.search(read(path))
        if match:
            return match
        if process.poll() is not None:
            match = pattern.search(read(path))
            if match:
                return match
            raise AssertionError("%s ended (%s) before printing %r:\n%s"
                                 % (process.args[:2], process.returncode, pattern.pattern,
                                    read(path)[-600:]))
        time.sleep(0.05)
    raise AssertionError("no %r within %ds in %s" % (pattern.pattern, timeout, path))


def wait_until_quiet(path, process, quiet=0.5, timeout=WAIT):
    """Waits until the file has stopped growing for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    size, since = -1, time.monotonic()
    while time.monotonic() < deadline and process.poll() is None:
        now = len(read(path))
        if now != size:
            size, since = now, time.monotonic()
        elif size > 0 and time.monotonic() - since >= quiet:
            return
        time.sleep(0.05)


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b)) if len(a) != len(b) else None


def equal(actual, expected, what):
    if actual != expected:
        raise AssertionError("%s:\n  expected %r\n  actual   %r" % (what, expected, actual))


def require(condition, message):
    if not condition:
        raise AssertionError(message)


# Every check: its title and what it runs. The long ones come first, so that the workers
# that take them are not the last to finish.
CHECKS = [
    ("h) reader that starts reading after the run: it gets every byte",
     lambda c: c.late_reader_gets_everything()),
    ("f) Ctrl-C while a write waits for the reader: nothing written is lost",
     lambda c: c.interrupt_blocked_write()),
    ("g) Ctrl-C while the router sends slowly: nothing relayed is lost",
     lambda c: c.interrupt_slow_router()),
    ("i) reader that leaves: the run ends with a line, exit 0",
     lambda c: c.reader_leaving_ends_the_run()),
    ("a) capsiphon.exe and capsiphon-extcap.exe (32-bit) import only system DLLs",
     lambda c: c.imports_only_system_dlls()),
    ("a) the Win32 platform side's own checks", lambda c: c.platform_unit_checks()),
    ("a) the TLS side (32-bit tls_client.exe) imports only system DLLs",
     lambda c: c.tls_imports_only_system_dlls()),
    ("a) the ZIP holds both 32-bit programs, README and LICENSE", lambda c: c.zip_package()),
    *[("a) usage with %d arguments: text and exit code 1" % len(args),
       lambda c, args=args: c.usage(args)) for args in ([], ["127.0.0.1"], ["127.0.0.1", "pw"])],
    ("a) capsiphon.exe --help, --version, unknown option, --", lambda c: c.console_options()),
    ("a) capsiphon-extcap.exe --help, --version, unknown option, --",
     lambda c: c.extcap_options()),
    ("b) wrong password: transcript, requests, exit code 1", lambda c: c.wrong_password()),
    ("c) full run, 300 KB body: reader gets every byte",
     lambda c: c.full_run(packets=2000, size=134, stall_ms=0)),
    ("c) full run, small body, late reader: the flush waits",
     lambda c: c.full_run(packets=3, size=60, stall_ms=1500)),
    ("c) password with an umlaut: the published digest", lambda c: c.non_ascii_password()),
    ("c) PBKDF2 login with the marked user, byte-exact relay",
     lambda c: c.pbkdf2_login_with_a_user()),
    ("d) pipe name held elsewhere: error 231 box, exit 1 at once", lambda c: c.refused_pipe()),
    ("e) Ctrl-C while waiting for the reader: cleanup, exit 130",
     lambda c: c.interrupt_waiting_for_reader()),
    ("j) a second Ctrl-C ends the run at once, exit 130",
     lambda c: c.second_interrupt_ends_at_once()),
    ("k) capsiphon-extcap.exe: byte-exact into Wireshark's kind of pipe",
     lambda c: c.extcap_into_wiresharks_pipe()),
    ("k) capsiphon-extcap.exe: the reader closes its end, the run ends quietly",
     lambda c: c.extcap_into_wiresharks_pipe(stop_after=65536)),
    ("l) reader that leaves while the router is silent: the run ends, exit 0",
     lambda c: c.reader_leaving_a_silent_router()),
    ("m) two interfaces: one pcapng stream into the named pipe",
     lambda c: c.several_into_named_pipe()),
    ("m) capsiphon-extcap.exe, two interfaces: pcapng into Wireshark's pipe",
     lambda c: c.extcap_several_into_wiresharks_pipe()),
    ("n) one reset with --resume: whole records in the pipe (resumed where the system reports "
     "the reset)", lambda c: c.one_resumed_reset()),
    ("n) one TLS error with --resume: logged in again, one pcap stream of whole records",
     lambda c: c.one_resumed_tls_error()),
    ("n) Schannel, pinned: login, capture, logout; byte-exact body",
     lambda c: c.tls_pinned_capture()),
    ("n) Schannel: a pin decides alone; SNI for names only; wrong pin refused",
     lambda c: c.tls_pin_decides_alone()),
    ("n) Schannel: unpinned self-signed certificate not trusted, no request",
     lambda c: c.tls_untrusted_refused()),
    ("n) Schannel: plain-HTTP server and TLS 1.1 server fail clearly",
     lambda c: c.tls_refused_servers()),
    ("n) Schannel: close without close_notify ends; a bad record fails",
     lambda c: c.tls_stream_ends()),
    ("n) Schannel: a silent server's handshake ends at its limit or on Ctrl-C",
     lambda c: c.tls_waits_end()),
    ("o) capsiphon.exe over https, pinned: transcript, byte-exact body, logout",
     lambda c: c.full_run(packets=2000, size=134, stall_ms=0, tls=True)),
    ("o) capsiphon.exe over https, unpinned self-signed: stops, names the fingerprint",
     lambda c: c.tls_console_untrusted()),
    ("o) capsiphon-extcap.exe over https with --pin: byte-exact, logout",
     lambda c: c.extcap_into_wiresharks_pipe(tls=True)),
    ("o) reader that leaves while the router is silent over https: the run ends",
     lambda c: c.reader_leaving_a_silent_router(tls=True)),
    ("l) capsiphon-extcap.exe: Wireshark leaves while the router is silent: the run ends",
     lambda c: c.extcap_reader_leaving_a_silent_router()),
    ("p) capsiphon-extcap.exe, control pipes: a resumed capture in the status bar",
     lambda c: c.extcap_control_pipes()),
    ("q) -w FILE: the capture in a file, pcapng when resuming", lambda c: c.write_file()),
    ("q) -b filesize: -b files:: a ring of whole pcap files, the oldest deleted",
     lambda c: c.write_ring()),
    ("q) -w - into a pipe: the capture on standard output, the lines on standard error",
     lambda c: c.write_standard_output()),
    ("q) -w - in binary mode: a stream with 0x0a bytes arrives unchanged",
     lambda c: c.write_standard_output(crlf=True)),
]


def clone_prefix(template, target):
    """A Wine prefix made from `template` for one worker. Wine's own files under
    drive_c/windows (hundreds of megabytes, never written by a check) are hard links to
    the template's; the registry and everything else are copies of their own."""
    shutil.rmtree(target, ignore_errors=True)
    windows = os.path.join("drive_c", "windows")

    def copy(source, destination):
        inside = os.path.relpath(source, template).startswith(windows + os.sep)
        (os.link if inside else shutil.copy2)(source, destination)

    shutil.copytree(template, target, symlinks=True, copy_function=copy)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for option in ("wine", "exe", "extcap", "shipped", "reader", "holder", "server", "unit", "sim",
                   "objdump", "workdir", "zip", "tls-client", "shipped-tls-client", "prefix"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--jobs", type=int, default=3,
                        help="checks at a time, each worker in a Wine prefix of its own")
    parser.add_argument("--only", help="run only the checks whose title contains this text")
    options = parser.parse_args()
    os.makedirs(options.workdir, exist_ok=True)

    chosen = [c for c in CHECKS if options.only is None or options.only in c[0]]
    jobs = max(1, min(options.jobs, len(chosen)))
    printing = threading.Lock()

    def report(line):
        with printing:
            print(line, flush=True)

    workers = []
    for number in range(jobs):
        prefix = os.path.join(options.workdir, "wine-%d" % number)
        clone_prefix(options.prefix, prefix)
        workdir = os.path.join(options.workdir, "worker-%d" % number)
        os.makedirs(workdir, exist_ok=True)
        workers.append(Checks(options, prefix, workdir, report))
    queue = list(chosen)
    taking = threading.Lock()

    def work(checks):
        while True:
            with taking:
                if not queue:
                    return
                title, function = queue.pop(0)
            checks.check(title, lambda: function(checks))

    # A time limit around the whole run ends it with SIGTERM: the simulators and Wine
    # programs it started must not outlive it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    threads = [threading.Thread(target=work, args=(w,), daemon=True) for w in workers]
    try:
        for t in threads:
            t.start()
        for t in threads:
            while t.is_alive():
                t.join(0.5)
    finally:
        for w in workers:
            w.stop_all()
            subprocess.run(["wineserver", "-k"], env=w.env(), stderr=subprocess.DEVNULL)
    passed = sum(w.passed for w in workers)
    failed = sum(w.failed for w in workers)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
