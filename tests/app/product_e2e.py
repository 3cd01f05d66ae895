#!/usr/bin/env python3
"""The whole product end to end: two quillfen-desktop windows with the real core, each on a desktop
of its own (its own display, session bus and XDG folders), and the real quillfen-rendezvous on
loopback (TLS with a development CA the programs trust through SSL_CERT_FILE).

The sender shares a file by clicking through the page (its file dialog answered by
QUILLFEN_TEST_PICK), the test reads the link from the page and hands it to the receiver by
starting the program a second time with it (the running window takes it over the session bus),
the receiver downloads by clicking, and the file arrives byte for byte in its Downloads folder.
On the way: screenshots light and dark of the sending screen (link and QR code) and of the
receiving screen (in progress and done), in --artifacts; with another window in front, the finished
download is announced by a desktop notification and the window's urgency hint.
"""
import argparse
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from window_driving import (APP_ID, Display, check, failures, name_owned, name_pid, passes, screenshot,
                            set_colour_scheme, start_webdriver, wait_scheme)

FILE_SIZE = 5 * 1024 * 1024 + 12345  # a few MiB, not a whole number of chunks


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def start_service(program, folder):
    """quillfen-rendezvous on a free loopback port with a development CA; (process, URL, CA file)."""
    proc = subprocess.Popen([program, "--listen", "127.0.0.1:0", "--dev-tls", os.path.join(folder, "tls")],
                            stdout=subprocess.PIPE, text=True)
    found = []

    def read():
        for line in proc.stdout:
            if "listening on " in line and not found:
                found.append(line.split("listening on ", 1)[1].split()[0])
    threading.Thread(target=read, daemon=True).start()
    deadline = time.time() + 60  # a sanitizer build starts slowly on a busy machine
    while not found:
        if proc.poll() is not None or time.time() > deadline:
            proc.kill()
            proc.wait()
            raise RuntimeError("quillfen-rendezvous did not start")
        time.sleep(0.05)
    port = found[0].rsplit(":", 1)[1]
    return proc, "https://127.0.0.1:" + port, os.path.join(folder, "tls", "ca.pem")


