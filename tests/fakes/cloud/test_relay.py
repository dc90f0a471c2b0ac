"""The download relay: token check, the scripted viewer, and the log of what the hub sent."""
import asyncio
import base64
import hashlib
import json
import unittest

import websockets
import websockets.exceptions

from fakecloud.testing import shared_fake


class RelayTest(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = shared_fake()

    def setUp(self):
        self.fake.reset()

    def viewer(self, token, script):
        self.fake.control("PUT", "/control/relay/tokens/" + token, {"script": script})

    def connect(self, token, tls=True):
        scheme = "wss" if tls else "ws"
        url = "%s://127.0.0.1:%d/relay?token=%s" % (scheme, self.fake.service_port, token)
        kwargs = {"ssl": self.fake.ssl_context()} if tls else {}
        return websockets.connect(url, open_timeout=10, close_timeout=5, max_size=None, **kwargs)

    def connections(self):
        return self.fake.control("GET", "/control/relay/connections")["connections"]

    async def test_unknown_token_is_closed_with_4401_after_the_upgrade(self):
        self.viewer("right", [])
        for tls in (True, False):
            async with self.connect("wrong", tls=tls) as ws:
                with self.assertRaises(websockets.exceptions.ConnectionClosed) as caught:
                    await asyncio.wait_for(ws.recv(), 10)
                self.assertEqual(caught.exception.rcvd.code, 4401)
        opened = self.fake.log({"kind": "relay_open"})
        self.assertEqual([(e["known"], e["tls"]) for e in opened], [(False, True), (False, False)])
        self.assertEqual(self.connections(), [])

    async def test_scripted_viewer_sends_and_waits_for_the_hub(self):
        self.viewer(
            "t1",
            [
                {"send_json": {"type": "peer_joined"}},
                {"wait_for": "meta"},
                {"send_binary": base64.b64encode(b"\x00\x01").decode()},
                {"ping": "p"},
                {"wait_bytes": 5},
                {"wait_for": "end"},
                {"send_text": '{"type":"end_ack"}'},
                {"close": None},
            ],
        )
        async with self.connect("t1") as ws:
            self.assertEqual(json.loads(await asyncio.wait_for(ws.recv(), 10)), {"type": "peer_joined"})
            await ws.send(json.dumps({"type": "meta", "total_bytes": 5}))
            self.assertEqual(await asyncio.wait_for(ws.recv(), 10), b"\x00\x01")
            await ws.send(b"abc")
            await ws.send(b"de")
            await ws.send(json.dumps({"type": "end", "reason": "eof"}))
            self.assertEqual(json.loads(await asyncio.wait_for(ws.recv(), 10)), {"type": "end_ack"})
            with self.assertRaises(websockets.exceptions.ConnectionClosed) as caught:
                await asyncio.wait_for(ws.recv(), 10)
            self.assertEqual(caught.exception.rcvd.code, 1005)  # a close frame without a code
        entries = self.fake.wait({"kind": "relay_close"})
        self.assertEqual(entries[0]["by"], "server")
        frames = self.fake.log({"kind": "relay"})
        self.assertEqual(
            [(e["opcode"], e.get("type"), e.get("length")) for e in frames],
            [("text", "meta", None), ("binary", None, 3), ("binary", None, 2), ("text", "end", None)],
        )
        self.assertEqual(frames[0]["text"], '{"type": "meta", "total_bytes": 5}')
        conn = self.connections()[0]
        self.assertEqual((conn["bytes"], conn["sha256"]), (5, hashlib.sha256(b"abcde").hexdigest()))
        with open(conn["path"], "rb") as fh:
            self.assertEqual(fh.read(), b"abcde")

    async def test_close_by_the_hub_is_logged_with_its_code_or_none(self):
        self.viewer("t2", [])
        for code in (None, 1000):
            async with self.connect("t2") as ws:
                if code is None:
                    # websockets always sends a code; write the bare close frame by hand.
                    await ws.write_frame(True, websockets.frames.Opcode.CLOSE, b"")
                else:
                    await ws.close(code)
            await asyncio.sleep(0)
        closes = self.fake.wait({"kind": "relay_close"}, count=2)
        self.assertEqual([(e["code"], e["by"]) for e in closes], [(None, "client"), (1000, "client")])

    async def test_drop_release_and_paused_reading(self):
        self.viewer(
            "t3",
            [
                {"pause_reading": None},
                {"wait_release": None},
                {"resume_reading": None},
                {"wait_bytes": 3},
                {"drop": None},
            ],
        )
        async with self.connect("t3", tls=False) as ws:
            await ws.send(b"xyz")
            self.fake.wait({"kind": "relay_step", "step": "pause_reading"})
            # Nothing is read while paused.
            self.assertEqual(self.fake.log({"kind": "relay"}), [])
            self.fake.control("POST", "/control/relay/tokens/t3/release")
            with self.assertRaises(websockets.exceptions.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 10)
        closes = self.fake.wait({"kind": "relay_close"})
        self.assertEqual(closes[0]["by"], "drop")
        self.assertEqual(self.connections()[0]["bytes"], 3)

    async def test_slow_reading_pauses_after_each_frame(self):
        self.viewer("t4", [{"read_pause_ms": 300}, {"wait_bytes": 3}, {"read_pause_ms": 0}])
        async with self.connect("t4", tls=False) as ws:
            self.fake.wait({"kind": "relay_step", "step": "read_pause_ms"})
            for byte in (b"a", b"b", b"c"):
                await ws.send(byte)
            received = self.fake.wait({"kind": "relay", "opcode": "binary"}, count=3)
        times = [entry["time"] for entry in received]
        for earlier, later in zip(times, times[1:]):
            self.assertGreaterEqual(later - earlier, 0.29)

    async def test_control_frames_between_fragments_keep_the_message_whole(self):
        self.viewer("t5", [{"wait_bytes": 4}])
        reader, writer = await asyncio.open_connection("127.0.0.1", self.fake.service_port)
        key = base64.b64encode(b"0123456789abcdef").decode()
        writer.write(
            (
                "GET /relay?token=t5 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key
            ).encode()
        )
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        self.assertIn(b" 101 ", head)

        def frame(fin_op, payload):
            mask = b"\x01\x02\x03\x04"
            masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            return bytes([fin_op, 0x80 | len(payload)]) + mask + masked

        # binary "ab" (not final), a pong, a ping, then the final continuation "cd".
        writer.write(frame(0x02, b"ab") + frame(0x8A, b"") + frame(0x89, b"p") + frame(0x80, b"cd"))
        await writer.drain()
        received = self.fake.wait({"kind": "relay", "opcode": "binary"})
        self.assertEqual(received[0]["length"], 4)
        self.assertEqual(self.fake.log({"kind": "relay_close"}), [])
        writer.close()

    def test_bad_scripts_are_refused(self):
        for script in (
            {"send_text": "x"},
            [{"jump": 1}],
            [{"wait_ms": -1}],
            [{"read_pause_ms": -5}],
            [{"close": "x"}],
            [{"send_text": "a", "ping": ""}],
        ):
            reply = self.fake.control("PUT", "/control/relay/tokens/t", {"script": script}, expect=(400,))
            self.assertIn("error", reply)


if __name__ == "__main__":
    unittest.main()
