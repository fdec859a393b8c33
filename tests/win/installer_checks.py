"""Checks the Windows setup programs that `cpack -G NSIS` makes, installing one under Wine.

In each build tree given it runs cpack (NSIS and ZIP) and checks the two packages: their
names, the programs' machine type, and what the setup program holds (listed with 7z). The
setup program of the --run tree is then installed and uninstalled silently, case by case,
in a Wine prefix of its own, made fresh under that tree (installer-checks/wine) and
cleaned between the cases: with a fake Wireshark recorded in the prefix's registry in a
folder other than the default, and without one. A machine that cannot execute 32-bit code
runs the 64-bit setup program and lists the 32-bit one (--list).

Run by scripts/test-windows.sh. Alone, after the Windows builds (needs nsis, p7zip-full
and Wine; the Wine loader is /usr/lib/wine/wine64 unless --wine names another):

    cmake --build build-win64 && cmake --build build-win
    /usr/bin/python3 tests/win/installer_checks.py --run build-win64 --list build-win

Prints one line per check and "N passed, M failed"; the exit code is 1 when a check failed.
"""

import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import traceback
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import project_version  # noqa: E402
from run_checks import equal, require  # noqa: E402

VERSION = project_version()
EXTCAP = "capsiphon-extcap.exe"
MACHINE = {"win64": 0x8664, "win32": 0x14C}  # the PE header's machine field
WAIT = 120  # seconds that one program under Wine may take before the check fails

HKLM = "HKEY_LOCAL_MACHINE"
UNINSTALL = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"
OUR_KEY = UNINSTALL + r"\capsiphon"
WIRESHARK_KEY = UNINSTALL + r"\Wireshark"
APP_PATH_KEY = r"Software\Microsoft\Windows\CurrentVersion\App Paths\Wireshark.exe"
ENVIRONMENT_KEY = r"System\CurrentControlSet\Control\Session Manager\Environment"
DEFAULT_FOLDER = r"C:\Program Files\capsiphon"

# The system PATH as a case starts, which must come back unchanged after the uninstall:
# Wine's own, or one longer than the setup program's own strings (1024 characters).
SHORT_PATH = r"%SystemRoot%\system32;%SystemRoot%;%SystemRoot%\system32\wbem"
LONG_PATH = ";".join([SHORT_PATH] + [r"C:\Tools\long-path-entry-%02d" % i for i in range(60)])


class Case:
    """One install and uninstall: where the fake Wireshark is recorded (`wireshark`: the
    registry key and value, and the folder), whether a copy of the extcap made by hand is
    in the user's extcap folder, the setup program's arguments besides /S, whether it is
    installed a second time over the first, and the system PATH before it.

    Wine (8.0) hands its programs only about the first 1000 characters of the registry's
    PATH, so capsiphon.exe is run by its name alone (found through the PATH) where the
    PATH is short, and by its full path elsewhere."""

    def __init__(self, title, wireshark=None, hand_copy=False, args=(), twice=False,
                 path=LONG_PATH):
        self.title, self.wireshark, self.hand_copy = title, wireshark, hand_copy
        self.args, self.twice, self.path = list(args), twice, path

    def install_folder(self):
        for arg in self.args:
            if arg.startswith("/D="):
                return arg[3:]
        return DEFAULT_FOLDER

    def path_after_install(self):
        return self.path if "/NOPATH" in self.args else self.path + ";" + self.install_folder()


CASES = [
    Case("Wireshark under Uninstall\\Wireshark; a hand-made copy named; installed twice",
         wireshark=(WIRESHARK_KEY, "InstallLocation", r"C:\Tools\Wire Shark"),
         hand_copy=True, twice=True),
    Case("Wireshark under App Paths only; /D= in a new folder, /NOPATH; installed twice",
         wireshark=(APP_PATH_KEY, "Path", r"C:\Net Tools\Wireshark"),
         args=["/NOPATH", r"/D=C:\Apps\capsiphon-tools"], twice=True),
    Case("no Wireshark: the user's own extcap folder, made and removed again; run by PATH",
         path=SHORT_PATH),
    Case("no Wireshark: a hand-made copy in the user's extcap folder is replaced",
         hand_copy=True),
]


