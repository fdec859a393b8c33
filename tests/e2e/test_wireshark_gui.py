"""The extcap in the real Wireshark (Qt) under Xvfb, driven as a user would with xdotool.

Wireshark runs with a HOME of its own whose personal extcap folder (Wireshark 4.0:
~/.config/wireshark/extcap) holds the built extcap, and with its temporary directory in
the test's folder, where it keeps what it captures. The router is the simulator, live, with
two interfaces. Every step waits for what it needs (a window by name, a preference saved,
a request in the simulator's log, a pixel of the status bar), with a generous limit only as
a safety net. Positions come from the screen itself: the selected interface's row is found
by its colour, and the dialog is driven with the keyboard.

With CAPSIPHON_GUI_SHOTS set to a folder, the test also saves screenshots there (ImageMagick's
`import`), as the README and the issue show them.
"""

import ctypes
import os
import re
import shutil
import subprocess
import time
import unittest

from harness import PASSWORD, E2ETest, Sim, hold_global_extcap_folder
from test_extcap import EXTCAP, LOGOUT, build_help_page

TOOLS = ("wireshark", "Xvfb", "xdotool", "xwininfo", "tshark")
MISSING = [tool for tool in TOOLS if not shutil.which(tool)]
LIMIT = 60  # seconds any one step may take on a busy machine before the test fails
SCREEN = (1280, 900)


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """The X server's screen as pixels, through Xlib (libX11 comes with Wireshark's Qt)."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                       ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                       ctypes.c_ulong, ctypes.c_int]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise AssertionError("cannot open display %s" % display)

    def close(self):
        self.x11.XCloseDisplay(self.display)

    def pixels(self, x, y, width, height):
        """The rectangle's pixels as rows of (red, green, blue)."""
        image = self.x11.XGetImage(self.display, self.x11.XDefaultRootWindow(self.display),
                                   x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            raise AssertionError("no image of the screen")
        im = image.contents
        data = ctypes.string_at(im.data, im.bytes_per_line * height)
        step, line = im.bits_per_pixel // 8, im.bytes_per_line
        rows = [[(data[r * line + c * step + 2], data[r * line + c * step + 1],
                  data[r * line + c * step]) for c in range(width)] for r in range(height)]
        # XDestroyImage is a macro: the data and the structure are freed by hand.
        self.x11.XFree(im.data)
        self.x11.XFree(image)
        return rows


def selected(pixel):
    """A pixel of a selected row: Qt's highlight blue, with focus or without."""
    red, green, blue = pixel
    return blue > 150 and blue - red > 50 and blue > green


def temporary_status(pixel):
    """A pixel of Wireshark's temporary status message, which has a yellow background."""
    red, green, blue = pixel
    return red > 220 and green > 220 and blue < 200


def read_text(path):
    """The file's text; "" while it is not there."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_until(condition, what, timeout=LIMIT, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("waited %d s for %s" % (timeout, what))
        time.sleep(step)


@unittest.skipIf(MISSING, "the Wireshark GUI test needs %s (scripts/test.sh installs "
                          "wireshark-qt, xvfb, xdotool, x11-utils)" % ", ".join(MISSING))
class WiresharkGui(E2ETest):
    def setUp(self):
        super().setUp()
        # Wireshark finds every extcap in the global folder too: the package test must not
        # have put a second capsiphon there.
        hold_global_extcap_folder(self)
        self.home = os.path.join(self.dir, "home")
        self.config = os.path.join(self.home, ".config", "wireshark")
        os.makedirs(os.path.join(self.config, "extcap"))
        os.symlink(os.path.abspath(EXTCAP), os.path.join(self.config, "extcap",
                                                         "capsiphon-extcap"))
        self.tmp = os.path.join(self.dir, "tmp")
        os.makedirs(self.tmp)
        # The desktop's opener for the Help button's page: a stand-in that notes the URL.
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        self.opened = os.path.join(self.dir, "opened")
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened)
        os.chmod(opener, 0o755)
        self.shots = os.environ.get("CAPSIPHON_GUI_SHOTS")
        self.start_x()

    def start_x(self):
        """Xvfb on a display number of its own choosing."""
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                      "%dx%dx24" % SCREEN, "-nolisten", "tcp"],
                                     pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.addCleanup(self.stop, self.xvfb)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        self.assertTrue(number.isdigit(), "Xvfb gave no display number")
        self.display = ":" + number
        self.screen = Screen(self.display)
        self.addCleanup(self.screen.close)

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def env(self):
        env = dict(os.environ, DISPLAY=self.display, HOME=self.home, TMPDIR=self.tmp,
                   PATH=self.bin + os.pathsep + os.environ.get("PATH", ""),
                   CAPSIPHON_PASSWORD=PASSWORD, CAPSIPHON_RESUME_WAIT_MS="200",
                   XDG_RUNTIME_DIR=self.tmp)
        for name in ("XDG_CONFIG_HOME", "WAYLAND_DISPLAY", "SESSION_MANAGER"):
            env.pop(name, None)
        return env

    def xdotool(self, *args, check=True):
        done = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True,
                              env=self.env(), timeout=LIMIT)
        if check and done.returncode != 0:
            raise AssertionError("xdotool %s: %s" % (" ".join(map(str, args)), done.stderr))
        return done.stdout

    def window(self, pattern, timeout=LIMIT):
        """Waits for a window whose name matches `pattern`; returns its id."""
        found = wait_until(lambda: self.xdotool("search", "--name", pattern,
                                                check=False).split(),
                           "a window named %r" % pattern, timeout)
        return found[0]

    def geometry(self, window):
        """(x, y, width, height) of a top-level window, from xwininfo."""
        info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True,
                              env=self.env(), timeout=LIMIT).stdout
        values = [int(re.search(r"%s:\s+(-?\d+)" % key, info).group(1)) for key in
                  ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")]
        return tuple(values)

    def shot(self, name):
        if self.shots and shutil.which("import"):
            subprocess.run(["import", "-window", "root", os.path.join(self.shots, name)],
                           env=self.env(), timeout=LIMIT, check=False)

    def selected_row(self, main):
        """(x of the row's left end, y of its middle) of the selected interface in the
        welcome page's list, once the page's layout has settled (the same twice)."""
        def find():
            x, y, width, height = self.geometry(main)
            rows = self.screen.pixels(x, y, width, height)
            hits = [r for r, row in enumerate(rows) if sum(map(selected, row)) > width // 3]
            if not hits:
                return None
            left = next(c for c, pixel in enumerate(rows[hits[0]]) if selected(pixel))
            return x + left, y + (hits[0] + hits[-1]) // 2
        return self.settled(find, "the selected interface's row")

    def settled(self, find, what):
        """What `find` returns once it returns the same twice in a row (a window that has
        been drawn and laid out)."""
        last = [None]

        def same():
            now = find()
            result = now if now is not None and now == last[0] else None
            last[0] = now
            return result
        return wait_until(same, what, step=0.5)

    def help_button(self, dialog):
        """The middle of the Help button's icon (a red lifebuoy) at the dialog's bottom
        right."""
        def find():
            x, y, width, height = self.geometry(dialog)
            rows = self.screen.pixels(x + width // 2, y + height - 50, width // 2, 50)
            red = [(c, r) for r, row in enumerate(rows) for c, (red, green, blue) in
                   enumerate(row) if red > 180 and green < 80 and blue < 80]
            if not red:
                return None
            right = max(c for c, _ in red)
            red = [(c, r) for c, r in red if c > right - 30]
            return (x + width // 2 + (min(c for c, _ in red) + max(c for c, _ in red)) // 2,
                    y + height - 50 + (min(r for _, r in red) + max(r for _, r in red)) // 2)
        return self.settled(find, "the dialog's Help button")

    def stop_button(self, main):
        """The middle of the red square in the main toolbar."""
        x, y, width, _ = self.geometry(main)
        rows = self.screen.pixels(x, y, width, 90)
        red = [(c, r) for r, row in enumerate(rows) for c, (red, green, blue) in enumerate(row)
               if red > 180 and green < 60 and blue < 60]
        self.assertTrue(red, "no Stop button in the toolbar")
        # Other icons have red in them too, further right: the button is the leftmost.
        left = min(c for c, _ in red)
        red = [(c, r) for c, r in red if c < left + 30]
        return (x + (min(c for c, _ in red) + max(c for c, _ in red)) // 2,
                y + (min(r for _, r in red) + max(r for _, r in red)) // 2)

    def status_shows_a_message(self, main):
        x, y, width, height = self.geometry(main)
        bar = self.screen.pixels(x, y + height - 24, width, 24)
        return sum(temporary_status(p) for row in bar for p in row) > 100

    def test_options_dialog_capture_and_stop(self):
        with Sim("--live", "--iface", "1-lan:rate=40,packets=100000", "--iface",
                 "2-1:rate=25,packets=100000", "--drop-capture", 3000) as sim:
            # The router's address is one the user saved before; nothing else is preset.
            with open(os.path.join(self.config, "preferences"), "w") as f:
                f.write("extcap.capsiphon.address: %s\n" % sim.target)
            with open(os.path.join(self.config, "recent"), "w") as f:
                f.write("gui.interface_toolbar_show: capsiphon\n")
            # A main window wide enough for the status bar's messages.
            with open(os.path.join(self.config, "recent_common"), "w") as f:
                f.write("gui.geometry_main_x: 0\ngui.geometry_main_y: 0\n"
                        "gui.geometry_main_width: 1200\ngui.geometry_main_height: 700\n")
            # The interface is selected, and the list shows only external captures (the
            # machine's own interfaces are hidden by type), so that its row is on screen.
            wireshark = subprocess.Popen(
                ["wireshark", "-i", "capsiphon", "-o", "gui.update.enabled:FALSE", "-o",
                 "gui.interfaces_hidden_types:0,1,2,3,4,5,6,7,9"],
                env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(self.stop, wireshark)
            main = self.window("^The Wireshark Network Analyzer$")
            x, y = self.selected_row(main)

            # The gear at the left end of the row opens the interface's options dialog. Its
            # keys: the focus starts on Save; Tab reaches Restore Defaults, ten more the
            # Interfaces list, one more that list's own restore button.
            self.xdotool("mousemove", x + 11, y, "click", "1")
            dialog = self.window("Interface Options: Fritzbox router capture: capsiphon")
            dx, dy, dwidth, dheight = self.geometry(dialog)
            self.xdotool("mousemove", dx + dwidth // 2, dy + dheight // 2)
            self.xdotool("key", *["Tab"] * 12, "space")  # the list's default: 1-lan ticked
            self.xdotool("key", "shift+Tab", "Home", *["Down"] * 7, "space")  # 2-1 as well
            if self.shots:
                # Tall enough to show both ticks.
                self.xdotool("key", "Home", "windowsize", dialog, dwidth, dheight + 120)
                self.shot("gui-dialog.png")
            self.xdotool("key", "Return")  # Save
            preferences = os.path.join(self.config, "preferences")
            saved = wait_until(lambda: "iface" in read_text(preferences) and re.findall(
                r"(?m)^extcap\.capsiphon\.\w+: .*$", read_text(preferences)),
                "the dialog's values in Wireshark's preferences")
            self.assertEqual(sorted(saved), ["extcap.capsiphon.address: " + sim.target,
                                             "extcap.capsiphon.iface: 1-lan,2-1"])

            # The dialog's Help button opens the page installed with the program, here the
            # build's own copy, through the desktop's opener (a stand-in that notes it).
            self.xdotool("mousemove", x + 11, y, "click", "1")
            dialog = self.window("Interface Options: Fritzbox router capture: capsiphon")
            self.xdotool("mousemove", *self.help_button(dialog), "click", "1")
            opened = wait_until(lambda: read_text(self.opened), "the Help button's page opened")
            self.assertEqual(opened, "file://%s\n" % build_help_page())
            self.xdotool("key", "Escape")
            wait_until(lambda: not self.xdotool("search", "--name", "Interface Options",
                                                check=False).split(), "the dialog closed")

            # A double click on the row starts the capture.
            self.xdotool("mousemove", x + 100, y, "click", "--repeat", "2", "1")
            self.window("^Capturing from Fritzbox router capture")
            wait_until(lambda: sum(b"capture_notimeout" in r for r in sim.requests()) >= 3,
                       "both captures, and the one cut, started again")
            # The status bar shows the run's messages, which come over the control pipes
            # from the extcap that Wireshark started with them.
            wait_until(lambda: self.status_shows_a_message(main), "a message in the status bar")
            self.shot("gui-statusbar-resume.png")

            # The main toolbar's Stop button, the red square.
            self.xdotool("mousemove", *self.stop_button(main), "click", "1")
            wait_until(lambda: LOGOUT in sim.requests(), "the logout")
            wait_until(lambda: not self.xdotool("search", "--name", "^Capturing from",
                                                check=False).split(), "the capture's end")

        captured = wait_until(lambda: [os.path.join(self.tmp, name) for name in
                                       os.listdir(self.tmp) if name.startswith("wireshark_")
                                       and name.endswith(".pcapng")], "Wireshark's capture file")
        names = subprocess.run(["tshark", "-r", captured[0], "-T", "fields", "-e",
                                "frame.interface_name"], capture_output=True, text=True,
                               env=self.env(), timeout=LIMIT).stdout.split()
        self.assertEqual(set(names), {"1-lan", "2-1"})
        self.assertGreater(min(names.count("1-lan"), names.count("2-1")), 5, names)


if __name__ == "__main__":
    unittest.main()
