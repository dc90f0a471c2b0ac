"""The program's lifetime: ready line, loopback only, and a clean end on stdin EOF or SIGTERM."""
import os
import socket
import subprocess
import tempfile
import unittest

from fakecloud.testing import PROGRAM, PYTHON, FakeCloud


class ProcessTest(unittest.TestCase):
    def test_ready_line_and_clean_end(self):
        for how in ("stdin", "sigterm"):
            with self.subTest(how=how), tempfile.TemporaryDirectory() as parent:
                fake = FakeCloud(state_parent=parent)
                ready = fake.ready
                ports = {ready[k] for k in ("service_port", "control_port", "untrusted_port")}
                self.assertEqual(len(ports), 3)
                self.assertEqual(os.path.dirname(ready["state_dir"]), parent)
                self.assertTrue(os.path.isfile(ready["ca_file"]))
                self.assertTrue(ready["ca_file"].startswith(ready["state_dir"] + os.sep))
                self.assertEqual(ready["pid"], fake.proc.pid)
                self.assertRegex(ready["anon_key"], r"^[\w-]+\.[\w-]+\.[\w-]+$")
                for port in ports:
                    socket.create_connection(("127.0.0.1", port), timeout=5).close()
                self.assertEqual(fake.stop(how), 0)
                self.assertEqual(os.listdir(parent), [])
                for port in ports:
                    with self.assertRaises(ConnectionRefusedError):
                        socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def test_binds_loopback_only(self):
        fake = FakeCloud()
        try:
            mine = {fake.service_port, fake.control_port, fake.untrusted_port}
            listening = set()
            with open("/proc/net/tcp") as fh:
                for line in list(fh)[1:]:
                    local, state = line.split()[1], line.split()[3]
                    addr, port = local.split(":")
                    if state == "0A" and int(port, 16) in mine:
                        listening.add((addr, int(port, 16)))
            self.assertEqual(listening, {("0100007F", p) for p in mine})
        finally:
            fake.stop()

    def test_extra_schema_folders_add_tables(self):
        with tempfile.TemporaryDirectory() as schemas:
            with open(os.path.join(schemas, "extra.json"), "w") as fh:
                fh.write('{"table": "extra", "columns": [{"name": "id", "type": "int"}], "primary_key": ["id"]}')
            fake = FakeCloud("--schema-dir", schemas)
            try:
                tables = fake.control("GET", "/control/tables")["tables"]
                self.assertIn("extra", tables)
                self.assertIn("print_jobs", tables)
            finally:
                fake.stop()

    def test_a_bad_schema_stops_the_start(self):
        with tempfile.TemporaryDirectory() as parent:
            schemas = os.path.join(parent, "schemas")
            os.mkdir(schemas)
            with open(os.path.join(schemas, "broken.json"), "w") as fh:
                fh.write('{"table": "t", "columns": [{"name": "x", "type": "money"}]}')
            state = os.path.join(parent, "state")
            result = subprocess.run(
                [PYTHON, PROGRAM, "--state-dir", state, "--schema-dir", schemas],
                stdin=subprocess.PIPE,
                capture_output=True,
                timeout=60,
            )
            self.assertEqual(result.returncode, 2)
            self.assertEqual(result.stdout, b"")
            self.assertIn(b"broken.json", result.stderr)
            self.assertEqual(os.listdir(state), [])


if __name__ == "__main__":
    unittest.main()