class Prefix:
    """The Wine prefix of these checks: Windows paths on the Unix side, the registry
    through reg.exe and regedit.exe, and the programs run in it."""

    def __init__(self, wine, path):
        self.wine, self.path = wine, os.path.abspath(path)
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all", LANG="C.UTF-8",
                        WINELOADER=wine, WINEDLLOVERRIDES="mscoree,mshtml=")
        # No display: a message box would return at once instead of waiting for a click.
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)

    def start_creating(self, workdir):
        """Starts making the prefix anew; returns the process that create() waits for."""
        if os.path.exists(self.path):
            self.stop()  # a server that an interrupted run left behind
            shutil.rmtree(self.path)
        os.makedirs(self.path)
        # A server that stays until the end saves starting one for every program.
        subprocess.run(["wineserver", "-p"], env=self.env, check=True)
        with open(os.path.join(workdir, "wineboot.log"), "wb") as log:
            return subprocess.Popen([self.wine, "wineboot", "-i"], env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def create(self, booting):
        equal(booting.wait(300), 0, "wineboot -i exit code")
        users = [u for u in os.listdir(self.unix(r"C:\users")) if u != "Public"]
        require(len(users) == 1, "users in the prefix: %r" % users)
        self.appdata = r"C:\users\%s\AppData\Roaming" % users[0]

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)

    def unix(self, windows_path):
        require(re.match(r"^[Cc]:\\", windows_path), "not a C: path: " + windows_path)
        return os.path.join(self.path, "drive_c", *windows_path[3:].split("\\"))

    def run(self, *argv, out=subprocess.PIPE, timeout=WAIT):
        """Runs a program in the prefix and waits for it; returns (exit code, stdout)."""
        done = subprocess.run([self.wine, *argv], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=subprocess.DEVNULL, timeout=timeout)
        return done.returncode, done.stdout

    def import_reg(self, text, workdir):
        path = os.path.join(workdir, "registry.reg")
        with open(path, "w", encoding="utf-16") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n" + text)
        code, _ = self.run("regedit", "/S", path)
        equal(code, 0, "regedit /S exit code")

    def query(self, workdir, *keys):
        """{key: {name in lower case: (type, data)}} of the keys under HKLM that exist,
        from one cmd.exe that runs reg.exe for each (a batch file: cmd.exe takes no quotes
        escaped as Wine passes them)."""
        batch = os.path.join(workdir, "query.bat")
        with open(batch, "w") as f:
            f.write("".join('@reg query "%s\\%s"\r\n' % (HKLM, key) for key in keys))
        _, out = self.run("cmd", "/c", "Z:" + batch.replace("/", "\\"))
        values, key = {}, None
        for line in out.decode("utf-8", "replace").splitlines():
            if line.startswith("HKEY_"):
                key = line[len(HKLM) + 1:]
                values[key] = {}
            elif key and line.startswith("    "):
                name, kind, data = re.match(r"^    (.+?)    (REG_\w+)(?:    (.*))?$", line).groups()
                values[key][name.lower()] = (kind, data or "")
        return values

    def wait_for_programs(self):
        """Waits until no program runs in the prefix but Wine's own services. The
        uninstaller starts a copy of itself from the temporary folder and ends at once, so
        that it can remove its own file; that copy is what this waits for."""
        deadline = time.monotonic() + WAIT
        mine = b"\0WINEPREFIX=" + self.path.encode() + b"\0"
        while time.monotonic() < deadline:
            running = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/environ" % pid, "rb") as f:
                        if mine not in b"\0" + f.read():
                            continue
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        command = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
                except OSError:
                    continue
                if not command.lower().startswith("c:\\windows\\") and "wineserver" not in command:
                    running.append(command)
            if not running:
                return
            time.sleep(0.1)
        raise AssertionError("still running after %ds: %r" % (WAIT, running))


def reg_string(value):
    return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')


def reg_expand_string(value):
    data = (value + "\0").encode("utf-16-le")
    return "hex(2):" + ",".join("%02x" % b for b in data)


def pe_machine(image, what):
    pe = int.from_bytes(image[0x3C:0x40], "little")
    require(image[:2] == b"MZ" and image[pe:pe + 4] == b"PE\0\0", what + " is no PE image")
    return int.from_bytes(image[pe + 4:pe + 6], "little")


def same_file(a, b):
    """Whether two files hold the same bytes; for PE images, apart from the time stamp and
    the checksum that strip writes anew each time cpack stages the program."""
    def without_stamp(image):
        if image[:2] != b"MZ":
            return image
        pe = int.from_bytes(image[0x3C:0x40], "little")
        stamp, checksum = pe + 8, pe + 24 + 64
        return (image[:stamp] + bytes(4) + image[stamp + 4:checksum] + bytes(4) +
                image[checksum + 4:])
    return without_stamp(a) == without_stamp(b)


