#!/usr/bin/env python3
"""The real window, driven through WebKitWebDriver as a person would use it.

Runs on a display of its own (Xvfb) and inside a private session bus (dbus-run-session). The program runs
with --test (a stand-in core that sends and receives nothing) and a test page that records the
window's events. Checks: the page loads and Hello answers with the version; a link on the command
line is opened for the page; argument checks reach the page as rejected promises; the page policy
blocks inline scripts, navigations and new windows; the colour scheme follows the desktop live
(screenshots light and dark); the window's height follows the screen; a second launch hands its
link to the running window; closing while sharing asks the page first; Quit closes.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from window_driving import (APP_ID, Display, call, check, failures, name_owned, passes, screenshot,
                            set_colour_scheme, start_webdriver, window_geometry)

LINK = "https://rdv.example.org/s/AAAAAAAAAAAAAAAAAAAAAA#BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA"
LINK2 = "quillfen://rdv.example.org/s/CCCCCCCCCCCCCCCCCCCCCA#DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDA"
LINK2_CANONICAL = "https://rdv.example.org/s/CCCCCCCCCCCCCCCCCCCCCA#DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDA"


def quit_program(driver):
    try:
        # The window goes away with the session's page; the answer may not come back.
        driver.run("window.quillfen.call('Quit'); return 1;")
    except RuntimeError:
        pass
    driver.stop()
    deadline = time.time() + 30
    while name_owned(APP_ID) and time.time() < deadline:
        time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--close-window", required=True)
    ap.add_argument("--page", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--artifacts", required=True)
    opts = ap.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)

    home = tempfile.mkdtemp(prefix="quillfen-window-")
    env = os.environ.copy()
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        # The colour scheme comes from GSettings kept in a file the test rewrites (no portal runs).
        "GSETTINGS_BACKEND": "keyfile",
        # GTK's and fontconfig's one-time allocations are not the program's leaks.
        "ASAN_OPTIONS": "detect_leaks=0",
        "UBSAN_OPTIONS": "print_stacktrace=1",
        "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
        "LIBGL_ALWAYS_SOFTWARE": "1",
        "NO_AT_BRIDGE": "1",
    })
    set_colour_scheme(env["XDG_CONFIG_HOME"], "default")
    os.environ.update(env)

    display = Display()
    env["DISPLAY"] = display.name
    env.pop("XAUTHORITY", None)
    os.environ.update(env)

    # What is for tests only is refused without --test, and --help says so.
    for extra in (["--automation"], ["--real-core"], ["--test-page", opts.page]):
        r = subprocess.run([opts.program] + extra, env=env, capture_output=True, text=True, timeout=60)
        check(r.returncode == 2 and "need --test" in r.stderr, "%s without --test is refused (%d %s)"
              % (extra[0], r.returncode, r.stderr.strip()))
    usage = subprocess.run([opts.program, "--help"], env=env, capture_output=True, text=True, timeout=60).stdout
    check(all(w in usage for w in ("--test", "--real-core", "QUILLFEN_TEST_PICK")), "--help names the test options")

    driver_proc, driver = None, None
    try:
        driver_proc, driver = start_webdriver(env)
        driver.start(opts.program, ["--test", "--test-page", opts.page, "not-a-link", LINK])

        hello = driver.wait("window.hello.then(done, (e) => done({failed: e.message}));")
        check(hello.get("version") == opts.version, "Hello answers with the version (%s)" % hello.get("version"))
        check(hello.get("open") == "receive" and "notice" not in hello,
              "the link on the command line is opened when the page says Hello")
        check(hello.get("receive", {}).get("link") == LINK, "the receiving side got that link: %s" % hello.get("receive"))
        check(hello.get("send", {}).get("receivers") == [] and hello.get("kept") == [], "empty views carry []")
        check(driver.run("return document.getElementById('status').textContent").startswith("Hello answered"),
              "the page loaded and drew the answer")

        r = call(driver, "OpenLink", 5, True)
        check(r == ["error", True, "OpenLink: argument 1 must be a text"], "a wrong argument type rejects: %s" % r)
        r = call(driver, "CreateShare", {"paths": ["/x"], "downloads": "3"})
        check(r[0] == "error" and "downloads" in r[2], "a wrong key type in a share request rejects: %s" % r)
        r = call(driver, "Nope")
        check(r == ["error", True, 'unknown method "Nope"'], "an unknown method rejects: %s" % r)
        r = call(driver, "About")
        about = r[1] if r[0] == "ok" else {}
        check(sorted(about) == ["from", "platform", "system", "version"] and about["platform"] == "Linux"
              and about["from"] == "website" and about["version"] == opts.version and about["system"],
              "About: %s" % about)
        r = call(driver, "CheckLink", "see " + LINK2)
        check(r == ["ok", ""], "CheckLink finds a link in text")
        r = call(driver, "CopyText", "copied by the test")
        check(r == ["ok", True], "CopyText answers true")
        r = call(driver, "PasteText")
        check(r == ["ok", "copied by the test"], "PasteText reads the clipboard back: %s" % r)

        check(driver.run("return window.inlineRan === undefined"), "inline scripts are blocked")
        check(driver.run("return window.open('quillfen-app://app/index.html') === null"), "new windows are refused")
        driver.run("location.href = 'http://127.0.0.1:9/'; return 1;")
        # A refused navigation leaves this very document in place; a second look after a while
        # shows it did not go anywhere later either.
        time.sleep(1)
        check(driver.run("return location.href + ' ' + Array.isArray(window.events)")
              == "quillfen-app://app/index.html true", "other navigations are refused")

        geometry = window_geometry("Quillfen")
        height = geometry[3] if geometry else None
        check(height == 704, "on an 800-pixel screen the window is 704 high (%s)" % height)

        check(driver.run("return matchMedia('(prefers-color-scheme: dark)').matches") is False, "starts light")
        check(screenshot("Quillfen", os.path.join(opts.artifacts, "window-light.png")), "screenshot light")
        set_colour_scheme(env["XDG_CONFIG_HOME"], "prefer-dark")
        dark = driver.wait("const m = matchMedia('(prefers-color-scheme: dark)');"
                           "if (m.matches) done(true); else m.addEventListener('change', () => done(m.matches));")
        check(dark is True, "the desktop's dark preference reaches the page while it runs")
        check(screenshot("Quillfen", os.path.join(opts.artifacts, "window-dark.png")), "screenshot dark")

        # Files dragged from another program and dropped on the window reach the page as paths.
        dropped = [os.path.join(home, name) for name in ("one file.txt", "two.bin")]
        for path in dropped:
            with open(path, "w") as f:
                f.write("x")
        source = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "drag_source.py")]
                                  + dropped, stdout=subprocess.PIPE, text=True, env=env)
        try:
            check(source.stdout.readline().strip() == "ready", "a drag source window is up")
            x, y, w, h = window_geometry("Quillfen")
            tx, ty = x + w // 2, y + h // 2
            # Pointer steps as a hand makes them; GTK starts a drag only after the pointer moved.
            subprocess.run(["xdotool", "mousemove", "100", "100", "mousedown", "1", "sleep", "0.2",
                            "mousemove", "110", "110", "sleep", "0.2", "mousemove", "130", "130", "sleep", "0.2",
                            "mousemove", str(tx - 20), str(ty - 20), "sleep", "0.3", "mousemove", str(tx), str(ty),
                            "sleep", "0.3", "mouseup", "1"], check=True, env=env)
            paths = driver.wait("window.waitFor('drop').then(done);")
            check(paths == dropped, "dropped files reach the page as their paths: %s" % paths)
        finally:
            source.terminate()
            source.wait(timeout=10)

        second = subprocess.run([opts.program, LINK2], env=env, capture_output=True, text=True, timeout=60)
        check(second.returncode == 0, "a second launch hands over and ends (%d %s)" % (second.returncode, second.stderr))
        ext = driver.wait("window.waitFor('external').then(done);")
        check(ext == {"open": "receive", "notice": ""}, "the running window announces the handed link: %s" % ext)
        recv = driver.wait("window.waitFor('receive', 2).then(done);")
        check(recv.get("link") == LINK2_CANONICAL, "the handed link is the one opened")

        r = call(driver, "CreateShare", {"paths": ["/tmp/some-file"]})
        check(r == ["ok", ""], "a share runs: %s" % r)
        subprocess.run([opts.close_window, "Quillfen"], check=True)
        asked = driver.wait("window.waitFor('confirm-close').then(done);")
        check(asked == "sharing", "closing while sharing asks the page first (%s)" % asked)
        check(driver.run("return 1") == 1 and name_owned(APP_ID), "the window stays open")

        quit_program(driver)
        check(not name_owned(APP_ID), "Quit closes the program")

        # The shipped program (its real core, no stand-in) on a desktop without a session bus: it
        # runs on its own, and closing it while idle closes at once.
        alone_env = dict(env, DBUS_SESSION_BUS_ADDRESS="disabled:", QUILLFEN_PUNCH="0")
        alone = subprocess.Popen([opts.program], env=alone_env, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 60
        while window_geometry("Quillfen") is None and alone.poll() is None and time.time() < deadline:
            time.sleep(0.1)
        check(window_geometry("Quillfen") is not None, "without a session bus the window still opens")
        subprocess.run([opts.close_window, "Quillfen"])
        try:
            status = alone.wait(timeout=30)
        except subprocess.TimeoutExpired:
            alone.kill()
            status = None
        err = alone.stderr.read()
        check(status == 0, "closing an idle window ends the program (%s): %s" % (status, err.strip()[-2000:]))
        check("running without sending and receiving" not in err, "the shipped program has its core: %s" % err.strip())

        # A link's secret is not left in the process list, where every local user can read it.
        # The file dialog closes with "Open" without complaints from GTK in the log.
        pick_dir = os.path.join(home, "pick")
        os.makedirs(pick_dir, exist_ok=True)
        picked = os.path.join(pick_dir, "picked file.txt")
        with open(picked, "w") as f:
            f.write("x")
        with open(os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0", "settings", "keyfile"), "a") as f:
            f.write("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
        first = subprocess.Popen([opts.program, "--test", LINK], env=env, stderr=subprocess.PIPE, text=True,
                                 cwd=pick_dir)
        try:
            deadline = time.time() + 60
            while window_geometry("Quillfen") is None and first.poll() is None and time.time() < deadline:
                time.sleep(0.1)
            time.sleep(0.5)
            with open("/proc/%d/cmdline" % first.pid, "rb") as f:
                cmdline = f.read().decode(errors="replace")
            secret = LINK.split("#", 1)[1]
            check("#" not in cmdline and secret not in cmdline,
                  "the link's secret is not in the window's arguments: %r" % cmdline)
            second = subprocess.run([opts.program, LINK2], env=env, capture_output=True, text=True, timeout=60)
            check(second.returncode == 0, "a second launch hands its link over (%d)" % second.returncode)
            with open("/proc/%d/cmdline" % first.pid, "rb") as f:
                after = f.read().decode(errors="replace")
            check("#" not in after, "nor does a handed link show in them: %r" % after)

            x, y, w, h = window_geometry("Quillfen")
            # Back from the link's screen to home, "Choose files"; the dialog starts in the folder
            # of the picked file (the program's working folder), where "Open" takes it. Keys, not
            # a typed path: the location field's completion under a bare X server has complaints
            # of its own.
            subprocess.run(["xdotool", "mousemove", str(x + 32), str(y + 28), "click", "1"], check=True, env=env)
            time.sleep(1)
            subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + 330), "click", "1"], check=True, env=env)
            deadline = time.time() + 30
            while window_geometry("Choose files") is None and time.time() < deadline:
                time.sleep(0.1)
            check(window_geometry("Choose files") is not None, "the file dialog opens")
            time.sleep(0.5)
            subprocess.run(["xdotool", "search", "--name", "Choose files", "windowfocus", "--sync", "sleep", "0.5",
                            "key", "Down", "sleep", "0.5", "key", "Return"], env=env)
            deadline = time.time() + 30
            while window_geometry("Choose files") is not None and time.time() < deadline:
                time.sleep(0.1)
            check(window_geometry("Choose files") is None, "the file dialog closes with Open")
            time.sleep(1)
            subprocess.run([opts.close_window, "Quillfen"])
            first.wait(timeout=30)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
        err = first.stderr.read()
        check("CRITICAL" not in err and "WARNING" not in err, "no GTK complaints in the log: %s" % err.strip()[-2000:])

        # A running settings portal decides over GSettings: dark at start, light once it says so.
        set_colour_scheme(env["XDG_CONFIG_HOME"], "default")
        portal = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "fake_portal.py"), "1"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        try:
            check(portal.stdout.readline().strip() == "ready", "a settings portal runs")
            driver.start(opts.program, ["--test", "--test-page", opts.page])
            dark = driver.wait("window.hello.then(() => done(matchMedia('(prefers-color-scheme: dark)').matches));")
            check(dark is True, "the portal's dark preference holds at start")
            portal.stdin.write("2\n")
            portal.stdin.flush()
            light = driver.wait("const m = matchMedia('(prefers-color-scheme: dark)');"
                                "if (!m.matches) done(true); else m.addEventListener('change', () => done(!m.matches));")
            check(light is True, "the portal's change to light reaches the page")
            quit_program(driver)
        finally:
            portal.stdin.close()
            portal.wait(timeout=10)
    finally:
        if driver_proc:
            driver.stop()
            driver_proc.terminate()
            driver_proc.wait(timeout=10)
        display.stop()
        shutil.rmtree(home, ignore_errors=True)

    print("window checks: %d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
