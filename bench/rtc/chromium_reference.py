#!/usr/bin/python3
"""Chromium's own data channel as the reference for rtc_transfer_bench.

usage: /usr/bin/python3 chromium_reference.py [MiB]      (default 1024; needs root, chromium, python3-websockets)
       QF_REF_VERBOSE=1 prints the page's progress.

Headless Chromium runs chromium_reference.html: two peer connections in one page move MiB in
65557-byte messages with the benchmark's flow control. Chromium gathers no loopback candidates,
so it runs in a network namespace of this script's own whose only other address sits on a veth
pair inside it (also its default route: Chromium gathers only on that interface); nothing
leaves the namespace. Prints MB/s and the CPU seconds per GiB of the
whole browser over its life, start-up included (both peers together: they share one renderer).
"""
import asyncio
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import websockets

HERE = pathlib.Path(__file__).resolve().parent
TIMEOUT = 900  # seconds for the whole transfer; a hung browser is killed, never waited on


def tree_cpu(root):
    """CPU seconds of a process and all its descendants, read while they still run."""
    stats = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        stats[int(entry)] = (int(fields[1]), int(fields[11]) + int(fields[12]))  # ppid, utime+stime
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += stats.get(pid, (0, 0))[1]
        todo.extend(child for child, (ppid, _) in stats.items() if ppid == pid)
    return total / os.sysconf("SC_CLK_TCK")


def sh(*args):
    return subprocess.run(list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


async def inside(mib):
    result = asyncio.get_running_loop().create_future()

    async def page(ws):
        async for text in ws:
            m = json.loads(text)
            if m.get("kind") == "log" and os.environ.get("QF_REF_VERBOSE"):
                print("page:", m.get("body", ""), flush=True)
            if m.get("kind") == "result" and not result.done():
                result.set_result(m.get("body", ""))

    async with websockets.serve(page, "127.0.0.1", 0) as server:
        port = server.sockets[0].getsockname()[1]
        profile = tempfile.mkdtemp(prefix="qf-chromium-ref-")
        url = (HERE / "chromium_reference.html").as_uri() + f"#port={port}&mib={mib}"
        chrome = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--user-data-dir=" + profile, "--disable-features=WebRtcHideLocalIpsWithMdns",
             "--allow-loopback-in-peer-connection", "--disable-background-networking",
             "--disable-component-update", "--disable-domain-reliability", "--disable-sync",
             "--no-pings", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
             url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            outcome = await asyncio.wait_for(result, TIMEOUT)
        except asyncio.TimeoutError:
            outcome = "timeout"
        # the browser's helpers are not all reaped through us: count them before they go
        cpu = tree_cpu(chrome.pid)
        chrome.terminate()
        try:
            chrome.wait(10)
        except subprocess.TimeoutExpired:
            chrome.kill()
            chrome.wait()
        shutil.rmtree(profile, ignore_errors=True)
    if not outcome.startswith("bytes="):
        print("chromium reference FAILED:", outcome)
        return 1
    got = int(outcome.split()[0].split("=")[1])
    print(f"chromium {outcome} cpu={cpu:.2f} cpuPerGiB={cpu / (got / 2**30):.2f} (both peers and the browser)")
    return 0


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 1024
    if "--inside" in sys.argv:
        return asyncio.run(inside(mib))
    if shutil.which("chromium") is None:
        print("chromium is not installed")
        return 2
    ns = f"qfref-{os.getpid()}"
    try:
        if not (sh("ip", "netns", "add", ns) and sh("ip", "-n", ns, "link", "set", "lo", "up") and
                sh("ip", "-n", ns, "link", "add", "qfr0", "type", "veth", "peer", "name", "qfr1") and
                sh("ip", "-n", ns, "addr", "add", "10.78.0.1/24", "dev", "qfr0") and
                sh("ip", "-n", ns, "link", "set", "qfr0", "up") and sh("ip", "-n", ns, "link", "set", "qfr1", "up") and
                # Chromium offers host candidates only on the interface of the default route;
                # that route ends at the veth's other end, inside the namespace.
                sh("ip", "-n", ns, "route", "add", "default", "via", "10.78.0.2", "dev", "qfr0")):
            print("cannot make the network namespace (root needed)")
            return 2
        return subprocess.run(["ip", "netns", "exec", ns, sys.executable, __file__, str(mib), "--inside"]).returncode
    finally:
        sh("ip", "netns", "del", ns)


if __name__ == "__main__":
    sys.exit(main())
