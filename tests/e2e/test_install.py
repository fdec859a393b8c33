"""What users install: the man pages, `cmake --install`, and the Debian package.

The package test packages the build under test (a release build: CTest skips it in a
sanitizer build) with cpack, as the README's install commands do, checks the package with
dpkg-deb and lintian, installs it with dpkg, shows that tshark finds the extcap in
Wireshark's global folder, and removes the package again. It installs
only as root, and only where neither a capsiphon package nor any of its files is on the
machine, so that it never replaces or removes something it did not put there.
"""

import gzip
import os
import re
import shutil
import subprocess

import harness
from harness import SOURCE_DIR, E2ETest, hold_global_extcap_folder, project_version

BUILD_DIR = os.environ.get("CAPSIPHON_BUILD_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
PAGES = {"capsiphon": os.path.join(SOURCE_DIR, "man", "capsiphon.1"),
         "capsiphon-extcap": os.path.join(SOURCE_DIR, "man", "capsiphon-extcap.1")}
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "FILES",
            "EXAMPLES"]
EXTCAP_FOLDER = "usr/lib/x86_64-linux-gnu/wireshark/extcap"
# Everything the package installs besides its folders.
PACKAGE_FILES = ["usr/bin/capsiphon", EXTCAP_FOLDER + "/capsiphon-extcap",
                 "usr/share/doc/capsiphon/LICENSE", "usr/share/doc/capsiphon/README.html",
                 "usr/share/doc/capsiphon/README.md",
                 "usr/share/doc/capsiphon/examples/example.conf",
                 "usr/lib/systemd/system/capsiphon@.service", "etc/capsiphon/example.conf",
                 "usr/share/doc/capsiphon/changelog.gz", "usr/share/doc/capsiphon/copyright",
                 "usr/share/man/man1/capsiphon-extcap.1.gz", "usr/share/man/man1/capsiphon.1.gz"]


def run(*argv, env=None, timeout=600, check=True):
    done = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=timeout)
    if check and done.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(argv), done.returncode,
                                                        done.stdout[-3000:], done.stderr[-3000:]))
    return done


