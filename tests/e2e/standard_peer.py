#!/usr/bin/env python3
"""An installation that is not this project's code: an independent WebRTC stack (aiortc) that signs its requests
to the calling service with its own device key, plays a tone and measures what it hears.

Commands, one per line on standard input:
  call SEAT     place a call to SEAT
  answer        answer the ringing incoming call
  hangup        end the current call
  measure       report what the last 1.5 s of received audio holds
  quit          end the process (end of input does the same)
Lines on standard output:
  ready                    polling the service
  incoming CALL_ID         a call for this seat is ringing
  refused TEXT             a remote description this stack does not take
  connected                the peer connection is up and "/v2/connected" was sent
  heard SHARE RMS          the tone's share of the received energy (about 1 for a pure tone) and its level
  nacks N                  resend requests received from the other side during the call
  ended REASON             the call is over (the service's state, or "hangup")
  error TEXT               a request failed

Environment: TOLLVANE_PEER_ORIGIN, TOLLVANE_PEER_CA_FILE, TOLLVANE_PEER_SEAT, TOLLVANE_PEER_SEED (64 hex digits of
the Ed25519 seed whose public key the service knows), TOLLVANE_PEER_STUN ("host:port"), TOLLVANE_PEER_TONE and
TOLLVANE_PEER_LISTEN (Hz).
"""

import array
import asyncio
import base64
import fractions
import json
import math
import os
import ssl
import sys
import time
import urllib.error
import urllib.request
import uuid

import aioice.ice
import av
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamTrack
from aiortc.rtcrtpsender import RTCRtpSender
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

RATE = 48000
FRAME = 960
DOMAIN = b"SecureTollvane/request/v2"

# The test namespace has nothing but loopback, which the ICE library leaves out of its host candidates.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

# Resend requests reach the sender's RTCP handler; count them before it answers them.
nacks_received = 0
_handle_rtcp = RTCRtpSender._handle_rtcp_packet


async def _counting_handle_rtcp(self, packet):
    global nacks_received
    if getattr(packet, "fmt", None) == 1 and hasattr(packet, "lost"):
        nacks_received += len(packet.lost)
    await _handle_rtcp(self, packet)


RTCRtpSender._handle_rtcp_packet = _counting_handle_rtcp


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Service:
    def __init__(self):
        self.origin = os.environ["TOLLVANE_PEER_ORIGIN"]
        self.seat = os.environ["TOLLVANE_PEER_SEAT"]
        self.key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(os.environ["TOLLVANE_PEER_SEED"]))
        self.context = ssl.create_default_context(cafile=os.environ["TOLLVANE_PEER_CA_FILE"])

    def send(self, route, body):
        envelope = {"body": body, "installation_id": self.seat, "nonce": str(uuid.uuid4()), "route": route,
                    "timestamp": int(time.time()), "version": 2}
        payload = json.dumps(envelope, separators=(",", ":"), sort_keys=True).encode()
        signature = self.key.sign(DOMAIN + b"\0" + payload)
        wire = json.dumps({"payload_b64": base64.b64encode(payload).decode(),
                           "signature_b64": base64.b64encode(signature).decode()}).encode()
        request = urllib.request.Request(self.origin + route, data=wire, method="POST",
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, context=self.context, timeout=10) as reply:
                return json.loads(reply.read())
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{route}: {e.code} {e.read().decode(errors='replace')}") from e


class ToneTrack(MediaStreamTrack):
    """A steady tone in 20 ms frames, paced by the clock."""

    kind = "audio"

    def __init__(self, frequency):
        super().__init__()
        self.frequency = frequency
        self.sent = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        due = self.start + self.sent / RATE
        delay = due - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        samples = array.array("h", (int(0.3 * 32767 * math.sin(2 * math.pi * self.frequency * (self.sent + n) / RATE))
                                    for n in range(FRAME)))
        frame = av.AudioFrame(format="s16", layout="mono", samples=FRAME)
        frame.planes[0].update(samples.tobytes())
        frame.sample_rate = RATE
        frame.pts = self.sent
        frame.time_base = fractions.Fraction(1, RATE)
        self.sent += FRAME
        return frame


