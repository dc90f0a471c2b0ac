"""REST tables answer as PostgREST does: filters, ordering, errors, writes, claims."""
import asyncio
import datetime as dt
import email.utils
import json
import unittest
from urllib.parse import quote

import aiohttp

from fakecloud.testing import shared_fake

O1 = "11111111-1111-1111-1111-111111111111"
O2 = "22222222-2222-2222-2222-222222222222"
A, B, C, D = (c * 8 + "-" + c * 4 + "-" + c * 4 + "-" + c * 4 + "-" + c * 12 for c in "abcd")

ITEMS = {
    "table": "items",
    "columns": [
        {"name": "id", "type": "uuid", "default": "uuid"},
        {"name": "org", "type": "uuid", "nullable": False},
        {"name": "name", "type": "text", "nullable": False},
        {"name": "qty", "type": "int"},
        {"name": "weight", "type": "float"},
        {"name": "active", "type": "bool"},
        {"name": "seen_at", "type": "timestamptz"},
        {"name": "meta", "type": "jsonb"},
        {
            "name": "status",
            "type": "text",
            "nullable": False,
            "default": {"value": "pending"},
            "allowed": ["pending", "claimed", "done"],
        },
        {"name": "created_at", "type": "timestamptz", "nullable": False, "default": "now"},
    ],
    "primary_key": ["id"],
    "unique": [["org", "name"]],
}

SEED = [
    {
        "id": A,
        "org": O1,
        "name": "a+b",
        "qty": 1,
        "weight": 1.5,
        "active": True,
        "seen_at": "2024-01-01T00:00:00Z",
        "meta": {"k": 1},
        "status": "pending",
    },
    {
        "id": B,
        "org": O1,
        "name": "b,c",
        "qty": 2,
        "weight": None,
        "active": False,
        "seen_at": "2024-01-01T08:00:00+08:00",
        "status": "claimed",
    },
    {"id": C, "org": O2, "name": 'say "hi"', "weight": 3.0, "status": "done"},
    {"id": D, "org": O2, "name": "d", "qty": 4, "seen_at": "2024-06-01T00:00:00.25Z"},
]
NAME = {A: "A", B: "B", C: "C", D: "D"}


class RawBody(str):
    """A request body sent as it is, not JSON-encoded."""


def q(text):
    """Percent-encodes a filter value the way a careful client does."""
    return quote(text, safe="")