def lint_page(path):
    """What man's formatter warns about the page (groff with all warnings on): '' when clean."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    done = run("man", "--warnings", "-E", "UTF-8", "-l", path, env=env, check=False)
    return done.stderr if done.returncode == 0 else "exit %d: %s" % (done.returncode, done.stderr)


def rendered(path):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MAN_KEEP_FORMATTING="")
    return run("man", "-E", "UTF-8", "-l", path, env=env).stdout


def assert_gzip_9n(test, path):
    """gzip -9n: maximum compression flag, no file name, no time stamp."""
    with open(path, "rb") as f:
        head = f.read(10)
    test.assertEqual(head[:3], b"\x1f\x8b\x08", path)
    test.assertEqual(head[3] & 0x08, 0, "%s keeps a file name" % path)
    test.assertEqual(head[4:8], b"\0\0\0\0", "%s keeps a time stamp" % path)
    test.assertEqual(head[8], 2, "%s is not compressed with -9" % path)


class ManPages(E2ETest):
    def test_pages_format_without_warnings(self):
        self.assertTrue(shutil.which("man"), "man (man-db) is needed: scripts/test.sh installs it")
        for name, path in PAGES.items():
            with self.subTest(name):
                self.assertEqual(lint_page(path), "")
                text = rendered(path)
                headings = re.findall(r"(?m)^([A-Z][A-Z ]+)$", text)
                self.assertEqual([h for h in headings if h in SECTIONS], SECTIONS, headings)

    def test_a_broken_page_is_caught(self):
        # The lint itself must see a fault: a macro that does not exist, a font that does not.
        broken = os.path.join(self.dir, "broken.1")
        with open(PAGES["capsiphon"]) as f:
            page = f.read()
        with open(broken, "w") as f:
            f.write(page.replace(".SH OPTIONS\n", ".SH OPTIONS\n.BOGUS text\n\\f(ZZx\n", 1))
        self.assertIn("BOGUS", lint_page(broken))

    def test_pages_name_every_option_that_help_lists(self):
        for program, path in PAGES.items():
            binary = os.path.join(os.path.dirname(os.path.abspath(harness.CAPSIPHON)), program)
            listed = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", run(binary, "--help").stdout))
            self.assertIn("--version", listed)
            page = rendered(path)
            with self.subTest(program):
                self.assertEqual(sorted(o for o in listed if o not in page), [])


class CmakeInstall(E2ETest):
    def test_install_layout(self):
        self.assertTrue(BUILD_DIR, "CAPSIPHON_BUILD_DIR names the build (CTest sets it)")
        prefix = os.path.join(self.dir, "prefix")
        run(CMAKE, "--install", BUILD_DIR, "--prefix", prefix)
        extcap_dir = re.search(r"^CAPSIPHON_EXTCAP_DIR:PATH=(.*)$",
                               open(os.path.join(BUILD_DIR, "CMakeCache.txt")).read(), re.M).group(1)
        installed = sorted(os.path.relpath(os.path.join(top, f), prefix)
                           for top, _, files in os.walk(prefix) for f in files)
        # The Help button's page, where the build could make it.
        help_page = "README.html" if os.path.exists(os.path.join(BUILD_DIR, "doc", "README.html")) \
            else "README.md"
        self.assertEqual(installed, sorted({
            "bin/capsiphon", os.path.join(extcap_dir, "capsiphon-extcap"),
            "share/doc/capsiphon/LICENSE", "share/doc/capsiphon/README.md",
            "share/doc/capsiphon/" + help_page, "share/doc/capsiphon/examples/example.conf",
            "share/man/man1/capsiphon-extcap.1.gz", "share/man/man1/capsiphon.1.gz"}))
        for page in PAGES:
            path = os.path.join(prefix, "share/man/man1/%s.1.gz" % page)
            assert_gzip_9n(self, path)
            with gzip.open(path, "rb") as f, open(PAGES[page], "rb") as source:
                self.assertEqual(f.read(), source.read())
        done = run(os.path.join(prefix, "bin/capsiphon"), "--version")
        self.assertTrue(done.stdout.startswith("capsiphon %s\n" % project_version()), done.stdout)
        done = run(os.path.join(prefix, extcap_dir, "capsiphon-extcap"), "--extcap-interfaces")
        self.assertIn("interface {value=capsiphon}", done.stdout)
        # The installed extcap's Help button opens the installed page.
        self.assertIn("{help=file://%s}" % os.path.join(prefix, "share/doc/capsiphon", help_page),
                      done.stdout)


def dpkg_status(package):
    """The package's state in dpkg's database; '' when dpkg does not know it (or no more)."""
    done = run("dpkg-query", "-W", "-f", "${db:Status-Status}", package, check=False)
    state = done.stdout.strip() if done.returncode == 0 else ""
    return "" if state == "not-installed" else state


class DebianPackage(E2ETest):
    def setUp(self):
        super().setUp()
        for tool in ("dpkg-deb", "dpkg-shlibdeps", "lintian", "tshark"):
            self.assertTrue(shutil.which(tool), "%s is needed: scripts/test.sh installs it" % tool)
        self.assertTrue(BUILD_DIR, "CAPSIPHON_BUILD_DIR names the build (CTest sets it)")

    def make_package(self):
        """cpack -G DEB of the build under test, into a folder of this test's own."""
        out = os.path.join(self.dir, "package")
        done = subprocess.run([CPACK, "-G", "DEB", "-B", out], cwd=BUILD_DIR, capture_output=True,
                              text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        deb = os.path.join(out, "capsiphon_%s_amd64.deb" % project_version())
        self.assertTrue(os.path.exists(deb), os.listdir(out))
        return deb

    def test_package_builds_passes_lintian_installs_and_is_removed(self):
        deb = self.make_package()
        listing = run("dpkg-deb", "-c", deb).stdout
        entries = [line.split()[-1] for line in listing.splitlines()]
        files = sorted(e[2:] for e in entries if not e.endswith("/"))
        self.assertEqual(files, sorted(PACKAGE_FILES))
        for line in listing.splitlines():
            self.assertRegex(line, r"^[-d]rw[-x]r-[-x]r-[-x] root/root ", line)
        # The example in /etc is a conffile: an edited copy survives an upgrade.
        self.assertEqual(run("dpkg-deb", "-I", deb, "conffiles").stdout,
                         "/etc/capsiphon/example.conf\n")
        fields = {f: run("dpkg-deb", "-f", deb, f).stdout.strip()
                  for f in ("Package", "Version", "Architecture", "Depends", "Maintainer")}
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                         ("capsiphon", project_version(), "amd64"))
        # Found by dpkg-shlibdeps from what the programs link, not written by hand.
        for library in ("libc6 (>=", "libssl3 (>=", "libstdc++6 (>="):
            self.assertIn(library, fields["Depends"])
        lint = run("lintian", deb, check=False)
        self.assertEqual([l for l in lint.stdout.splitlines() if l.startswith("E:")], [],
                         lint.stdout)
        self.assertIn(lint.returncode, (0, 1), lint.stderr)  # 2: lintian itself failed

        extracted = os.path.join(self.dir, "extracted")
        run("dpkg-deb", "-x", deb, extracted)
        for name in ("usr/share/doc/capsiphon/changelog.gz", "usr/share/man/man1/capsiphon.1.gz",
                     "usr/share/man/man1/capsiphon-extcap.1.gz"):
            assert_gzip_9n(self, os.path.join(extracted, name))
        with gzip.open(os.path.join(extracted, "usr/share/doc/capsiphon/changelog.gz"), "rt") as f:
            self.assertEqual(f.readline().split()[:2], ["capsiphon", "(%s)" % project_version()])
        for binary in PACKAGE_FILES[:2]:
            sections = run("readelf", "-S", "-W", os.path.join(extracted, binary)).stdout
            self.assertNotIn(".symtab", sections, "%s is not stripped" % binary)

        self.install_and_find_in_tshark(deb)

    def install_and_find_in_tshark(self, deb):
        if os.geteuid() != 0:
            self.skipTest("installing the package needs root")
        hold_global_extcap_folder(self, exclusive=True)
        if dpkg_status("capsiphon"):
            self.skipTest("a capsiphon package is on this machine already (%s): left alone"
                          % dpkg_status("capsiphon"))
        taken = [f for f in PACKAGE_FILES if os.path.lexists("/" + f)]
        if taken:
            self.skipTest("the package would replace files that are there already: %s" % taken)

        home = os.path.join(self.dir, "home")  # no personal extcap folder in it
        os.makedirs(home)
        env = dict(os.environ, HOME=home)
        env.pop("XDG_CONFIG_HOME", None)
        listed = re.compile(r"(?m)^\d+\. capsiphon \(Fritzbox router capture\)$")
        self.assertNotRegex(run("tshark", "-D", env=env, timeout=120).stdout, listed)
        try:
            run("dpkg", "-i", deb, timeout=300)
            self.assertEqual(dpkg_status("capsiphon"), "installed")
            folders = run("tshark", "-G", "folders", env=env, timeout=120).stdout
            self.assertRegex(folders, r"(?m)^Extcap path:\s+/%s$" % re.escape(EXTCAP_FOLDER))
            self.assertFalse(os.path.exists(os.path.join(home, ".config", "wireshark", "extcap")))
            self.assertFalse(os.path.exists(os.path.join(home, ".local", "lib", "wireshark")))
            self.assertRegex(run("tshark", "-D", env=env, timeout=120).stdout, listed)
            version = run("/usr/bin/capsiphon", "--version").stdout
            self.assertTrue(version.startswith("capsiphon %s\n" % project_version()), version)
            # The service is installed, not enabled.
            self.assertEqual([f for f in os.listdir("/etc/systemd/system") if "capsiphon" in f]
                             if os.path.isdir("/etc/systemd/system") else [], [])
        finally:
            if dpkg_status("capsiphon"):
                run("dpkg", "--purge", "capsiphon", timeout=300)
        self.assertEqual(dpkg_status("capsiphon"), "")
        self.assertEqual([f for f in PACKAGE_FILES if os.path.lexists("/" + f)], [])
