"""The listening side: each accepted connection, plain or TLS, sends without waiting for ACKs."""
import asyncio
import socket
import ssl
import tempfile
import unittest

from fakecloud import server


class ListenerTest(unittest.TestCase):
    def test_accepted_connections_have_nodelay(self):
        with tempfile.TemporaryDirectory() as cache:
            ca, cert, key = server.shared_certificates(cache, "Fake Cloud Test CA")
            client_tls = ssl.create_default_context(cafile=ca)
            for tls in (False, True):
                with self.subTest(tls=tls):
                    self.assertEqual(asyncio.run(self.nodelay_seen(cert, key, client_tls if tls else None)), 1)

    async def nodelay_seen(self, cert, key, client_tls):
        seen = []

        async def handler(reader, writer, req, meta):
            seen.append(writer.get_extra_info("socket").getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
            writer.write(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
            await writer.drain()
            return False

        listener = server.Listener(
            "service", server.bind_loopback(), handler, "mixed", server.server_context(cert, key)
        )
        serving = asyncio.ensure_future(listener.serve())
        try:
            extra = {"ssl": client_tls, "server_hostname": "localhost"} if client_tls else {}
            reader, writer = await asyncio.open_connection("127.0.0.1", listener.port, **extra)
            writer.write(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            status = await asyncio.wait_for(reader.readline(), 30)
            self.assertEqual(status, b"HTTP/1.1 204 No Content\r\n")
            writer.close()
        finally:
            serving.cancel()
            listener.close()
        return seen[0] if seen else None


if __name__ == "__main__":
    unittest.main()
