"""The live signalling channel: the viewer's signals polled by cursor, the session status, the hub's posts."""
import json
import unittest

import aiohttp

from fakecloud.testing import shared_fake

PATH = "/api/wms/lumetra/sessions/live/signal"


class LiveSignalTest(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = shared_fake()

    async def asyncSetUp(self):
        self.fake.reset()
        self.http = aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True))
        self.ssl = self.fake.ssl_context()
        self.headers = {"Authorization": "Bearer " + self.fake.anon_key, "x-hub-id": "hub-1"}

    async def asyncTearDown(self):
        await self.http.close()

    def push(self, session, signal):
        return self.fake.control("POST", "/control/live/sessions/%s/signals" % session, signal)["seq"]

    def set_status(self, session, status):
        self.fake.control("PUT", "/control/live/sessions/" + session, {"session_status": status})

    async def poll(self, query, headers=None):
        async with self.http.get(
            self.fake.url(PATH + "?" + query), ssl=self.ssl, headers=self.headers if headers is None else headers
        ) as r:
            return r.status, json.loads(await r.read())

    async def post(self, body, headers=None):
        async with self.http.post(
            self.fake.url(PATH),
            ssl=self.ssl,
            data=json.dumps(body).encode(),
            headers=self.headers if headers is None else headers,
        ) as r:
            return r.status, json.loads(await r.read())

    async def test_poll_answers_the_signals_after_the_cursor_in_push_order(self):
        self.assertEqual(self.push("s&1", {"kind": "offer", "payload": {"sdp": "v=0"}}), 1)
        self.assertEqual(self.push("s&1", {"kind": "ice", "payload": {"candidate": "c1"}, "seq": 7}), 7)
        self.assertEqual(self.push("s&1", {"kind": "ice", "payload": {"candidate": "c2"}, "seq": 4}), 4)
        self.assertEqual(self.push("s&1", {"kind": "ice", "payload": {"candidate": "c3"}}), 8)
        status, reply = await self.poll("sessionId=s%261&after=0")
        self.assertEqual(status, 200)
        self.assertEqual(
            reply,
            {
                "ok": True,
                "signals": [
                    {"seq": 1, "kind": "offer", "payload": {"sdp": "v=0"}},
                    {"seq": 7, "kind": "ice", "payload": {"candidate": "c1"}},
                    {"seq": 4, "kind": "ice", "payload": {"candidate": "c2"}},
                    {"seq": 8, "kind": "ice", "payload": {"candidate": "c3"}},
                ],
            },
        )
        _, reply = await self.poll("sessionId=s%261&after=4")
        self.assertEqual([s["seq"] for s in reply["signals"]], [7, 8])
        self.set_status("s&1", "ended")
        _, reply = await self.poll("sessionId=s%261&after=8")
        self.assertEqual(reply, {"ok": True, "signals": [], "session_status": "ended"})

    async def test_poll_refusals(self):
        self.set_status("s1", "active")
        cases = [
            ("sessionId=s1&after=0", {"x-hub-id": "hub-1"}, 401),
            ("sessionId=s1&after=0", {"Authorization": "Bearer " + self.fake.anon_key}, 401),
            ("sessionId=s1&after=0", {"Authorization": "Bearer other", "x-hub-id": "hub-1"}, 401),
            ("sessionId=other&after=0", None, 404),
            ("sessionId=s1&after=-1", None, 400),
            ("sessionId=s1&after=1.5", None, 400),
            ("sessionId=s1", None, 400),
            ("sessionId=s1&after=0&after=1", None, 400),
            ("sessionId=s+1&after=0", None, 400),
        ]
        for query, headers, expected in cases:
            with self.subTest(query=query, headers=headers):
                status, reply = await self.poll(query, headers)
                self.assertEqual(status, expected)
        unsupported = self.fake.log({"unsupported": True})
        self.assertEqual([e["query"] for e in unsupported], ["sessionId=s+1&after=0"])
        _, reply = await self.poll("sessionId=s1&after=0")
        self.assertEqual(reply, {"ok": True, "signals": [], "session_status": "active"})

    async def test_posts_are_kept_per_session(self):
        self.set_status("s1", None)
        answer = {"kind": "answer", "payload": {"sdp": "v=0 answer"}, "sessionId": "s1"}
        self.assertEqual(await self.post(answer), (200, {"ok": True}))
        cases = [
            ({"kind": "answer", "payload": {"sdp": "x"}, "sessionId": "nobody"}, None, 404),
            ({"kind": "answer", "payload": "x", "sessionId": "s1"}, None, 400),
            ({"payload": {}, "sessionId": "s1"}, None, 400),
            (answer, {"x-hub-id": "hub-1"}, 401),
        ]
        for body, headers, expected in cases:
            with self.subTest(body=body, headers=headers):
                status, _ = await self.post(body, headers)
                self.assertEqual(status, expected)
        seen = self.fake.control("GET", "/control/live/sessions/s1")
        self.assertEqual(seen, {"signals": [], "session_status": None, "posted": [answer]})
        self.fake.control("GET", "/control/live/sessions/nobody", expect=(404,))

    async def test_a_fault_still_comes_first_and_reset_empties_the_store(self):
        self.set_status("s1", "active")
        self.fake.fault({"method": "GET", "path": PATH, "times": 1, "json": {"ok": True, "signals": [{"kind": "ice"}]}})
        self.assertEqual(await self.poll("sessionId=s1&after=0"), (200, {"ok": True, "signals": [{"kind": "ice"}]}))
        self.assertEqual((await self.poll("sessionId=s1&after=0"))[1]["session_status"], "active")
        self.fake.control("POST", "/control/live/sessions/s1/signals", {"kind": "ice", "seq": -1}, expect=(400,))
        self.fake.reset()
        self.assertEqual((await self.poll("sessionId=s1&after=0"))[0], 404)


if __name__ == "__main__":
    unittest.main()
