"""Driving the real window in tests: a display of its own (Xvfb), WebKitWebDriver, and the
program's page through WebDriver as a person uses it (clicks and what the page shows).

Everything that waits does so on a state with a deadline, so a loaded machine is slower, not
failing."""
import base64
import json
import os
import random
import socket
import subprocess
import time
import urllib.error
import urllib.request

APP_ID = "app.quillfen.windows"

failures = []
passes = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    (passes if cond else failures).append(what)
    return cond


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Display:
    """An X display of the test's own (Xvfb), at a number other runs on this machine are unlikely
    to pick; Xvfb refuses a number in use (its lock file) and says when it is ready (-displayfd).

    -noreset: an X server resets when its last client leaves, and a program that connects during
    the reset cannot open the display (GTK then exits with status 1). Between two programs on the
    test's display there is such a moment; on a slow machine it is long enough to hit."""

    def __init__(self, size="1280x800x24"):
        self.proc, self.name, self.rfd = None, "", None
        for candidate in random.sample(range(200, 1000), 20):
            if os.path.exists("/tmp/.X%d-lock" % candidate):
                continue
            rfd, wfd = os.pipe()
            proc = subprocess.Popen(["Xvfb", ":%d" % candidate, "-displayfd", str(wfd), "-screen", "0", size,
                                     "-nolisten", "tcp", "-noreset"], pass_fds=[wfd], stderr=subprocess.DEVNULL)
            os.close(wfd)
            # The number comes with a newline; the pipe stays open as long as Xvfb runs, or its
            # late writes would fail and stop it.
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = os.read(rfd, 32)
                if not chunk:
                    break
                answer += chunk
            number = answer.decode().strip()
            if number:
                self.proc, self.name, self.rfd = proc, ":" + number, rfd
                return
            os.close(rfd)
            proc.wait()
        raise RuntimeError("Xvfb did not start")

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(timeout=10)
            os.close(self.rfd)
            self.proc = None


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError("%s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def ready(self):
        try:
            return bool(self.request("GET", "/status", timeout=2).get("ready"))
        except (OSError, RuntimeError):
            return False

    def start(self, program, args):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": program, "args": args}}}}
        self.session = self.request("POST", "/session", caps, timeout=120)["sessionId"]
        self.request("POST", self.path("/timeouts"), {"script": 20000})

    def path(self, p):
        return "/session/%s%s" % (self.session, p)

    def run(self, script, *args):
        return self.request("POST", self.path("/execute/sync"), {"script": script, "args": list(args)})

    # The script ends by calling done(value).
    def wait(self, script, *args):
        body = "const done = arguments[arguments.length - 1];\n" + script
        return self.request("POST", self.path("/execute/async"), {"script": body, "args": list(args)})

    def until(self, expr, what, timeout=120):
        """Waits until the JavaScript expression `expr` is true-ish on the page; returns its value.
        The page looks every 50 ms; each round trip is short, the whole wait has `timeout`."""
        script = ("const look = () => { try { return (%s); } catch (e) { return null; } };"
                  "const end = Date.now() + 5000;"
                  "(function poll() { const v = look(); if (v || Date.now() > end) done(v || null);"
                  " else setTimeout(poll, 50); })();" % expr)
        deadline = time.time() + timeout
        while True:
            value = self.wait(script)
            if value:
                return value
            if time.time() > deadline:
                raise TimeoutError("waited %d s for %s (%s)" % (timeout, what, expr))

    def find(self, css):
        found = self.request("POST", self.path("/element"), {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css, timeout=60):
        """Clicks the element as a pointer would; waits (to a deadline) while it is missing, hidden
        or covered, as a person waits for a button to appear."""
        deadline = time.time() + timeout
        while True:
            try:
                self.request("POST", self.path("/element/%s/click" % self.find(css)), {})
                return
            except RuntimeError as e:
                if time.time() > deadline:
                    raise RuntimeError("cannot click %s: %s" % (css, e))
            time.sleep(0.1)

    def screenshot(self, file):
        png = base64.b64decode(self.request("GET", self.path("/screenshot")))
        with open(file, "wb") as f:
            f.write(png)
        return png

    def stop(self):
        if self.session:
            try:
                self.request("DELETE", self.path(""), timeout=10)
            except (OSError, RuntimeError):
                pass
            self.session = None


def start_webdriver(env):
    """WebKitWebDriver on a free port with `env` (the program it starts inherits it)."""
    port = free_port()
    proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port, "--host=127.0.0.1"], env=env)
    driver = Driver(port)
    deadline = time.time() + 30
    while not driver.ready():
        if time.time() > deadline or proc.poll() is not None:
            proc.terminate()
            proc.wait(timeout=10)
            raise RuntimeError("WebKitWebDriver did not start")
        time.sleep(0.1)
    return proc, driver


def call(driver, method, *args):
    """quillfen.call from the page: ["ok", result] or ["error", isError, message]."""
    return driver.wait(
        "window.quillfen.call(arguments[0], ...arguments[1]).then("
        "  (r) => done(['ok', r]), (e) => done(['error', e instanceof Error, e.message]));",
        method, list(args))


def bus_call(method, arg, env=None):
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus." + method, arg],
                       capture_output=True, text=True, env=env)
    return r.stdout.strip()


def name_owned(name, env=None):
    return "true" in bus_call("NameHasOwner", name, env)


def name_pid(name, env=None):
    """The process that owns `name` on the session bus of `env`, or None."""
    out = bus_call("GetConnectionUnixProcessID", name, env)  # "(uint32 1234,)"
    digits = "".join(c for c in out.split(" ")[-1] if c.isdigit())
    return int(digits) if digits else None


def set_colour_scheme(config_home, value):
    folder = os.path.join(config_home, "glib-2.0", "settings")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "keyfile")
    with open(path + ".tmp", "w") as f:
        f.write("[org/gnome/desktop/interface]\ncolor-scheme='%s'\n" % value)
    os.replace(path + ".tmp", path)


def wait_scheme(driver, dark):
    """Waits until the page shows the colour scheme (dark or light)."""
    return driver.wait("const m = matchMedia('(prefers-color-scheme: dark)'); const want = arguments[0];"
                       "if (m.matches === want) done(true);"
                       "else m.addEventListener('change', () => { if (m.matches === want) done(true); });", dark)


def window_geometry(title, env=None):
    """x, y, width, height of the window on the screen, or None."""
    out = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True, env=env).stdout
    found = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        if key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            found[key] = int(value)
    if len(found) != 4:
        return None
    return (found["Absolute upper-left X"], found["Absolute upper-left Y"], found["Width"], found["Height"])


# The window as it is on the screen, through GDK (Debian's python3-gi).
SCREENSHOT = """
import sys, gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
x, y, w, h = map(int, sys.argv[2:6])
shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)
shot.savev(sys.argv[1], "png", [], [])
"""


def screenshot(title, file, env=None):
    x, y, w, h = window_geometry(title, env)
    subprocess.run(["/usr/bin/python3", "-c", SCREENSHOT, file, str(x), str(y), str(w), str(h)], check=True, env=env)
    return os.path.getsize(file) > 0
