"""Realtime over TLS: joins, row changes, heartbeats and the scripted misbehaviour."""
import asyncio
import json
import ssl
import unittest

import aiohttp
import websockets
import websockets.exceptions

from fakecloud.testing import shared_fake

O1 = "11111111-1111-1111-1111-111111111111"
O2 = "22222222-2222-2222-2222-222222222222"
TOPIC = "realtime:print_jobs"


def join_frame(changes, topic=TOPIC, ref="1"):
    return {
        "topic": topic,
        "event": "phx_join",
        "ref": ref,
        "join_ref": ref,
        "payload": {
            "config": {"broadcast": {"ack": False, "self": False}, "presence": {"key": ""}, "postgres_changes": changes}
        },
    }


def insert_jobs(org):
    return [{"event": "INSERT", "schema": "public", "table": "print_jobs", "filter": "organization_id=eq." + org}]


def heartbeat(ref):
    return {"topic": "phoenix", "event": "heartbeat", "payload": {}, "ref": ref}


class RealtimeTest(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = shared_fake()

    def setUp(self):
        self.fake.reset()

    def connect(self, tls=True, **kwargs):
        if tls:
            kwargs.setdefault("ssl", self.fake.ssl_context())
        return websockets.connect(self.fake.ws_url(tls=tls), open_timeout=10, close_timeout=2, **kwargs)

    async def recv(self, ws):
        return json.loads(await asyncio.wait_for(ws.recv(), 10))

    async def send(self, ws, frame):
        await ws.send(json.dumps(frame))

    async def joined(self, ws, changes, topic=TOPIC):
        await self.send(ws, join_frame(changes, topic))
        reply = await self.recv(ws)
        self.assertEqual((reply["event"], reply["ref"], reply["payload"]["status"]), ("phx_reply", "1", "ok"))
        self.assertEqual(await self.recv(ws), {"topic": topic, "event": "presence_state", "payload": {}, "ref": None})
        system = await self.recv(ws)
        self.assertEqual(system["event"], "system")
        return reply, system

    async def test_binary_and_ping_pushes(self):
        async with self.connect() as ws:
            await self.joined(ws, [{"event": "INSERT", "schema": "public", "table": "print_jobs"}])
            push = lambda body: self.fake.control("POST", "/control/realtime/push", body)["sent"]
            self.assertEqual(push({"binary": "AAH/"}), 1)
            self.assertEqual(await asyncio.wait_for(ws.recv(), 10), b"\x00\x01\xff")
            self.assertEqual(push({"ping": ""}), 1)
            self.assertEqual(push({"frame": "after the ping"}), 1)
            self.assertEqual(await asyncio.wait_for(ws.recv(), 10), "after the ping")
            out = [
                e
                for e in self.fake.control("GET", "/control/log")["entries"]
                if e.get("kind") == "ws" and e.get("opcode")
            ]
            self.assertEqual([(e["opcode"], e["base64"]) for e in out], [("binary", "AAH/"), ("ping", "")])

    async def test_insert_reaches_the_matching_organisation_only(self):
        async with self.connect() as ws:
            reply, system = await self.joined(ws, insert_jobs(O1))
            sub = reply["payload"]["response"]["postgres_changes"]
            self.assertEqual(len(sub), 1)
            self.assertEqual((sub[0]["table"], sub[0]["filter"]), ("print_jobs", "organization_id=eq." + O1))
            self.assertEqual(system["payload"]["status"], "ok")

            headers = self.fake.rest_headers(Prefer="return=representation")
            async with aiohttp.ClientSession() as http:
                for org in (O2, O1):
                    async with http.post(
                        self.fake.url("/rest/v1/print_jobs"),
                        json={"organization_id": org},
                        headers=headers,
                        ssl=self.fake.ssl_context(),
                    ) as r:
                        self.assertEqual(r.status, 201)
                        row = (await r.json())[0]
            # The other organisation's insert came first, so anything it caused would arrive first.
            change = await self.recv(ws)
            self.assertEqual((change["topic"], change["event"], change["ref"]), (TOPIC, "postgres_changes", None))
            self.assertEqual(change["payload"]["ids"], [sub[0]["id"]])
            data = change["payload"]["data"]
            self.assertEqual(
                (data["type"], data["schema"], data["table"], data["errors"]), ("INSERT", "public", "print_jobs", None)
            )
            self.assertEqual(data["record"], row)
            self.assertNotIn("old_record", data)
            self.assertIn({"name": "organization_id", "type": "uuid"}, data["columns"])
            self.assertRegex(data["commit_timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    async def test_update_and_delete_events_from_control_changes(self):
        job = self.fake.insert("print_jobs", {"organization_id": O1})[0]
        async with self.connect() as ws:
            await self.joined(
                ws, [{"event": "*", "schema": "public", "table": "print_jobs", "filter": "status=in.(queued,printing)"}]
            )
            self.fake.control(
                "PATCH", "/control/tables/print_jobs/rows", {"where": {"id": job["id"]}, "set": {"status": "printing"}}
            )
            self.fake.control("DELETE", "/control/tables/print_jobs/rows", {"where": {"id": job["id"]}})
            update = (await self.recv(ws))["payload"]["data"]
            self.assertEqual(
                (update["type"], update["record"]["status"], update["old_record"]["status"]),
                ("UPDATE", "printing", "queued"),
            )
            delete = (await self.recv(ws))["payload"]["data"]
            self.assertEqual((delete["type"], delete["old_record"]["id"]), ("DELETE", job["id"]))
            self.assertNotIn("record", delete)

    async def test_heartbeat_refs_are_echoed(self):
        async with self.connect() as ws:
            for ref in ("3", "4", "5"):
                await self.send(ws, heartbeat(ref))
                self.assertEqual(
                    await self.recv(ws),
                    {"topic": "phoenix", "event": "phx_reply", "ref": ref, "payload": {"status": "ok", "response": {}}},
                )

    async def test_join_problems(self):
        async with self.connect() as ws:
            # A table the service does not know: joined, then a system error, like the real service.
            await self.send(ws, join_frame([{"event": "INSERT", "schema": "public", "table": "nothing"}]))
            self.assertEqual((await self.recv(ws))["payload"]["status"], "ok")
            await self.recv(ws)
            system = await self.recv(ws)
            self.assertEqual((system["event"], system["payload"]["status"]), ("system", "error"))
            # An operator the fake does not model is refused loudly.
            await self.send(
                ws,
                join_frame(
                    [{"event": "INSERT", "schema": "public", "table": "print_jobs", "filter": "copies=gt.1"}],
                    topic="realtime:other",
                ),
            )
            reply = await self.recv(ws)
            self.assertEqual(reply["payload"]["status"], "error")
            self.assertIn("FAKE_UNSUPPORTED", reply["payload"]["response"]["reason"])
        self.assertEqual(len(self.fake.log({"kind": "ws", "unsupported": True})), 1)

    async def test_scripted_refusal_and_frames_before(self):
        notice = {"topic": TOPIC, "event": "system", "payload": {"status": "error", "message": "x"}, "ref": None}
        self.fake.control(
            "PUT",
            "/control/realtime/script",
            {
                "joins": [
                    {"reply": "error", "response": {"reason": "too many joins"}, "frames_before": [notice, "not json"]},
                    {"reply": "ok"},
                ]
            },
        )
        async with self.connect() as ws:
            await self.send(ws, join_frame(insert_jobs(O1)))
            self.assertEqual(await self.recv(ws), notice)
            self.assertEqual(await asyncio.wait_for(ws.recv(), 10), "not json")
            reply = await self.recv(ws)
            self.assertEqual(reply["payload"], {"status": "error", "response": {"reason": "too many joins"}})
            await self.joined(ws, insert_jobs(O1))

    async def test_scripted_silence(self):
        self.fake.control("PUT", "/control/realtime/script", {"joins": [{"reply": "none"}], "heartbeats": "silent"})
        async with self.connect() as ws:
            await self.send(ws, join_frame(insert_jobs(O1)))
            await self.send(ws, heartbeat("2"))
            self.fake.wait({"kind": "ws", "direction": "in", "event": "heartbeat"})
            marker = {"topic": "test", "event": "marker", "payload": {}, "ref": None}
            self.assertEqual(self.fake.control("POST", "/control/realtime/push", {"frame": marker})["sent"], 1)
            # Frames leave in order, so no reply was sent before the marker.
            self.assertEqual(await self.recv(ws), marker)

    async def test_close_with_code_and_drop(self):
        cases = [
            ("/control/realtime/close", {"code": 4001, "reason": "bye"}, 4001),
            ("/control/realtime/drop", {}, 1006),
        ]
        for i, (path, body, code) in enumerate(cases):
            with self.subTest(path=path):
                async with self.connect() as ws:
                    self.fake.wait({"kind": "ws_open"}, count=i + 1)
                    self.fake.control("POST", path, body)
                    with self.assertRaises(websockets.exceptions.ConnectionClosed) as caught:
                        await asyncio.wait_for(ws.recv(), 10)
                    self.assertEqual(caught.exception.rcvd.code if caught.exception.rcvd else 1006, code)

    async def test_tls_trust(self):
        refused = [
            ("no CA", dict(ssl=ssl.create_default_context())),
            ("untrusted port", dict(ssl=self.fake.ssl_context(), port=self.fake.untrusted_port)),
        ]
        for name, kwargs in refused:
            with self.subTest(name):
                port = kwargs.pop("port", None)
                with self.assertRaises(ssl.SSLCertVerificationError):
                    await websockets.connect(self.fake.ws_url(port=port), open_timeout=10, **kwargs)
        self.assertGreaterEqual(len(self.fake.log({"kind": "tls_failed"})), 1)

    async def test_plain_and_tls_share_the_service_port(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                async with self.connect(tls=tls) as ws:
                    await self.send(ws, heartbeat("7"))
                    self.assertEqual((await self.recv(ws))["ref"], "7")
                async with aiohttp.ClientSession() as http:
                    async with http.get(
                        self.fake.url("/rest/v1/print_jobs", tls=tls),
                        headers=self.fake.rest_headers(),
                        ssl=self.fake.ssl_context() if tls else None,
                    ) as r:
                        self.assertEqual(r.status, 200)
        self.assertEqual([e["tls"] for e in self.fake.log({"kind": "ws_open"})], [False, True])

    async def test_handshake_checks_the_key(self):
        for key, status in (("wrong", 401), ("", 401)):
            with self.subTest(key=key):
                with self.assertRaises(websockets.exceptions.InvalidStatusCode) as caught:
                    await websockets.connect(self.fake.ws_url(apikey=key), ssl=self.fake.ssl_context(), open_timeout=10)
                self.assertEqual(caught.exception.status_code, status)


if __name__ == "__main__":
    unittest.main()
