"""Storage uploads: duplicates refused unless upserted, buckets and size limits."""
import base64
import unittest
from urllib.parse import quote

import aiohttp

from fakecloud.testing import shared_fake


class StorageTest(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = shared_fake()

    async def asyncSetUp(self):
        self.fake.reset()
        self.http = aiohttp.ClientSession()

    async def asyncTearDown(self):
        await self.http.close()

    async def upload(self, path, data, content_type, upsert=False, method="POST"):
        headers = self.fake.rest_headers(**{"Content-Type": content_type})
        if upsert:
            headers["x-upsert"] = "true"
        async with self.http.request(
            method, self.fake.url("/storage/v1/object/" + path), data=data, headers=headers, ssl=self.fake.ssl_context()
        ) as r:
            return r.status, await r.json()

    def stored(self, path):
        obj = self.fake.control("GET", "/control/storage/" + quote(path))
        return base64.b64decode(obj["base64"]), obj["content_type"]

    async def test_duplicate_refused_and_kept_without_upsert(self):
        status, body = await self.upload("lumetra/org/cam%201/a.jpg", b"first", "image/jpeg")
        self.assertEqual((status, body["Key"]), (200, "lumetra/org/cam 1/a.jpg"))
        for method in ("POST", "PUT"):
            with self.subTest(method=method):
                status, body = await self.upload("lumetra/org/cam%201/a.jpg", b"second", "text/plain", method=method)
                self.assertEqual((status, body["error"]), (409, "Duplicate"))
                self.assertEqual(self.stored("lumetra/org/cam 1/a.jpg"), (b"first", "image/jpeg"))

    async def test_upsert_replaces_bytes_and_content_type(self):
        await self.upload("lumetra/x.bin", b"\x00\x01", "application/octet-stream")
        status, _ = await self.upload("lumetra/x.bin", b"{}", "application/json", upsert=True)
        self.assertEqual(status, 200)
        self.assertEqual(self.stored("lumetra/x.bin"), (b"{}", "application/json"))

    async def test_unknown_bucket_and_size_limit(self):
        self.fake.control("PUT", "/control/buckets/small", {"file_size_limit": 4})
        cases = [("nobucket/a", b"x", 404), ("small/a", b"12345", 413), ("small/b", b"1234", 200)]
        for path, data, status in cases:
            with self.subTest(path=path):
                got, body = await self.upload(path, data, "text/plain")
                self.assertEqual(got, status, body)
        objects = self.fake.control("GET", "/control/storage")["objects"]
        self.assertEqual([(o["bucket"], o["name"]) for o in objects], [("small", "b")])

    async def test_key_and_unsupported_forms(self):
        async with self.http.post(
            self.fake.url("/storage/v1/object/lumetra/a"), data=b"x", ssl=self.fake.ssl_context()
        ) as r:
            self.assertEqual(r.status, 401)
        async with self.http.post(
            self.fake.url("/storage/v1/object/sign/lumetra/a"),
            data=b"x",
            headers=self.fake.rest_headers(),
            ssl=self.fake.ssl_context(),
        ) as r:
            self.assertEqual((r.status, (await r.json())["error"]), (400, "FAKE_UNSUPPORTED"))
        self.assertEqual(len(self.fake.log({"unsupported": True})), 1)


if __name__ == "__main__":
    unittest.main()
