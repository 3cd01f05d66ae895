#!/usr/bin/env python3
"""An aiortc peer for the interop test: the same line signaling and message checks as rtc_peer.

usage: aiortc_peer.py offer|answer FD
Lines on FD: "<kind> <base64url body>" with kinds offer, answer, cand, done.
"""
import asyncio
import base64
import os
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

# Only loopback: the test must not send traffic anywhere else.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

CASES = [(5, True), (0, True), (0, False), (262144, False), (1, False), (262144, True), (65557, False), (2, True)]


def payload(n, i, offerer):
    return bytes(ord("a") + (k * 7 + i + (1 if offerer else 2)) % 26 for k in range(n))


def enc(body):
    return base64.urlsafe_b64encode(body.encode()).decode().rstrip("=")


def dec(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)).decode()


async def main(role, fd):
    offerer = role == "offer"
    reader, writer = await asyncio.open_connection(sock=__import__("socket").socket(fileno=fd))
    pc = RTCPeerConnection()
    dc = pc.createDataChannel("quillfen", negotiated=True, id=0, ordered=True)
    got = []
    all_in = asyncio.Event()
    peer_done = asyncio.Event()
    failed = []

    def send(kind, body=""):
        writer.write(f"{kind} {enc(body)}\n".encode())

    @dc.on("open")
    def on_open():
        for i, (n, text) in enumerate(CASES):
            p = payload(n, i, offerer)
            dc.send(p.decode() if text else p)

    @dc.on("message")
    def on_message(m):
        i = len(got)
        text = isinstance(m, str)
        data = m.encode() if text else bytes(m)
        if i >= len(CASES) or CASES[i][1] != text or payload(CASES[i][0], i, not offerer) != data:
            failed.append(f"message {i} differs")
        got.append(m)
        if len(got) == len(CASES):
            send("done")
            all_in.set()

    async def read_signals():
        while True:
            line = await reader.readline()
            if not line:
                return
            kind, _, body = line.decode().strip().partition(" ")
            body = dec(body)
            if kind == "offer":
                await pc.setRemoteDescription(RTCSessionDescription(sdp=body, type="offer"))
                await pc.setLocalDescription(await pc.createAnswer())
                send("answer", pc.localDescription.sdp)
            elif kind == "answer":
                await pc.setRemoteDescription(RTCSessionDescription(sdp=body, type="answer"))
            elif kind == "cand" and body:
                c = candidate_from_sdp(body.split(":", 1)[1])
                c.sdpMid, c.sdpMLineIndex = "0", 0
                await pc.addIceCandidate(c)
            elif kind == "done":
                peer_done.set()

    task = asyncio.ensure_future(read_signals())
    if offerer:
        await pc.setLocalDescription(await pc.createOffer())
        send("offer", pc.localDescription.sdp)
    try:
        await asyncio.wait_for(asyncio.gather(all_in.wait(), peer_done.wait()), 60)
    except asyncio.TimeoutError:
        failed.append(f"timeout: {len(got)} messages, peer done {peer_done.is_set()}")
    await writer.drain()
    await pc.close()
    task.cancel()
    if failed:
        print("aiortc peer:", "; ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], int(sys.argv[2]))))
