"""Scripted hub API routes, faults ahead of all handling, and the request log."""
import asyncio
import base64
import http.client
import time
import unittest

import aiohttp
import websockets
import websockets.exceptions

from fakecloud.testing import shared_fake


class RoutesTest(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = shared_fake()

    async def asyncSetUp(self):
        self.fake.reset()
        self.http = aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True))
        self.ssl = self.fake.ssl_context()

    async def asyncTearDown(self):
        await self.http.close()

    async def get(self, path, method="GET", **kwargs):
        async with self.http.request(method, self.fake.url(path), ssl=self.ssl, **kwargs) as r:
            return r.status, r.headers, await r.read()

    async def test_responses_are_used_in_turn_the_last_repeating(self):
        self.fake.route(
            {
                "method": "GET",
                "path": "/api/corvanes/roster",
                "responses": [{"status": 503, "text": "busy"}, {"json": {"rows": []}}],
            }
        )
        got = [await self.get("/api/corvanes/roster?hub_local_id=h") for _ in range(3)]
        self.assertEqual([(s, b) for s, _, b in got], [(503, b"busy"), (200, b'{"rows":[]}'), (200, b'{"rows":[]}')])
        self.assertEqual(got[1][1]["Content-Type"], "application/json")

    async def test_body_forms_and_headers(self):
        cases = [
            ({"text": "héllo"}, "héllo".encode(), "text/plain; charset=utf-8"),
            (
                {"base64": base64.b64encode(b"\x00\xff").decode(), "headers": [["Content-Type", "image/png"]]},
                b"\x00\xff",
                "image/png",
            ),
            ({"json": [1, "x"], "chunked": True, "chunk_size": 2, "chunk_delay_ms": 5}, b'[1,"x"]', "application/json"),
            ({"empty_object_list_bytes": 2}, b"[]", "application/json"),
            ({"empty_object_list_bytes": 9}, b"[{},{},{}]", "application/json"),
            ({"empty_object_list_bytes": 10}, b"[{},{},{}]", "application/json"),
        ]
        for response, body, content_type in cases:
            with self.subTest(response=response):
                self.fake.route({"method": "GET", "path": "/downloads/file", "responses": [response]})
                status, headers, got = await self.get("/downloads/file")
                self.assertEqual((status, got, headers["Content-Type"]), (200, body, content_type))
                self.assertEqual(headers.get("Transfer-Encoding"), "chunked" if response.get("chunked") else None)

    async def test_path_templates_and_required_headers(self):
        self.fake.route(
            {
                "method": "POST",
                "path": "/api/corvanes/{row}/activate",
                "headers": {"x-hub-row-id": "r/1"},
                "responses": [{"status": 204}],
            }
        )
        cases = [
            ("/api/corvanes/r%2F1/activate", {"x-hub-row-id": "r/1"}, 204),
            ("/api/corvanes/r%2F1/activate", {}, 401),
            ("/api/corvanes/r/1/activate", {"x-hub-row-id": "r/1"}, 404),
            ("/api/corvanes/r%2F1/activate", {"x-hub-row-id": "r/1", "X-Method": "GET"}, 204),
        ]
        for path, headers, status in cases:
            with self.subTest(path=path, headers=headers):
                got, _, _ = await self.get(path, method="POST", headers=headers)
                self.assertEqual(got, status)
        entries = self.fake.log({"path": "/api/corvanes/{row}/activate"})
        self.assertEqual(entries[0]["route_params"], {"row": "r/1"})
        self.assertEqual([e["route"] for e in self.fake.log({"status": 404})], [None])

    async def test_delay_drop_and_false_length(self):
        self.fake.route({"path": "/api/dim/slow", "responses": [{"delay_ms": 300, "text": "late"}]})
        started = time.monotonic()
        self.assertEqual((await self.get("/api/dim/slow"))[2], b"late")
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        cases = [
            ({"drop": "before"}, aiohttp.ServerDisconnectedError),
            ({"drop": "mid_body", "text": "x" * 1000}, aiohttp.ClientPayloadError),
            ({"text": "short", "content_length": 100}, aiohttp.ClientPayloadError),
        ]
        for response, error in cases:
            with self.subTest(response=response):
                self.fake.route({"path": "/api/devices/x", "responses": [response]})
                with self.assertRaises(error):
                    await self.get("/api/devices/x")
        outcomes = [e["outcome"] for e in self.fake.log({"path": "/api/devices/x"})]
        self.assertEqual(
            outcomes, ["dropped before the response", "dropped mid-body", "false Content-Length 100 for 5 bytes"]
        )

    async def test_log_holds_exact_headers_and_body(self):
        body = '{"events":[{"n":"é"}]}'
        headers = [
            ("Authorization", "Bearer tok"),
            ("x-hub-row-id", "R1"),
            ("X-Hub-Device-Proof", ""),
            ("Content-Type", "application/json"),
        ]
        await self.get(
            "/api/corvanes/R1/audit-events?a=%2B1&b=x+y",
            method="POST",
            data=body.encode(),
            headers=headers,
            skip_auto_headers=["User-Agent"],
        )
        entry = self.fake.log({"path_prefix": "/api/"})[0]
        self.assertEqual(
            (entry["method"], entry["path"], entry["query"], entry["body"], entry["tls"]),
            ("POST", "/api/corvanes/R1/audit-events", "a=%2B1&b=x+y", body, True),
        )
        self.assertEqual(entry["params"], [["a", "+1"], ["b", "x+y"]])
        sent = [h for h in entry["headers"] if h[0] in dict(headers)]
        self.assertEqual(sent, [list(h) for h in headers])

    async def test_wait_returns_when_the_request_arrives(self):
        async def waiter():
            async with aiohttp.ClientSession() as control:
                async with control.post(
                    "http://127.0.0.1:%d/control/log/wait" % self.fake.control_port,
                    json={"match": {"method": "PUT", "path": "/api/wms/{x}"}, "timeout_ms": 20000},
                ) as r:
                    return r.status, (await r.json())["entries"]

        waiting = asyncio.ensure_future(waiter())
        await asyncio.sleep(0)
        self.assertFalse(waiting.done())
        await self.get("/api/wms/x", method="PUT")
        status, entries = await asyncio.wait_for(waiting, 20)
        self.assertEqual((status, len(entries)), (200, 1))
        timed_out = self.fake.control(
            "POST", "/control/log/wait", {"match": {"method": "DELETE"}, "timeout_ms": 50}, expect=(408,)
        )
        self.assertEqual(timed_out["entries"], [])

    async def test_stall_holds_until_released(self):
        self.fake.route({"path": "/api/vision-edge/manifest", "responses": [{"stall": True}]})
        request = asyncio.ensure_future(self.get("/api/vision-edge/manifest"))
        await asyncio.get_running_loop().run_in_executor(
            None, lambda: self.fake.wait({"path": "/api/vision-edge/manifest"})
        )
        self.assertFalse(request.done())
        self.fake.control("POST", "/control/stalls/release")
        with self.assertRaises(aiohttp.ServerDisconnectedError):
            await asyncio.wait_for(request, 10)

    async def test_hold_answers_once_released(self):
        self.fake.route({"path": "/api/corvanes/roster", "responses": [{"hold": True, "json": {"rows": []}}]})
        request = asyncio.ensure_future(self.get("/api/corvanes/roster"))
        await asyncio.get_running_loop().run_in_executor(None, lambda: self.fake.wait({"path": "/api/corvanes/roster"}))
        self.assertFalse(request.done())
        self.fake.control("POST", "/control/stalls/release")
        status, _, body = await asyncio.wait_for(request, 10)
        self.assertEqual((status, body), (200, b'{"rows":[]}'))
        entry = self.fake.wait({"path": "/api/corvanes/roster", "status": 200})
        self.assertIsNone(entry[0]["outcome"])

    async def test_faults_precede_rest_storage_and_handshake(self):
        self.fake.fault(
            {
                "method": "GET",
                "path": "/rest/v1/print_jobs",
                "query": {"status": "eq.queued"},
                "times": 1,
                "status": 503,
                "json": {"message": "unavailable"},
            }
        )
        self.fake.fault({"path": "/storage/v1/object/lumetra/{name}", "drop": "before"})
        self.fake.fault({"path": "/realtime/v1/websocket", "status": 503, "times": 2})
        rest = self.fake.rest_headers()
        cases = [
            ("/rest/v1/print_jobs?status=eq.queued", 503),
            ("/rest/v1/print_jobs?status=eq.queued", 200),
            ("/rest/v1/print_jobs", 200),
        ]
        for path, status in cases:
            with self.subTest(path=path):
                self.assertEqual((await self.get(path, headers=rest))[0], status)
        with self.assertRaises(aiohttp.ServerDisconnectedError):
            await self.get("/storage/v1/object/lumetra/a", method="POST", data=b"x", headers=rest)
        for _ in range(2):
            with self.assertRaises(websockets.exceptions.InvalidStatusCode):
                await websockets.connect(self.fake.ws_url(), ssl=self.ssl, open_timeout=10)
        async with websockets.connect(self.fake.ws_url(), ssl=self.ssl, open_timeout=10):
            pass
        faults = {f["path"]: f for f in self.fake.control("GET", "/control/faults")["faults"]}
        self.assertEqual(faults["/rest/v1/print_jobs"]["hits"], 1)
        self.assertEqual(faults["/realtime/v1/websocket"]["remaining"], 0)
        self.assertEqual(len(self.fake.log({"fault": faults["/realtime/v1/websocket"]["id"]})), 2)

    def test_log_names_the_client_end_of_each_connection(self):
        self.fake.route({"method": "GET", "path": "/downloads/{name}", "responses": [{"text": "ok"}]})
        ports = []
        for _ in range(2):
            conn = http.client.HTTPSConnection("127.0.0.1", self.fake.service_port, context=self.ssl, timeout=30)
            try:
                for name in ("a", "b"):  # two requests on one kept-alive connection
                    conn.request("GET", "/downloads/" + name)
                    self.assertEqual(conn.getresponse().read(), b"ok")
                ports.append(conn.sock.getsockname()[1])
            finally:
                conn.close()
        entries = self.fake.log({"kind": "http", "path": "/downloads/{name}"})
        self.assertEqual(
            [(e["peer_address"], e["peer_port"]) for e in entries],
            [("127.0.0.1", ports[0])] * 2 + [("127.0.0.1", ports[1])] * 2,
        )
        self.assertNotEqual(ports[0], ports[1])
        self.assertEqual(len(self.fake.log({"kind": "http", "peer_port": ports[1]})), 2)


if __name__ == "__main__":
    unittest.main()