class Desktop:
    """One person's desktop: a home with its own XDG folders (Downloads named in user-dirs.dirs),
    a display, a session bus, and WebKitWebDriver to start and drive the program there."""

    def __init__(self, name, root, common):
        self.name = name
        self.home = os.path.join(root, name)
        self.downloads = os.path.join(self.home, "Incoming")
        self.bus = self.display = self.driver_proc = self.driver = self.program = None
        config = os.path.join(self.home, "config")
        os.makedirs(config)
        os.makedirs(self.downloads)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Incoming"\n')
        self.env = dict(common)
        self.env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": config,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
        })
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        set_colour_scheme(config, "default")

    def start(self, program, args):
        # A bus of its own that starts no services: nothing but the program and its web views
        # (no portal, no accessibility bus) runs on this desktop.
        config = os.path.join(self.home, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % self.env["XDG_RUNTIME_DIR"])
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True, env=self.env)
        address = self.bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.display = Display()
        self.env["DISPLAY"] = self.display.name
        self.driver_proc, self.driver = start_webdriver(self.env)
        self.driver.start(program, args)
        self.program = self.pid()
        # Hello answered: the page has drawn its first screen.
        self.driver.until("document.body.dataset.screen", "%s: the page to start" % self.name)

    def pid(self):
        return name_pid(APP_ID, self.env)

    def scheme(self, dark):
        set_colour_scheme(self.env["XDG_CONFIG_HOME"], "prefer-dark" if dark else "default")
        wait_scheme(self.driver, dark)

    def shots(self, folder, stem, ready=None):
        """Screenshots light and dark of what the window shows now; `ready` (JavaScript) must hold on the
        page after the switch before each picture is taken."""
        files = []
        for dark in (False, True):
            self.scheme(dark)
            if ready:
                self.driver.until(ready, "%s: %s before its screenshot" % (self.name, stem))
            # The switch reaches the page before its next frame is drawn.
            self.driver.wait("requestAnimationFrame(() => requestAnimationFrame(() => done(1)));")
            path = os.path.join(folder, "%s-%s.png" % (stem, "dark" if dark else "light"))
            check(screenshot("Quillfen", path, self.env), "screenshot %s" % path)
            files.append(path)
        self.scheme(False)
        return files

    def quit(self):
        """Closes the program through the page's Quit; True when it ended."""
        if self.driver and self.driver.session:
            try:
                self.driver.run("window.quillfen.call('Quit'); return 1;")
            except RuntimeError:
                pass  # the answer may not come back before the window goes
            self.driver.stop()
        deadline = time.time() + 30
        while self.bus and name_owned(APP_ID, self.env) and time.time() < deadline:
            time.sleep(0.1)
        return not (self.bus and name_owned(APP_ID, self.env))

    def stop(self):
        if self.driver_proc:
            self.driver.stop()
            self.driver_proc.terminate()
            self.driver_proc.wait(timeout=10)
            self.driver_proc = None
        # A program the driver left behind (a failed run) goes too.
        if self.program:
            try:
                os.kill(self.program, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.program = None
        if self.display:
            self.display.stop()
            self.display = None
        if self.bus:
            self.bus.terminate()
            self.bus.wait(timeout=10)
            self.bus = None


class Throttle:
    """Slows a process down by stopping and continuing it in turns, so that a transfer of a few MiB
    stays on the screen long enough to be photographed; hold() stops it until release()."""

    def __init__(self, pid, hold=False):
        self.pid = pid
        self.state = "run"  # run (in turns), hold, off
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        if hold:
            self.hold()
        self.thread.start()

    def loop(self):
        while True:
            with self.lock:
                if self.state != "run":
                    return
                os.kill(self.pid, signal.SIGSTOP)
            time.sleep(0.15)
            with self.lock:
                if self.state != "run":
                    return
                os.kill(self.pid, signal.SIGCONT)
            # Short enough that even an optimised build sends a few MiB over many of these.
            time.sleep(0.01)

    def hold(self):
        with self.lock:
            self.state = "hold"
            os.kill(self.pid, signal.SIGSTOP)

    def release(self):
        with self.lock:
            self.state = "off"
            os.kill(self.pid, signal.SIGCONT)
        self.thread.join(timeout=5)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def text_of(driver, css):
    return driver.run("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;", css)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--rendezvous", required=True)
    ap.add_argument("--artifacts", required=True)
    opts = ap.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)

    root = tempfile.mkdtemp(prefix="quillfen-product-")
    service = sender = receiver = throttle = notices = other = None
    try:
        service, url, ca = start_service(opts.rendezvous, root)
        common = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY")}
        common.update({
            "QUILLFEN_RENDEZVOUS": url,
            "SSL_CERT_FILE": ca,
            # Both ends on one machine, and nothing leaves it: loopback candidates, no STUN
            # servers outside, no port mapping or hole punching.
            "QUILLFEN_ICE_LOOPBACK": "1",
            "QUILLFEN_STUN_SERVERS": "127.0.0.1:9",
            "QUILLFEN_PUBLIC_IP4": "127.0.0.1",
            "QUILLFEN_PUNCH": "0",
            "QUILLFEN_PORTMAP": "0",
            "GSETTINGS_BACKEND": "keyfile",
            # GTK's and fontconfig's one-time allocations are not the program's leaks.
            "ASAN_OPTIONS": "detect_leaks=0",
            "UBSAN_OPTIONS": "print_stacktrace=1",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "NO_AT_BRIDGE": "1",
        })
        sender = Desktop("sender", root, common)
        receiver = Desktop("receiver", root, common)

        name = "Holiday photos 2026.bin"
        original = os.path.join(sender.home, name)
        with open(original, "wb") as f:
            f.write(os.urandom(FILE_SIZE))
        sender.env["QUILLFEN_TEST_PICK"] = original

        sender.start(opts.program, ["--test", "--real-core"])
        receiver.start(opts.program, ["--test", "--real-core"])
        # The receiver's desktop shows notifications: a download that finishes while the window is
        # in the background says so there.
        notices = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "fake_notifications.py")],
                                   stdout=subprocess.PIPE, text=True, env=receiver.env)
        check(notices.stdout.readline().strip() == "ready", "a notification server runs on the receiver's desktop")
        check(sender.pid() != receiver.pid() and name_owned(APP_ID, sender.env) and name_owned(APP_ID, receiver.env),
              "two programs run, each the single instance of its own desktop")

        # ---- the sender shares the file as a person would ----
        s = sender.driver
        s.click("#choose")
        s.until("document.body.dataset.screen === 'send' && document.querySelector('#file-list').textContent",
                "the send screen with the chosen file")
        check(name in text_of(s, "#file-list"), "the chosen file is listed: %s" % text_of(s, "#file-list"))
        s.click("#create")
        link = s.until("document.body.dataset.screen === 'link-screen' && !document.querySelector('#link-block').hidden"
                       " && document.querySelector('#share-status').dataset.kind === 'online'"
                       " && document.querySelector('#link-text').value",
                       "the link, registered at the service")
        check(link.startswith(url + "/s/") and "#" in link, "the page shows the link of the local service: %s" % link)
        s.click("#toggle-qr")
        s.until("!document.querySelector('#qr-block').hidden && document.querySelector('#qr-path').getAttribute('d')",
                "the QR code")
        sending_shots = sender.shots(opts.artifacts, "sending-link")
        # The window is shorter than this screen: its end, scrolled to as a person would.
        s.run("document.querySelector('#stop-share').scrollIntoView({block: 'end'}); return 1;")
        sending_shots += sender.shots(opts.artifacts, "sending-link-end")
        s.run("window.scrollTo(0, 0); return 1;")

        # ---- the link goes to the receiver's running window by a second start ----
        second = subprocess.run([opts.program, link], env=receiver.env, capture_output=True, text=True, timeout=120)
        check(second.returncode == 0, "a second start hands the link over and ends (%d %s)"
              % (second.returncode, second.stderr.strip()[-2000:]))
        r = receiver.driver
        r.until("document.body.dataset.screen === 'receive' && !document.querySelector('#rs-ready').hidden",
                "the receiver's offer, ready to download", timeout=180)
        check(name in text_of(r, "#recv-name"), "the receiver sees the file's name: %s" % text_of(r, "#recv-name"))
        receiving_shots = receiver.shots(opts.artifacts, "receiving-ready")

        # ---- the receiver downloads by clicking; the sender is slowed for the progress pictures ----
        pid = sender.pid()
        check(pid is not None, "the sending program's process is known (%s)" % pid)
        throttle = Throttle(pid)
        r.click("#download")
        # Another window takes the focus: the download now finishes in the background.
        other = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "drag_source.py"),
                                  os.path.join(receiver.home, "nothing")], stdout=subprocess.PIPE, text=True,
                                 env=receiver.env)
        check(other.stdout.readline().strip() == "ready", "another window is up on the receiver's desktop")
        subprocess.run(["xdotool", "search", "--name", "Drag source", "windowfocus", "--sync"], env=receiver.env)
        progress = ("!document.querySelector('#rs-progress').hidden && document.querySelector('#prog-bar').value > 0"
                    " && document.querySelector('#prog-bar').value < 1000")
        caught = r.until(progress + " || (!document.querySelector('#rs-done').hidden && 'done')",
                         "the download in progress", timeout=180)
        if check(caught != "done", "the download was seen in progress (%s)" % caught):
            throttle.hold()
            # The sender stands still, so the receiving screen keeps showing a part received.
            receiving_shots += receiver.shots(opts.artifacts, "receiving-progress", progress)
            # Then the receiver stands still and the sender shows what it has sent.
            receiver_throttle = Throttle(receiver.pid(), hold=True)
            throttle.release()
            throttle = receiver_throttle
            sending_shots += sender.shots(
                opts.artifacts, "sending-progress",
                "!document.querySelector('#field').hidden && /%$/.test(document.querySelector('#field-pct').textContent)"
                " && document.querySelector('#receivers').textContent")
        throttle.release()
        throttle = None
        r.until("!document.querySelector('#rs-done').hidden", "the download to finish", timeout=300)
        done_text = text_of(r, "#done-text")
        check(done_text == "Saved to your Downloads folder.", "the receiving page says where it is: %s" % done_text)
        receiving_shots += receiver.shots(opts.artifacts, "receiving-done")
        # Under a bare X server no window is ever the active one: this window counts as in the
        # background.
        hints = subprocess.run(["xprop", "-name", "Quillfen", "WM_HINTS"], capture_output=True, text=True,
                               env=receiver.env).stdout
        check("urgen" in hints.lower(), "the window asks for attention (urgency hint): %r" % hints.strip())
        other.terminate()
        other.wait(timeout=10)
        notices.terminate()
        got = notices.communicate(timeout=10)[0]
        check("notify\tDownload finished.\tSaved \u201c%s\u201d." % name in got,
              "the finished download is announced on the desktop: %r" % got)

        received = os.path.join(receiver.downloads, name)
        check(os.path.isfile(received), "the file is in the receiver's Downloads folder: %s"
              % sorted(os.listdir(receiver.downloads)))
        if os.path.isfile(received):
            check(os.path.getsize(received) == FILE_SIZE and sha256(received) == sha256(original),
                  "the received file is the sent file, byte for byte")
        s.until("document.querySelector('#share-status').dataset.kind === 'online'"
                " && document.querySelector('#link-title').textContent === 'Sent.'",
                "the sender to see its one download done")
        sending_shots += sender.shots(opts.artifacts, "sending-done")

        check(sender.quit() and receiver.quit(), "both programs close through Quit")
        print("screenshots:\n  " + "\n  ".join(sending_shots + receiving_shots))
    finally:
        if throttle:
            throttle.release()
        for helper in (notices, other):
            if helper and helper.poll() is None:
                helper.kill()
                helper.wait()
        for d in (sender, receiver):
            if d:
                d.stop()
        if service:
            service.terminate()
            try:
                service.wait(timeout=10)
            except subprocess.TimeoutExpired:
                service.kill()
                service.wait()
        shutil.rmtree(root, ignore_errors=True)

    print("product checks: %d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
