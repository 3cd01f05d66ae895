#!/usr/bin/env python3
"""A Chromium peer for the interop test: headless Chromium runs page.html, which talks to this
bridge over a local WebSocket; the bridge speaks rtc_peer's line signaling on FD.

usage: chromium_peer.py offer|answer FD
The test runs both peers in a network namespace of its own; Chromium's candidates there are
on loopback or on the namespace's own veth address (10.77.0.0/24), and nothing else passes.
"""
import asyncio
import base64
import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile

import websockets

HERE = pathlib.Path(__file__).resolve().parent


def enc(body):
    return base64.urlsafe_b64encode(body.encode()).decode().rstrip("=")


def dec(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)).decode()


def loopback_only(kind, body):
    if kind == "cand":
        f = body.split()
        return len(f) > 5 and (f[4].startswith("127.") or f[4].startswith("10.77.0."))
    return True


def strip_sdp(sdp):
    keep = []
    for line in sdp.split("\r\n"):
        if line.startswith("a=candidate:") and not loopback_only("cand", line[2:]):
            continue
        keep.append(line)
    return "\r\n".join(keep)


async def main(role, fd):
    reader, writer = await asyncio.open_connection(sock=socket.socket(fileno=fd))
    result = asyncio.get_running_loop().create_future()

    async def page(ws):
        async def from_peer():
            while True:
                line = await reader.readline()
                if not line:
                    return
                kind, _, body = line.decode().strip().partition(" ")
                await ws.send(json.dumps({"kind": kind, "body": dec(body)}))

        task = asyncio.ensure_future(from_peer())
        try:
            async for text in ws:
                m = json.loads(text)
                kind, body = m["kind"], m.get("body", "")
                if kind == "result":
                    if not result.done():
                        result.set_result(body)
                    continue
                if kind in ("offer", "answer"):
                    body = strip_sdp(body)
                if loopback_only(kind, body):
                    writer.write(f"{kind} {enc(body)}\n".encode())
                    await writer.drain()
        finally:
            task.cancel()

    async with websockets.serve(page, "127.0.0.1", 0, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        profile = tempfile.mkdtemp(prefix="qf-chromium-")
        url = (HERE / "page.html").as_uri() + f"#port={port}&role={role}"
        chrome = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--user-data-dir=" + profile, "--disable-features=WebRtcHideLocalIpsWithMdns",
             "--allow-loopback-in-peer-connection", "--disable-background-networking",
             "--disable-component-update", "--disable-domain-reliability", "--disable-sync",
             "--no-pings", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
             url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            outcome = await asyncio.wait_for(result, 90)
        except asyncio.TimeoutError:
            outcome = "timeout"
        await asyncio.sleep(0.5)  # let the last signaling lines leave
        chrome.terminate()
        try:
            chrome.wait(10)
        except subprocess.TimeoutExpired:
            chrome.kill()
    subprocess.run(["rm", "-rf", profile])
    if outcome != "ok":
        print("chromium peer:", outcome, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], int(sys.argv[2]))))
