"""The built-in hub tables: `corvanes` (hub rows) and `devices` (the hub's printer and scale rows)."""
import json
import unittest
import urllib.error
import urllib.request
from urllib.parse import quote

from fakecloud.testing import shared_fake

UUID_RE = r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"


class TablesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = shared_fake()

    def setUp(self):
        self.fake.reset()

    def call(self, method, path, body=None):
        headers = self.fake.rest_headers(Prefer="return=representation")
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        request = urllib.request.Request(self.fake.url(path), data=data, headers=headers, method=method)
        try:
            with urllib.request.urlopen(request, context=self.fake.ssl_context(), timeout=30) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def test_hub_rows(self):
        status, rows = self.call("POST", "/rest/v1/corvanes", {"organization_id": "org-1", "name": "PACK-01-0b6f1c2e"})
        self.assertEqual(status, 201, rows)
        row = rows[0]
        self.assertRegex(row["id"], UUID_RE)
        self.assertEqual((row["binding_state"], row["warehouse_id"], row["last_heartbeat_at"]), ("active", None, None))
        self.assertTrue(row["created_at"].endswith("+00:00"))
        # Text ids take any text; a lookup by organisation and name finds the row.
        self.fake.insert("corvanes", {"id": "hub&1,x", "organization_id": "org-1", "name": "other"})
        status, rows = self.call("GET", "/rest/v1/corvanes?organization_id=eq.org-1&name=eq.PACK-01-0b6f1c2e&select=id")
        self.assertEqual((status, rows), (200, [{"id": row["id"]}]))
        status, rows = self.call("GET", "/rest/v1/corvanes?id=eq.%s&select=name" % quote("hub&1,x", safe=""))
        self.assertEqual((status, rows), (200, [{"name": "other"}]))
        for body, code in [
            ({"organization_id": "org-1", "binding_state": "gone"}, "23514"),
            ({"name": "no org"}, "23502"),
            ({"organization_id": "org-1", "hub_id": "h"}, "PGRST204"),
        ]:
            with self.subTest(body=body):
                status, reply = self.call("POST", "/rest/v1/corvanes", body)
                self.assertEqual((status // 100, reply["code"]), (4, code), reply)

    def test_hub_row_report_columns(self):
        self.fake.insert("corvanes", {"id": "hub-r", "organization_id": "org-1", "name": "PACK-01"})
        body = {
            "name": "PACK-01",
            "platform": "linux",
            "hub_version": "0.2.33",
            "last_heartbeat_at": "2024-05-01T08:30:00.250Z",
            "os_version": "Debian GNU/Linux 12 (bookworm)",
            "arch": "x86_64",
            "env_report": {"v": 1, "ffmpeg": {"present": True}},
            "dim_status_report": {"state": "idle"},
            "live_status_report": {"rounds": 3},
            "supports_nvr_discovery": True,
            "node_class": "edge_box",
            "hub_settle_state": "active",
            "hub_settle_confirmed_at": "2024-05-01T08:29:00.000Z",
            "hub_settle_roster_epoch": 7,
            "browser_slots": [{"slot_id": "s1", "label": "Desk", "last_used_at": None}],
        }
        status, rows = self.call("PATCH", "/rest/v1/corvanes?id=eq.hub-r&binding_state=eq.active", body)
        self.assertEqual(status, 200, rows)
        row = rows[0]
        for key in (
            "env_report",
            "dim_status_report",
            "live_status_report",
            "browser_slots",
            "supports_nvr_discovery",
            "hub_settle_roster_epoch",
            "node_class",
            "arch",
        ):
            self.assertEqual(row[key], body[key], key)
        self.assertEqual(row["hub_settle_confirmed_at"], "2024-05-01T08:29:00+00:00")
        status, reply = self.call("PATCH", "/rest/v1/corvanes?id=eq.hub-r", {"hub_settle_roster_epoch": "seven"})
        self.assertEqual((status, reply["code"]), (400, "22P02"), reply)

    def test_device_rows(self):
        body = {
            "organization_id": "org-1",
            "hub_id": "hub&1,x",
            "device_type": "printer",
            "name": "Label",
            "model": None,
            "connection": "usb",
            "address": "P1",
            "printer_kind": "label",
            "status": "unknown",
            "last_seen_at": "2024-05-01T08:30:00.250Z",
            "warehouse_id": "wh-1",
            "config": {"paper": {"w_in": 3.9000000953674316, "h_in": 2.0, "source": "manual"}, "dpi": 203},
        }
        status, rows = self.call("POST", "/rest/v1/devices", body)
        self.assertEqual(status, 201, rows)
        self.assertRegex(rows[0]["id"], UUID_RE)
        self.assertEqual(rows[0]["config"], body["config"])
        self.assertEqual(rows[0]["last_seen_at"], "2024-05-01T08:30:00.25+00:00")
        # Untyped rows and other kinds are accepted; a text config is stored as it is.
        self.fake.insert(
            "devices",
            [
                {"id": "d&1,x", "hub_id": "hub&1,x", "name": "Old", "config": "legacy"},
                {"id": "d2", "hub_id": "hub-2", "name": "Cam", "device_type": "camera"},
            ],
        )
        status, rows = self.call(
            "GET",
            "/rest/v1/devices?hub_id=eq.%s&select=id,name,warehouse_id,config,device_type" % quote("hub&1,x", safe=""),
        )
        self.assertEqual(status, 200, rows)
        self.assertEqual([(r["name"], r["device_type"]) for r in rows], [("Label", "printer"), ("Old", None)])
        self.assertEqual(rows[1]["config"], "legacy")
        status, rows = self.call("DELETE", "/rest/v1/devices?id=eq.%s" % quote("d&1,x", safe=""))
        self.assertEqual((status, [r["name"] for r in rows]), (200, ["Old"]))
        self.assertEqual(sorted(r["name"] for r in self.fake.rows("devices")), ["Cam", "Label"])


if __name__ == "__main__":
    unittest.main()