class Packages:
    """What cpack made in one build tree: the setup program and the ZIP."""

    @staticmethod
    def start_cpack(tree):
        """Starts cpack in the tree; returns the process that the constructor waits for."""
        for old in glob.glob(os.path.join(tree, "capsiphon-*-win*")):
            os.remove(old)
        return subprocess.Popen(["cpack", "-G", "NSIS;ZIP"], cwd=tree, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def __init__(self, tree, cpack):
        self.tree = tree
        output = cpack.communicate(timeout=300)[0]
        require(cpack.returncode == 0, "cpack failed:\n" + output.decode()[-2000:])
        setups = glob.glob(os.path.join(self.tree, "capsiphon-*-setup.exe"))
        require(len(setups) == 1, "setup programs made: %r" % setups)
        self.setup = setups[0]
        name = re.match(r"^capsiphon-(.+)-(win32|win64)-setup\.exe$", os.path.basename(self.setup))
        require(name, "setup program's name: " + self.setup)
        equal(name.group(1), VERSION, "version in the setup program's name")
        self.arch = name.group(2)
        self.zip = os.path.join(self.tree, "capsiphon-%s-%s.zip" % (VERSION, self.arch))
        require(os.path.exists(self.zip), "no " + self.zip)
        # The ZIP is what the install() rules list: every file of it but the extcap is
        # what the install folder must hold, with the same bytes.
        with zipfile.ZipFile(self.zip) as archive:
            top = "capsiphon-%s-%s/" % (VERSION, self.arch)
            self.files = {n[len(top):]: archive.read(n) for n in archive.namelist()
                          if not n.endswith("/")}

    def check(self):
        """Both packages: the programs' machine type, and the setup program's contents as
        7z lists them (the extcap in a folder of its own, chosen at install time)."""
        for name in ("capsiphon.exe", EXTCAP, "LICENSE", "README.md"):
            require(name in self.files, "%s not in the ZIP: %r" % (name, sorted(self.files)))
        for name in ("capsiphon.exe", EXTCAP):
            equal(pe_machine(self.files[name], name), MACHINE[self.arch], name + ": machine")
        listing = subprocess.run(["7z", "l", "-slt", self.setup], stdout=subprocess.PIPE,
                                 check=True).stdout.decode()
        equal(re.search(r"^SubType = (.*)$", listing, re.M).group(1),
              "NSIS-3 Unicode 64-bit" if self.arch == "win64" else "NSIS-3 Unicode",
              "the setup program's kind")
        paths = re.findall(r"^Path = (.*)$", listing, re.M)[1:]
        extcap = [p for p in paths if p.endswith("/" + EXTCAP)]
        equal(len(extcap), 1, "extcap entries in the setup program")
        require(re.match(r"^\$_\d+_/", extcap[0]),
                "the extcap's folder is no variable: " + extcap[0])
        expected = sorted([n for n in self.files if n != EXTCAP] + [extcap[0], "uninstall.exe",
                                                                   "$PLUGINSDIR/setup-path.exe",
                                                                   "$PLUGINSDIR/nsExec.dll"])
        equal(sorted(paths), expected, "files in the setup program")
        for path in (extcap[0], "capsiphon.exe", "$PLUGINSDIR/setup-path.exe"):
            image = subprocess.run(["7z", "e", "-so", self.setup, path], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, check=True).stdout
            equal(pe_machine(image, path), MACHINE[self.arch], path + ": machine")
            if os.path.basename(path) in self.files:
                require(same_file(image, self.files[os.path.basename(path)]),
                        path + " differs from the ZIP's")


class InstallChecks:
    """The install and uninstall of one setup program in the prefix, for each Case."""

    def __init__(self, prefix, packages, workdir):
        self.prefix, self.packages, self.workdir = prefix, packages, workdir

    def snapshot(self):
        """Every file and folder under C: but Windows' own and the temporary folders."""
        drive = self.prefix.unix("C:\\")
        found = set()
        for folder, dirs, files in os.walk(drive):
            relative = os.path.relpath(folder, drive)
            dirs[:] = [d for d in dirs if os.path.join(relative, d).lower() not in
                       ("./windows", "./programdata") and d.lower() != "temp"]
            found.update(os.path.normpath(os.path.join(relative, n)) for n in dirs + files)
        return found

    def relative(self, windows_path):
        return os.path.relpath(self.prefix.unix(windows_path), self.prefix.unix("C:\\"))

    def with_parents(self, windows_path):
        """The file or folder and every folder it is in, as snapshot() names them."""
        names, relative = set(), self.relative(windows_path)
        while relative not in ("", "."):
            names.add(relative)
            relative = os.path.dirname(relative)
        return names

    def reset(self, case):
        """The prefix as a case starts: no capsiphon, the case's PATH, its Wireshark
        (with a file of its own in its extcap folder) and copy made by hand."""
        p = self.prefix
        for folder in (DEFAULT_FOLDER, r"C:\Apps", r"C:\Tools", r"C:\Net Tools",
                       p.appdata + r"\Wireshark"):
            shutil.rmtree(p.unix(folder), ignore_errors=True)
        text = "".join("[-%s\\%s]\r\n" % (HKLM, key)
                       for key in (OUR_KEY, WIRESHARK_KEY, APP_PATH_KEY))
        text += "\r\n[%s\\%s]\r\n\"Path\"=%s\r\n" % (HKLM, ENVIRONMENT_KEY,
                                                     reg_expand_string(case.path))
        if case.wireshark:
            key, name, folder = case.wireshark
            text += "\r\n[%s\\%s]\r\n\"%s\"=%s\r\n" % (HKLM, key, name, reg_string(folder))
            os.makedirs(p.unix(folder + r"\extcap"))
            with open(p.unix(folder + r"\extcap\other-extcap.exe"), "wb") as f:
                f.write(b"another extcap")
        p.import_reg(text, self.workdir)
        if case.hand_copy:
            os.makedirs(p.unix(p.appdata + r"\Wireshark\extcap"))
            with open(p.unix(p.appdata + "\\Wireshark\\extcap\\" + EXTCAP), "wb") as f:
                f.write(b"an older copy made by hand")

    def install(self, case):
        code, _ = self.prefix.run(self.packages.setup, "/S", *case.args)
        equal(code, 0, "the setup program's exit code")
        with open(self.prefix.unix(case.install_folder() + r"\install.log"), "rb") as f:
            return f.read().decode("utf-16")

    def run(self, case):
        p, folder = self.prefix, case.install_folder()
        extcap_folder = (case.wireshark[2] if case.wireshark else
                         p.appdata + r"\Wireshark") + r"\extcap"
        hand_copy = p.appdata + "\\Wireshark\\extcap\\" + EXTCAP
        self.reset(case)
        before = self.snapshot()
        log = self.install(case)

        # Every file where it belongs, with the bytes of the ZIP.
        own = [n for n in self.packages.files if n != EXTCAP] + ["install.log", "uninstall.exe"]
        equal(sorted(os.listdir(p.unix(folder))), sorted(own), "files in " + folder)
        for name, data in self.packages.files.items():
            target = extcap_folder + "\\" + name if name == EXTCAP else folder + "\\" + name
            with open(p.unix(target), "rb") as f:
                require(same_file(f.read(), data), target + " differs from the ZIP's " + name)

        # What the setup program said, and the copy made by hand.
        if case.wireshark:
            require("Wireshark is installed in %s: %s goes into its extcap folder"
                    % (case.wireshark[2], EXTCAP) in log,
                    "Wireshark's folder not in the log:\n" + log)
        else:
            require("Wireshark is not installed" in log and extcap_folder in log,
                    "no word of the missing Wireshark in the log:\n" + log)
        if case.hand_copy and case.wireshark:
            require(hand_copy + " is an older copy made by hand" in log and
                    "left %s as it is" % hand_copy in log, "the hand-made copy not named:\n" + log)
            with open(p.unix(hand_copy), "rb") as f:
                equal(f.read(), b"an older copy made by hand", "the hand-made copy")
        elif case.hand_copy:
            require("replacing the %s in %s" % (EXTCAP, extcap_folder) in log,
                    "the replaced copy not named:\n" + log)

        # The registry: the Uninstall key and the PATH.
        keys = p.query(self.workdir, OUR_KEY, ENVIRONMENT_KEY)
        ours = keys.get(OUR_KEY, {})
        for name, data in (("DisplayVersion", VERSION), ("InstallLocation", folder),
                           ("UninstallString", '"%s\\uninstall.exe"' % folder),
                           ("QuietUninstallString", '"%s\\uninstall.exe" /S' % folder)):
            equal(ours.get(name.lower()), ("REG_SZ", data), name)
        require(ours.get("displayname", ("", ""))[1].startswith("capsiphon"),
                "DisplayName: %r" % (ours.get("displayname"),))
        equal(keys[ENVIRONMENT_KEY]["path"], ("REG_EXPAND_SZ", case.path_after_install()),
              "the system PATH")

        # The installed programs run; capsiphon.exe by its name alone where it is on the PATH.
        code, out = p.run(p.unix(extcap_folder + "\\" + EXTCAP), "--extcap-interfaces")
        equal(code, 0, "--extcap-interfaces exit code")
        require(b"interface {value=capsiphon}{display=Fritzbox router capture}" in out,
                "--extcap-interfaces: %r" % out)
        by_name = case.path == SHORT_PATH and "/NOPATH" not in case.args
        version = (["cmd", "/c", "capsiphon --version"] if by_name else
                   [p.unix(folder + r"\capsiphon.exe"), "--version"])
        code, out = p.run(*version)
        equal((code, out.split(b"\r\n")[0]), (0, b"capsiphon " + VERSION.encode()), "--version")

        if case.twice:
            log = self.install(case)
            require("removed capsiphon %s from %s first" % (VERSION, folder) in log,
                    "the second install did not remove the first:\n" + log)
            equal(p.query(self.workdir, ENVIRONMENT_KEY)[ENVIRONMENT_KEY]["path"][1],
                  case.path_after_install(), "the system PATH after the second install")

        # The uninstall, as "Apps & features" runs it silently, leaves what is not its own.
        with open(p.unix(folder + r"\notes.txt"), "wb") as f:
            f.write(b"a file of the user's")
        command = re.match(r'^"([^"]+)" (/S)$', ours["quietuninstallstring"][1]).groups()
        code, _ = p.run(p.unix(command[0]), command[1])
        equal(code, 0, "the uninstaller's exit code")
        p.wait_for_programs()
        expected = before | self.with_parents(folder + r"\notes.txt")
        if case.hand_copy and not case.wireshark:
            expected.discard(self.relative(hand_copy))  # it was replaced by the installed one
        after = self.snapshot()
        equal((sorted(after - expected), sorted(expected - after)), ([], []),
              "files (left behind, gone)")
        wireshark_key = case.wireshark[0] if case.wireshark else WIRESHARK_KEY
        keys = p.query(self.workdir, OUR_KEY, ENVIRONMENT_KEY, wireshark_key)
        require(OUR_KEY not in keys, "the Uninstall key is still there: %r" % keys.get(OUR_KEY))
        equal(wireshark_key in keys, bool(case.wireshark), "Wireshark's key still there")
        equal(keys[ENVIRONMENT_KEY]["path"], ("REG_EXPAND_SZ", case.path),
              "the system PATH after the uninstall")


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, title, function):
        began = time.monotonic()
        try:
            function()
            self.passed += 1
            verdict, detail = "ok  ", ""
        except Exception as error:  # one failed check must not stop the others
            self.failed += 1
            verdict = "FAIL"
            detail = "\n" + "".join(traceback.format_exception_only(type(error), error))
            if not isinstance(error, AssertionError):
                detail += traceback.format_exc()
        print("%s %-76s %5.1fs%s" % (verdict, title, time.monotonic() - began, detail), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--run", required=True, help="the build tree whose setup program runs")
    parser.add_argument("--list", action="append", default=[],
                        help="a build tree whose setup program is only listed")
    parser.add_argument("--wine", default="/usr/lib/wine/wine64", help="the Wine loader")
    options = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    began = time.monotonic()
    checks = Checks()

    run = os.path.abspath(options.run)
    trees = [run] + [t for t in map(os.path.abspath, options.list) if t != run]
    workdir = os.path.join(run, "installer-checks")
    os.makedirs(workdir, exist_ok=True)
    prefix = Prefix(options.wine, os.path.join(workdir, "wine"))
    try:
        # The prefix and the packages are made side by side: most of it is waiting.
        booting = prefix.start_creating(workdir)
        cpacks = {tree: Packages.start_cpack(tree) for tree in trees}
        packages = {}
        for tree in trees:
            def made(tree=tree):
                packages[tree] = Packages(tree, cpacks[tree])
                packages[tree].check()
            checks.check("cpack in %s: setup program and ZIP, their programs and contents"
                         % os.path.basename(tree), made)
        checks.check("a fresh Wine prefix", lambda: prefix.create(booting))
        if run in packages and hasattr(prefix, "appdata"):
            install = InstallChecks(prefix, packages[run], workdir)
            for case in CASES:
                checks.check(case.title, lambda case=case: install.run(case))
    finally:
        prefix.stop()
    print("installer checks took %.0f s" % (time.monotonic() - began))
    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