class RestTest(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = shared_fake()

    async def asyncSetUp(self):
        self.fake.reset()
        self.fake.put_table(ITEMS)
        self.fake.insert("items", SEED)
        self.http = aiohttp.ClientSession()
        self.ssl = self.fake.ssl_context()

    async def asyncTearDown(self):
        await self.http.close()

    async def call(self, method, path, body=None, headers=None):
        hdrs = self.fake.rest_headers(**(headers or {}))
        data = None
        if isinstance(body, RawBody):
            data, body = body.encode(), None
            hdrs.setdefault("Content-Type", "application/json")
        if body is not None:
            data = json.dumps(body)
            hdrs.setdefault("Content-Type", "application/json")
        async with self.http.request(method, self.fake.url(path), data=data, headers=hdrs, ssl=self.ssl) as r:
            text = await r.text()
            return r.status, r.headers, (json.loads(text) if text.strip() else None)

    async def test_reads(self):
        cases = [
            ("", "ABCD"),
            ("?name=eq.%s" % q("a+b"), "A"),
            ("?name=eq.a%2Bb", "A"),
            ("?name=in.(%s,d)" % q('"b,c"'), "BD"),
            ("?name=in.(%s)" % q(r'"say \"hi\""'), "C"),
            ("?name=in.()", ""),
            ("?name=neq.d", "ABC"),
            ("?qty=neq.1", "BD"),
            ("?qty=in.(1,4)", "AD"),
            ("?qty=gte.2", "BD"),
            ("?qty=lt.2", "A"),
            ("?qty=gte.2&qty=lt.4", "B"),
            ("?weight=gte.1.5", "AC"),
            ("?seen_at=gte.%s" % q("2024-01-01T08:00:00+08:00"), "ABD"),
            ("?seen_at=lt.%s" % q("2024-06-01T00:00:00.25+00:00"), "AB"),
            ("?seen_at=gte.2024-01-01T00:00:00.001Z", "D"),
            ("?name=gte.c", "CD"),
            ("?qty=is.null", "C"),
            ("?active=is.true", "A"),
            ("?active=is.false", "B"),
            ("?id=eq." + A.upper(), "A"),
            ("?seen_at=eq.%s" % q("2024-01-01T08:00:00+08:00"), "AB"),
            ("?seen_at=eq.2024-06-01T00:00:00.250Z", "D"),
            ("?weight=eq.3", "C"),
            ("?meta=eq.%s" % q('{"k": 1}'), "A"),
            ("?org=eq.%s&status=eq.done" % O2, "C"),
            ("?order=qty.desc", "CDBA"),
            ("?order=qty.desc.nullslast", "DBAC"),
            ("?order=qty.asc", "ABDC"),
            ("?order=qty.asc.nullsfirst", "CABD"),
            ("?order=org.asc,qty.desc", "BACD"),
            ("?order=seen_at.desc.nullslast,name.asc", "DABC"),
            ("?order=qty&limit=2", "AB"),
            ("?order=qty&limit=2&offset=1", "BD"),
            ("?limit=0", ""),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                status, headers, rows = await self.call("GET", "/rest/v1/items" + query)
                self.assertEqual(status, 200, rows)
                self.assertEqual("".join(NAME[r["id"]] for r in rows), expected)

    async def test_select_lists_and_value_forms(self):
        status, _, rows = await self.call("GET", "/rest/v1/items?select=name,qty&id=eq." + D)
        self.assertEqual((status, rows), (200, [{"name": "d", "qty": 4}]))
        _, _, rows = await self.call("GET", "/rest/v1/items?select=seen_at,meta,active,weight&id=eq." + A)
        self.assertEqual(
            rows, [{"seen_at": "2024-01-01T00:00:00+00:00", "meta": {"k": 1}, "active": True, "weight": 1.5}]
        )
        _, _, rows = await self.call("GET", "/rest/v1/items?select=seen_at&id=eq." + D)
        self.assertEqual(rows, [{"seen_at": "2024-06-01T00:00:00.25+00:00"}])
        _, _, rows = await self.call("GET", "/rest/v1/items?select=*&id=eq." + C)
        self.assertEqual(list(rows[0]), [c["name"] for c in ITEMS["columns"]])

    async def test_errors(self):
        cases = [
            ("GET", "/rest/v1/nothing", None, {}, 404, "PGRST205"),
            ("GET", "/rest/v1/items?nope=eq.1", None, {}, 400, "42703"),
            ("GET", "/rest/v1/items?select=name,nope", None, {}, 400, "42703"),
            ("GET", "/rest/v1/items?order=nope.asc", None, {}, 400, "42703"),
            ("GET", "/rest/v1/items?qty=eq.abc", None, {}, 400, "22P02"),
            ("GET", "/rest/v1/items?id=eq.not-a-uuid", None, {}, 400, "22P02"),
            ("GET", "/rest/v1/items?seen_at=eq.yesterday", None, {}, 400, "22P02"),
            ("GET", "/rest/v1/items?name=eq.a+b", None, {}, 400, "FAKE_UNSUPPORTED"),
            ("GET", "/rest/v1/items?qty=gt.1", None, {}, 400, "FAKE_UNSUPPORTED"),
            ("GET", "/rest/v1/items?meta=gte.%s" % q('{"k": 1}'), None, {}, 400, "FAKE_UNSUPPORTED"),
            ("GET", "/rest/v1/items?qty=lt.abc", None, {}, 400, "22P02"),
            ("GET", "/rest/v1/items?select=name,qty::text", None, {}, 400, "FAKE_UNSUPPORTED"),
            ("GET", "/rest/v1/items?select=name,other(*)", None, {}, 400, "PGRST200"),
            ("GET", "/rest/v1/items?or=(qty.eq.1,qty.eq.2)", None, {}, 400, "FAKE_UNSUPPORTED"),
            ("GET", "/rest/v1/items?qty=not.eq.1", None, {}, 400, "FAKE_UNSUPPORTED"),
            ("GET", "/rest/v1/items", None, {"Accept": "application/vnd.pgrst.object+json"}, 400, "FAKE_UNSUPPORTED"),
            ("POST", "/rest/v1/rpc/claim_job", {}, {}, 400, "FAKE_UNSUPPORTED"),
            (
                "POST",
                "/rest/v1/items",
                {"org": O1, "name": "x"},
                {"Prefer": "missing=default"},
                400,
                "FAKE_UNSUPPORTED",
            ),
            ("GET", "/rest/v1/items?qty=foo.1", None, {}, 400, "PGRST100"),
            ("GET", "/rest/v1/items?limit=many", None, {}, 400, "PGRST100"),
            ("GET", "/rest/v1/items?qty=is.true", None, {}, 400, "42804"),
            ("POST", "/rest/v1/items", RawBody("{oops"), {}, 400, "PGRST102"),
            ("POST", "/rest/v1/items", RawBody(""), {}, 400, "PGRST102"),
            ("POST", "/rest/v1/items", {"org": O1, "name": "x", "colour": "red"}, {}, 400, "PGRST204"),
            (
                "POST",
                "/rest/v1/items",
                [{"org": O1, "name": "x"}, {"org": O1, "name": "y", "qty": 1}],
                {},
                400,
                "PGRST102",
            ),
            ("POST", "/rest/v1/items", {"org": O1, "name": "x", "qty": "1.5"}, {}, 400, "22P02"),
            ("POST", "/rest/v1/items", {"org": O1, "name": "x", "id": "nope"}, {}, 400, "22P02"),
            ("POST", "/rest/v1/items", {"org": O1}, {}, 400, "23502"),
            ("POST", "/rest/v1/items", {"org": O1, "name": None}, {}, 400, "23502"),
            ("POST", "/rest/v1/items", {"org": O1, "name": "x", "status": "lost"}, {}, 400, "23514"),
            ("POST", "/rest/v1/items", {"org": O1, "name": "a+b"}, {}, 409, "23505"),
            ("POST", "/rest/v1/items", {"id": A, "org": O2, "name": "new"}, {}, 409, "23505"),
            ("POST", "/rest/v1/items", [{"org": O2, "name": "n"}, {"org": O2, "name": "n"}], {}, 409, "23505"),
            (
                "POST",
                "/rest/v1/items?on_conflict=qty",
                {"org": O1, "name": "x", "qty": 1},
                {"Prefer": "resolution=merge-duplicates"},
                400,
                "42P10",
            ),
            ("PATCH", "/rest/v1/items?id=eq." + A, {"status": "lost"}, {}, 400, "23514"),
            ("PATCH", "/rest/v1/items?id=eq." + A, {"name": "d", "org": O2}, {}, 409, "23505"),
            ("PATCH", "/rest/v1/items?id=eq." + A, {"colour": "red"}, {}, 400, "PGRST204"),
            ("PATCH", "/rest/v1/items?id=eq." + A, {"name": None}, {}, 400, "23502"),
        ]
        for method, path, body, headers, status, code in cases:
            with self.subTest(method=method, path=path, body=body):
                got_status, _, reply = await self.call(method, path, body, headers)
                self.assertEqual((got_status, reply["code"]), (status, code), reply)
                self.assertEqual(set(reply), {"code", "details", "hint", "message"})
        self.assertEqual([NAME[r["id"]] for r in self.fake.rows("items")], list("ABCD"), "failed writes change nothing")
        flagged = self.fake.log({"unsupported": True})
        self.assertEqual(len(flagged), sum(1 for c in cases if c[5] == "FAKE_UNSUPPORTED"))

    async def test_representation_on_and_off(self):
        rep = {"Prefer": "return=representation"}
        cases = [
            ("POST", "/rest/v1/items", {"org": O1, "name": "e"}, rep, 201, 1),
            ("POST", "/rest/v1/items", [{"org": O1, "name": "f"}, {"org": O1, "name": "g"}], rep, 201, 2),
            ("POST", "/rest/v1/items", [], rep, 201, 0),
            ("POST", "/rest/v1/items", {"org": O1, "name": "h"}, {}, 201, None),
            ("PATCH", "/rest/v1/items?name=eq.d", {"qty": 5}, rep, 200, 1),
            ("PATCH", "/rest/v1/items?name=eq.zzz", {"qty": 5}, rep, 200, 0),
            ("PATCH", "/rest/v1/items?name=eq.d", {"qty": 6}, {}, 204, None),
            ("DELETE", "/rest/v1/items?name=eq.e", None, rep, 200, 1),
            ("DELETE", "/rest/v1/items?name=eq.f", None, {}, 204, None),
        ]
        for method, path, body, headers, status, count in cases:
            with self.subTest(method=method, path=path, headers=headers):
                got, _, reply = await self.call(method, path, body, headers)
                self.assertEqual(got, status, reply)
                self.assertEqual(reply if count is None else len(reply), count)
        rows = {r["name"]: r for r in self.fake.rows("items")}
        self.assertEqual((rows["d"]["qty"], "e" in rows, "f" in rows, "h" in rows), (6, False, False, True))
        self.assertEqual(rows["g"]["status"], "pending")  # column default

    async def test_upsert_merges_and_inserts(self):
        prefer = {"Prefer": "resolution=merge-duplicates,return=representation"}
        status, _, rows = await self.call(
            "POST",
            "/rest/v1/items?on_conflict=org,name",
            [{"org": O1, "name": "a+b", "qty": 10}, {"org": O1, "name": "new", "qty": 7}],
            prefer,
        )
        self.assertEqual(status, 201, rows)
        merged, inserted = rows
        self.assertEqual((merged["id"], merged["qty"], merged["weight"], merged["meta"]), (A, 10, 1.5, {"k": 1}))
        self.assertEqual((inserted["qty"], inserted["status"]), (7, "pending"))
        # Without on_conflict the primary key is the target.
        status, _, rows = await self.call(
            "POST", "/rest/v1/items", {"id": B, "org": O1, "name": "b,c", "qty": 20}, prefer
        )
        self.assertEqual((status, rows[0]["qty"], rows[0]["status"]), (201, 20, "claimed"))
        self.assertEqual(len(self.fake.rows("items")), 5)

    async def test_ignore_duplicates_keeps_the_existing_row(self):
        prefer = {"Prefer": "resolution=ignore-duplicates,return=representation"}
        status, _, rows = await self.call(
            "POST",
            "/rest/v1/items?on_conflict=org,name",
            [{"org": O1, "name": "a+b", "qty": 10}, {"org": O1, "name": "new", "qty": 7}],
            prefer,
        )
        self.assertEqual(status, 201, rows)
        self.assertEqual([r["name"] for r in rows], ["new"])  # only the inserted row comes back
        kept = [r for r in self.fake.rows("items") if r["name"] == "a+b"]
        self.assertEqual((len(kept), kept[0]["id"], kept[0]["qty"]), (1, A, 1))
        status, _, rows = await self.call(
            "POST", "/rest/v1/items?on_conflict=org,name", {"org": O1, "name": "new", "qty": 1}, prefer
        )
        self.assertEqual((status, rows), (201, []))
        status, _, reply = await self.call("POST", "/rest/v1/items?on_conflict=qty", {"org": O1, "name": "x"}, prefer)
        self.assertEqual((status, reply["code"]), (400, "42P10"))

    async def test_to_one_embedding_follows_the_foreign_key(self):
        self.fake.put_table(
            {
                "table": "places",
                "columns": [
                    {"name": "id", "type": "text"},
                    {"name": "name", "type": "text"},
                    {"name": "code", "type": "int"},
                ],
                "primary_key": ["id"],
            }
        )
        self.fake.put_table(
            {
                "table": "things",
                "columns": [{"name": "id", "type": "text"}, {"name": "place_id", "type": "text"}],
                "primary_key": ["id"],
                "foreign_keys": [{"columns": ["place_id"], "references": "places", "referenced_columns": ["id"]}],
            }
        )
        self.fake.insert("places", [{"id": "p1", "name": "Desk 1", "code": 7}, {"id": "p2", "name": "Desk 2"}])
        self.fake.insert(
            "things", [{"id": "t1", "place_id": "p1"}, {"id": "t2", "place_id": None}, {"id": "t3", "place_id": "gone"}]
        )
        cases = [
            (
                "id,place:places(name)",
                [{"id": "t1", "place": {"name": "Desk 1"}}, {"id": "t2", "place": None}, {"id": "t3", "place": None}],
            ),
            (
                "places(*),id",
                [
                    {"places": {"id": "p1", "name": "Desk 1", "code": 7}, "id": "t1"},
                    {"places": None, "id": "t2"},
                    {"places": None, "id": "t3"},
                ],
            ),
            (
                "id,place:places(name,code)",
                [
                    {"id": "t1", "place": {"name": "Desk 1", "code": 7}},
                    {"id": "t2", "place": None},
                    {"id": "t3", "place": None},
                ],
            ),
        ]
        for select, expected in cases:
            with self.subTest(select=select):
                status, _, rows = await self.call("GET", "/rest/v1/things?order=id&select=" + q(select))
                self.assertEqual((status, rows), (200, expected))
        errors = [
            ("id,place:places(nope)", 400, "42703"),
            ("id,things(id)", 400, "PGRST200"),  # no foreign key to itself
            ("id,items(id)", 400, "PGRST200"),  # no relationship at all
            ("id,place:places(name", 400, "PGRST100"),
        ]
        for select, status, code in errors:
            with self.subTest(select=select):
                got, _, reply = await self.call("GET", "/rest/v1/things?select=" + q(select))
                self.assertEqual((got, reply["code"]), (status, code), reply)
        # The other way round (one place, many things) is not modelled.
        got, _, reply = await self.call("GET", "/rest/v1/places?select=" + q("id,things(id)"))
        self.assertEqual((got, reply["code"]), (400, "FAKE_UNSUPPORTED"), reply)

    async def test_pack_cameras_embed_their_station(self):
        self.fake.insert("wms_packing_stations", {"id": "st-1", "name": "Packing 1"})
        self.fake.insert(
            "pack_cameras", [{"id": "c1", "hub_id": "h", "station_id": "st-1"}, {"id": "c2", "hub_id": "h"}]
        )
        select = "id,station_id,stable_id,station:wms_packing_stations(name)"
        status, _, rows = await self.call(
            "GET", "/rest/v1/pack_cameras?hub_id=eq.h&order=created_at.asc&select=" + q(select)
        )
        self.assertEqual(
            (status, rows),
            (
                200,
                [
                    {"id": "c1", "station_id": "st-1", "stable_id": None, "station": {"name": "Packing 1"}},
                    {"id": "c2", "station_id": None, "stable_id": None, "station": None},
                ],
            ),
        )

    async def test_auth_is_required(self):
        key = self.fake.anon_key
        cases = [
            {},
            {"apikey": "wrong", "Authorization": "Bearer " + key},
            {"apikey": key},
            {"apikey": key, "Authorization": "Bearer other"},
        ]
        for headers in cases:
            with self.subTest(headers=headers):
                async with self.http.get(self.fake.url("/rest/v1/items"), headers=headers, ssl=self.ssl) as r:
                    self.assertEqual(r.status, 401)

    async def test_date_header_follows_the_clock_offset(self):
        self.fake.control("PUT", "/control/clock", {"offset_seconds": 86400 * 3})
        _, headers, _ = await self.call("GET", "/rest/v1/items?limit=0")
        shifted = email.utils.parsedate_to_datetime(headers["Date"])
        drift = shifted - dt.datetime.now(dt.timezone.utc) - dt.timedelta(days=3)
        self.assertLess(abs(drift.total_seconds()), 120)

    async def test_concurrent_conditional_claims_are_exclusive(self):
        job = self.fake.insert("items", {"org": O1, "name": "job"})[0]["id"]
        path = "/rest/v1/items?id=eq.%s&status=eq.pending" % job
        connector = aiohttp.TCPConnector(limit=0, force_close=True)
        async with aiohttp.ClientSession(connector=connector) as session:

            async def claim():
                async with session.patch(
                    self.fake.url(path),
                    json={"status": "claimed"},
                    ssl=self.ssl,
                    headers=self.fake.rest_headers(Prefer="return=representation"),
                ) as r:
                    self.assertEqual(r.status, 200)
                    return await r.json()

            replies = await asyncio.gather(*[claim() for _ in range(20)])
        self.assertEqual(sum(1 for r in replies if r), 1)
        self.assertEqual(sum(1 for r in replies if r == []), 19)


if __name__ == "__main__":
    unittest.main()
