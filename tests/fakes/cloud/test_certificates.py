"""The certificates: one set shared by the fakes of a cache folder, a CA of its own on request."""
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest
from unittest import mock

from fakecloud import server
from fakecloud.testing import PROGRAM, PYTHON, FakeCloud


def handshake(port, cafile):
    """True when a TLS client trusting only `cafile` accepts the certificate on `port`."""
    ctx = ssl.create_default_context(cafile=cafile)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            with ctx.wrap_socket(sock, server_hostname="localhost"):
                return True
    except ssl.SSLCertVerificationError:
        return False


def read(path):
    with open(path, "rb") as fh:
        return fh.read()


class CertificatesTest(unittest.TestCase):
    def setUp(self):
        self._cache = tempfile.TemporaryDirectory(prefix="fake-cloud-certs-test-")
        self.cache = self._cache.name
        self.addCleanup(self._cache.cleanup)

    def start(self, *args):
        fake = FakeCloud("--cert-cache", self.cache, *args)
        self.addCleanup(fake.stop)
        return fake

    def test_fakes_started_at_once_share_one_set_and_each_hands_out_its_copy(self):
        fakes, errors = [], []

        def start():
            try:
                fakes.append(self.start())
            except Exception as exc:  # reported below; a thread's exception would be lost
                errors.append(exc)

        threads = [threading.Thread(target=start) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        self.assertEqual(len({fake.ca_file for fake in fakes}), 4)
        self.assertEqual(len({read(fake.ca_file) for fake in fakes}), 1)
        for fake in fakes:
            self.assertTrue(fake.ca_file.startswith(fake.state_dir + os.sep))
        # One set per CA (served and untrusted), complete, and no half-made set left over.
        sets = sorted(name for name in os.listdir(self.cache) if not name.endswith(".lock"))
        self.assertEqual(len(sets), 2, sets)
        for name in sets:
            self.assertEqual(sorted(os.listdir(os.path.join(self.cache, name))), ["ca.pem", "server.key", "server.pem"])
        first, second = fakes[0], fakes[1]
        self.assertTrue(handshake(second.service_port, first.ca_file))
        self.assertFalse(handshake(first.untrusted_port, first.ca_file))

    def test_an_own_ca_is_trusted_alone(self):
        shared = self.start()
        own = self.start("--own-ca")
        self.assertNotEqual(read(own.ca_file), read(shared.ca_file))
        self.assertTrue(handshake(own.service_port, own.ca_file))
        self.assertFalse(handshake(own.service_port, shared.ca_file))
        self.assertFalse(handshake(shared.service_port, own.ca_file))
        self.assertFalse(handshake(own.untrusted_port, own.ca_file))

    def test_a_cache_folder_others_may_write_stops_the_start(self):
        os.chmod(self.cache, 0o777)
        with tempfile.TemporaryDirectory() as parent:
            result = subprocess.run(
                [PYTHON, PROGRAM, "--state-dir", parent, "--cert-cache", self.cache],
                stdin=subprocess.PIPE,
                capture_output=True,
                timeout=60,
            )
            self.assertEqual(result.returncode, 2)
            self.assertEqual(result.stdout, b"")
            self.assertIn(b"not a folder private to this user", result.stderr)
            self.assertEqual(os.listdir(parent), [])
        self.assertEqual(os.listdir(self.cache), [])

    def test_a_set_is_made_anew_each_period_and_older_ones_go(self):
        start = 1000 * server.SHARED_PERIOD_SECONDS + 5.0
        made = []
        for periods in (0, 0, 1, 2):
            with mock.patch.object(server.time, "time", return_value=start + periods * server.SHARED_PERIOD_SECONDS):
                made.append(server.shared_certificates(self.cache, "Fake Cloud Test CA"))
        self.assertEqual(made[0], made[1])
        self.assertEqual(len({paths[0] for paths in made}), 3)
        # The set of the period before stays for fakes still reading it; the one before that is gone.
        self.assertFalse(os.path.exists(made[0][0]))
        self.assertTrue(os.path.isfile(made[2][0]))
        self.assertTrue(os.path.isfile(made[3][0]))


if __name__ == "__main__":
    unittest.main()