def tone_share(x, frequency):
    """The median over 100 ms blocks of the tone's share of each block's energy."""
    block = RATE // 10
    shares = []
    for at in range(0, len(x) - block + 1, block):
        re = im = energy = 0.0
        for n in range(block):
            v = x[at + n]
            phase = 2 * math.pi * frequency * n / RATE
            re += v * math.cos(phase)
            im -= v * math.sin(phase)
            energy += v * v
        amplitude = 2 * math.sqrt(re * re + im * im) / block
        shares.append(amplitude * amplitude / 2 / (energy / block) if energy > 0 else 0.0)
    shares.sort()
    return shares[len(shares) // 2] if shares else 0.0


def refusal(description):
    """Why a standard endpoint refuses this description's audio, or None. One sender means one media stream on
    the audio line: a second SSRC (a retransmission stream grouped with the first) is refused, as the common
    browser stacks refuse it for audio."""
    for section in description.split("m=")[1:]:
        if not section.startswith("audio"):
            continue
        ssrcs = []
        for line in section.splitlines():
            if line.startswith("a=ssrc:"):
                ssrc = line[len("a=ssrc:"):].split(" ", 1)[0]
                if ssrc not in ssrcs:
                    ssrcs.append(ssrc)
        if len(ssrcs) > 1:
            return "Failed to add remote stream ssrc: " + ssrcs[1]
    return None


class Peer:
    def __init__(self):
        self.service = Service()
        stun_host, stun_port = os.environ["TOLLVANE_PEER_STUN"].rsplit(":", 1)
        self.ice = [RTCIceServer(urls=f"stun:{stun_host}:{stun_port}")]
        self.tone = float(os.environ["TOLLVANE_PEER_TONE"])
        self.listen = float(os.environ["TOLLVANE_PEER_LISTEN"])
        self.pc = None
        self.call_id = None
        self.pending = None
        self.received = []
        self.connected_sent = False
        self.outgoing = False

    def new_connection(self):
        pc = RTCPeerConnection(RTCConfiguration(iceServers=self.ice))
        pc.addTrack(ToneTrack(self.tone))

        @pc.on("track")
        def on_track(track):
            asyncio.ensure_future(self.receive(track))

        @pc.on("connectionstatechange")
        async def on_state():
            if pc.connectionState == "connected" and not self.connected_sent and self.call_id:
                self.connected_sent = True
                await self.request("/v2/connected", {"call_id": self.call_id})
                say("connected")

        return pc

    async def receive(self, track):
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            pcm = array.array("h", bytes(frame.planes[0])[: frame.samples * 2 * len(frame.layout.channels)])
            channels = len(frame.layout.channels)
            self.received.extend(v / 32768.0 for v in pcm[::channels])
            del self.received[: max(0, len(self.received) - 3 * RATE)]

    async def request(self, route, body):
        try:
            return await asyncio.to_thread(self.service.send, route, body)
        except Exception as e:
            say(f"error {e}")
            return None

    async def call(self, seat):
        self.pc = self.new_connection()
        self.outgoing = True
        await self.pc.setLocalDescription(await self.pc.createOffer())  # gathers every candidate
        offer = {"sdp": self.pc.localDescription.sdp, "type": self.pc.localDescription.type}
        reply = await self.request("/v2/call", {"offer": offer, "recipient": seat})
        if reply:
            self.call_id = reply["call_id"]

    async def answer(self):
        if self.pending is None:
            say("error no incoming call")
            return
        entry, self.pending = self.pending, None
        offer = json.loads(entry["offer"])
        why = refusal(offer["sdp"])
        if why:
            say("refused " + why)
            return
        self.call_id = entry["id"]
        self.pc = self.new_connection()
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type=offer["type"]))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        answer = {"sdp": self.pc.localDescription.sdp, "type": self.pc.localDescription.type}
        await self.request("/v2/answer", {"answer": answer, "call_id": self.call_id})

    async def end(self, reason):
        if self.pc is not None:
            await self.pc.close()
        self.pc = None
        self.call_id = None
        self.connected_sent = False
        self.outgoing = False
        say(f"nacks {nacks_received}")
        say("ended " + reason)

    async def hangup(self):
        if self.call_id:
            await self.request("/v2/hangup", {"call_id": self.call_id})
        await self.end("hangup")

    def measure(self):
        x = self.received[-(3 * RATE // 2):]
        rms = math.sqrt(sum(v * v for v in x) / len(x)) if x else 0.0
        say(f"heard {tone_share(x, self.listen):.3f} {rms:.4f}")

    async def poll(self):
        seen = set()
        while True:
            reply = await self.request("/v2/poll", {})
            for entry in (reply or {}).get("calls", []):
                state = entry.get("state")
                if entry.get("id") == self.call_id:
                    if state not in ("ringing", "connecting", "connected"):
                        await self.end(state)
                    elif self.outgoing and entry.get("answer") and self.pc.remoteDescription is None:
                        answer = json.loads(entry["answer"])
                        why = refusal(answer["sdp"])
                        if why:
                            say("refused " + why)
                            await self.hangup()
                        else:
                            await self.pc.setRemoteDescription(RTCSessionDescription(**answer))
                elif (state == "ringing" and entry.get("recipient") == self.service.seat and entry["id"] not in seen):
                    seen.add(entry["id"])
                    self.pending = entry
                    say("incoming " + entry["id"])
            await asyncio.sleep(0.3)


async def main():
    peer = Peer()
    poller = asyncio.ensure_future(peer.poll())
    say("ready")
    while True:
        line = await asyncio.to_thread(sys.stdin.readline)
        if not line or line.strip() == "quit":
            break
        words = line.split()
        if not words:
            continue
        if words[0] == "call" and len(words) == 2:
            await peer.call(words[1])
        elif words[0] == "answer":
            await peer.answer()
        elif words[0] == "hangup":
            await peer.hangup()
        elif words[0] == "measure":
            peer.measure()
    poller.cancel()
    if peer.pc is not None:
        await peer.pc.close()


if __name__ == "__main__":
    asyncio.run(main())
