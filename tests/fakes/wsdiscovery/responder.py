#!/usr/bin/python3
"""A WS-Discovery device stand-in for the prober tests (standard library only).

Listens on UDP port 3702, joined to 239.255.255.250 on the interface that holds --address, and
writes one JSON line per datagram it receives to --log:
  {"source": "10.79.0.1:40211", "size": 612, "parsed": true,
   "probe_type": "dn:NetworkVideoTransmitter", "message_id": "uuid:..."}
"parsed" tells whether xml.etree read the datagram; "probe_type" (the Types text of a Probe) and
"message_id" are null when it did not, or when the datagram is not a Probe.

Every Probe is answered with one unicast datagram per --reply file, in order, sent to the probe's
source. In a reply file "@RELATES_TO@" becomes the probe's MessageID and "@MESSAGE_ID@" a fresh
"uuid:..." id.

Prints {"ready": true} once listening, and exits when its standard input closes.
"""
import argparse
import json
import os
import selectors
import socket
import sys
import uuid
import xml.etree.ElementTree as ET

GROUP = "239.255.255.250"
PORT = 3702
SOAP = "http://www.w3.org/2003/05/soap-envelope"
ADDRESSING = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
DISCOVERY = "http://schemas.xmlsoap.org/ws/2005/04/discovery"


def read_probe(data):
    """(parsed, probe type, message id) of one datagram."""
    try:
        root = ET.fromstring(data)
    except ET.ParseError:
        return False, None, None
    probe = root.find(f"{{{SOAP}}}Body/{{{DISCOVERY}}}Probe")
    if root.tag != f"{{{SOAP}}}Envelope" or probe is None:
        return True, None, None
    types = probe.findtext(f"{{{DISCOVERY}}}Types")
    message_id = root.findtext(f"{{{SOAP}}}Header/{{{ADDRESSING}}}MessageID")
    return True, types, message_id


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True, help="own IPv4 address whose interface joins the group")
    parser.add_argument("--log", required=True)
    parser.add_argument("--reply", action="append", default=[])
    args = parser.parse_args()

    replies = []
    for path in args.reply:
        with open(path, "r", encoding="utf-8") as f:
            replies.append(f.read())

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", PORT))
    membership = socket.inet_aton(GROUP) + socket.inet_aton(args.address)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)

    log = open(args.log, "a", encoding="utf-8")
    selector = selectors.DefaultSelector()
    selector.register(sock, selectors.EVENT_READ, "socket")
    selector.register(sys.stdin.buffer, selectors.EVENT_READ, "stdin")
    print(json.dumps({"ready": True}), flush=True)

    while True:
        for key, _ in selector.select():
            if key.data == "stdin":
                if not os.read(sys.stdin.fileno(), 4096):
                    return
                continue
            data, (host, port) = sock.recvfrom(65535)
            parsed, probe_type, message_id = read_probe(data)
            log.write(
                json.dumps(
                    {
                        "source": f"{host}:{port}",
                        "size": len(data),
                        "parsed": parsed,
                        "probe_type": probe_type,
                        "message_id": message_id,
                    }
                )
                + "\n"
            )
            log.flush()
            if probe_type is None:
                continue
            for reply in replies:
                text = reply.replace("@RELATES_TO@", message_id or "").replace("@MESSAGE_ID@", f"uuid:{uuid.uuid4()}")
                sock.sendto(text.encode("utf-8"), (host, port))


if __name__ == "__main__":
    main()
