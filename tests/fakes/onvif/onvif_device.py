#!/usr/bin/python3
"""An ONVIF device on loopback for tests: the device and media services over SOAP 1.2, with
WS-Security UsernameToken password digests checked the way cameras check them.

Start:  /usr/bin/python3 onvif_device.py [--listen HOST:PORT ...]
Ready:  one JSON line on stdout: {"port": <listening port>} (127.0.0.1, a port the system picks).
        Each --listen serves the same device on one more address and port as well ("[v6]:port"
        for IPv6), as a recorder with several addresses or ONVIF ports does.
Stop:   SIGTERM, SIGINT, or closing its standard input.

SOAP:   POST /onvif/device_service  GetDeviceInformation, GetSystemDateAndTime
        POST /onvif/media_service   GetProfiles, GetStreamUri
        Requests are parsed with xml.etree, so a malformed envelope fails. Every request is checked:
        Content-Type "application/soap+xml; charset=utf-8", no SOAPAction header, the SOAP 1.2
        envelope, the operation's namespace, and when accounts exist (GetSystemDateAndTime aside) a
        security header: namespaces, Password Type, Nonce EncodingType, a known user, the digest
        Base64(SHA-1(nonce + created + password)), Created within 5 minutes of the device clock,
        and a nonce never seen before. A failed check answers 400 with a ter:NotAuthorized fault.

Control (JSON):
  POST /control          any of these keys, each replacing the former value:
      "accounts": [{"user": U, "password": P}, ...]       (empty: no security header needed)
      "profiles": [{"token", "name", "encoding", "width", "height", "source_token", "uri"}, ...]
                  (a missing or null field leaves its element out)
      "device":   {"manufacturer", "model", "firmware_version", "serial_number"} (null: left out)
      "clock":    {"offset_seconds": S} or {"fields": {"year", "month", "day", "hour", "minute",
                  "second"}} (the raw UTC date GetSystemDateAndTime reports)
      "modes":    {"<Operation>" or "GetStreamUri:<profile token>": mode, ...}, a mode being
                  {"mode": "status", "status": N, "body": TEXT, "content_type": CT}
                  {"mode": "fault", "status": N, "subcode": "ter:NotAuthorized"}
                  {"mode": "html"}                         200 with an HTML page
                  {"mode": "silence"}                      never answers
                  {"mode": "stall"}                        head and a few body bytes, then nothing
                  {"mode": "charset", "charset": "gbk"}    the normal answer in that charset
                  {"mode": "oversize", "bytes": N}         200 with an N-byte answer
      "clear_log": true
  GET /control/log       [{"service", "operation", "header", "user", "token", "ok", "problems"}, ...]
  GET /control/connections  every TCP connection accepted on any address, in order (the control
                         requests' own included): [{"address": local address, "port": local port}, ...]
"""
import argparse
import asyncio
import base64
import datetime
import hashlib
import hmac
import json
import signal
import sys
import threading
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

from aiohttp import web

SOAP = "http://www.w3.org/2003/05/soap-envelope"
WSS = "http://docs.oasis-open.org/wss/2004/01/"
WSSE = WSS + "oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = WSS + "oasis-200401-wss-wssecurity-utility-1.0.xsd"
DIGEST_TYPE = WSS + "oasis-200401-wss-username-token-profile-1.0#PasswordDigest"
BASE64_TYPE = WSS + "oasis-200401-wss-soap-message-security-1.0#Base64Binary"
TRT = "http://www.onvif.org/ver10/media/wsdl"
TT = "http://www.onvif.org/ver10/schema"
TDS = "http://www.onvif.org/ver10/device/wsdl"
TER = "http://www.onvif.org/ver10/error"
CONTENT_TYPE = "application/soap+xml; charset=utf-8"

OPERATIONS = {
    "device": {"GetDeviceInformation": TDS, "GetSystemDateAndTime": TDS},
    "media": {"GetProfiles": TRT, "GetStreamUri": TRT},
}
UNAUTHENTICATED = {"GetSystemDateAndTime"}


class Device:
    def __init__(self):
        self.accounts = {}
        self.profiles = []
        self.device = {"manufacturer": "Fakecam", "model": "FC-1", "firmware_version": "1.0", "serial_number": "SN1"}
        self.clock = {"offset_seconds": 0}
        self.modes = {}
        self.log = []
        self.connections = []
        self.nonces = set()
        self.hold = asyncio.Event()  # never set: what silent answers wait on

    def now(self):
        return datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(
            seconds=self.clock.get("offset_seconds", 0)
        )


def envelope(body, ns=""):
    return (
        f'<?xml version="1.0" encoding="UTF-8"?><env:Envelope xmlns:env="{SOAP}" xmlns:tt="{TT}" '
        f'xmlns:trt="{TRT}" xmlns:tds="{TDS}" xmlns:ter="{TER}"{ns}><env:Body>{body}</env:Body></env:Envelope>'
    )


def fault(status, subcode, reason):
    body = (
        f"<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>{subcode}</env:Value>"
        f'</env:Subcode></env:Code><env:Reason><env:Text xml:lang="en">{escape(reason)}</env:Text></env:Reason>'
        f"</env:Fault>"
    )
    return web.Response(
        status=status, body=envelope(body).encode(), content_type="application/soap+xml", charset="utf-8"
    )


def element(name, value):
    return "" if value is None else f"<{name}>{escape(str(value))}</{name}>"


def profiles_answer(dev):
    parts = []
    for p in dev.profiles:
        source = ""
        if p.get("source_token") is not None:
            source = (
                f'<tt:VideoSourceConfiguration token="vsc-{escape(p["token"])}"><tt:Name>source</tt:Name>'
                f'<tt:UseCount>1</tt:UseCount>{element("tt:SourceToken", p["source_token"])}'
                f'<tt:Bounds x="0" y="0" width="1920" height="1080"/></tt:VideoSourceConfiguration>'
            )
        resolution = ""
        if p.get("width") is not None or p.get("height") is not None:
            resolution = f'<tt:Resolution>{element("tt:Width", p.get("width"))}{element("tt:Height", p.get("height"))}</tt:Resolution>'
        encoder = (
            f'<tt:VideoEncoderConfiguration token="vec-{escape(p["token"])}"><tt:Name>encoder</tt:Name>'
            f'{element("tt:Encoding", p.get("encoding"))}{resolution}</tt:VideoEncoderConfiguration>'
        )
        parts.append(
            f'<trt:Profiles token="{escape(p["token"], {chr(34): "&quot;"})}" fixed="true">'
            f'{element("tt:Name", p.get("name"))}{source}{encoder}</trt:Profiles>'
        )
    return envelope(f"<trt:GetProfilesResponse>{''.join(parts)}</trt:GetProfilesResponse>")


def stream_uri_answer(dev, token):
    for p in dev.profiles:
        if p["token"] == token:
            uri = p.get("uri")
            inner = (
                element("tt:Uri", uri) + "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
                "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout>"
            )
            return envelope(
                f"<trt:GetStreamUriResponse><trt:MediaUri>{inner}</trt:MediaUri></trt:GetStreamUriResponse>"
            )
    return None


def device_answer(dev):
    d = dev.device or {}
    inner = "".join(
        element(f"tds:{tag}", d.get(key))
        for tag, key in (
            ("Manufacturer", "manufacturer"),
            ("Model", "model"),
            ("FirmwareVersion", "firmware_version"),
            ("SerialNumber", "serial_number"),
        )
    )
    return envelope(
        f"<tds:GetDeviceInformationResponse>{inner}<tds:HardwareId>1</tds:HardwareId>"
        f"</tds:GetDeviceInformationResponse>"
    )


def clock_answer(dev):
    fields = dev.clock.get("fields")
    if fields is None:
        now = dev.now()
        fields = {
            "year": now.year,
            "month": now.month,
            "day": now.day,
            "hour": now.hour,
            "minute": now.minute,
            "second": now.second,
        }
    utc = (
        f'<tt:UTCDateTime><tt:Time><tt:Hour>{fields["hour"]}</tt:Hour><tt:Minute>{fields["minute"]}</tt:Minute>'
        f'<tt:Second>{fields["second"]}</tt:Second></tt:Time><tt:Date><tt:Year>{fields["year"]}</tt:Year>'
        f'<tt:Month>{fields["month"]}</tt:Month><tt:Day>{fields["day"]}</tt:Day></tt:Date></tt:UTCDateTime>'
    )
    return envelope(
        f"<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>"
        f"<tt:DaylightSavings>false</tt:DaylightSavings>{utc}</tds:SystemDateAndTime>"
        f"</tds:GetSystemDateAndTimeResponse>"
    )


def check_security(dev, security, problems):
    """Checks a wsse:Security element; returns the user it names."""
    token = security.find(f"{{{WSSE}}}UsernameToken")
    if token is None:
        problems.append("no UsernameToken")
        return None
    user_el = token.find(f"{{{WSSE}}}Username")
    password_el = token.find(f"{{{WSSE}}}Password")
    nonce_el = token.find(f"{{{WSSE}}}Nonce")
    created_el = token.find(f"{{{WSU}}}Created")
    if user_el is None or password_el is None or nonce_el is None or created_el is None:
        problems.append("UsernameToken incomplete")
        return user_el.text if user_el is not None else None
    user = user_el.text or ""
    if password_el.get("Type") != DIGEST_TYPE:
        problems.append("Password Type")
    if nonce_el.get("EncodingType") != BASE64_TYPE:
        problems.append("Nonce EncodingType")
    try:
        nonce = base64.b64decode(nonce_el.text or "", validate=True)
    except ValueError:
        problems.append("Nonce not Base64")
        return user
    created = created_el.text or ""
    try:
        when = datetime.datetime.strptime(created, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
        if abs((when - dev.now()).total_seconds()) > 300:
            problems.append("Created outside 5 minutes")
    except ValueError:
        problems.append("Created format")
    if nonce_el.text in dev.nonces:
        problems.append("nonce reused")
    dev.nonces.add(nonce_el.text)
    if user not in dev.accounts:
        problems.append("unknown user")
        return user
    expected = base64.b64encode(hashlib.sha1(nonce + created.encode() + dev.accounts[user].encode()).digest()).decode()
    if not hmac.compare_digest(expected, password_el.text or ""):
        problems.append("digest")
    return user


async def soap(request, service):
    dev = request.app["device"]
    raw = await request.read()
    entry = {
        "service": service,
        "operation": None,
        "header": False,
        "user": None,
        "token": None,
        "ok": False,
        "problems": [],
    }
    dev.log.append(entry)
    problems = entry["problems"]
    if request.headers.get("Content-Type") != CONTENT_TYPE:
        problems.append("Content-Type")
    if "SOAPAction" in request.headers:
        problems.append("SOAPAction header")
    try:
        root = ET.fromstring(raw)
    except ET.ParseError:
        problems.append("malformed envelope")
        return fault(400, "ter:NotAuthorized", "malformed envelope")
    body = root.find(f"{{{SOAP}}}Body")
    if root.tag != f"{{{SOAP}}}Envelope" or body is None or len(body) != 1:
        problems.append("not a SOAP 1.2 envelope")
        return fault(400, "ter:NotAuthorized", "not a SOAP 1.2 envelope")
    op_el = body[0]
    ns, _, op = op_el.tag[1:].partition("}")
    entry["operation"] = op
    if OPERATIONS[service].get(op) != ns:
        problems.append("operation or namespace")
    if op == "GetStreamUri":
        token_el = op_el.find(f"{{{TRT}}}ProfileToken")
        entry["token"] = token_el.text if token_el is not None else None
        setup = op_el.find(f"{{{TRT}}}StreamSetup")
        stream = setup.find(f"{{{TT}}}Stream") if setup is not None else None
        protocol = setup.find(f"{{{TT}}}Transport/{{{TT}}}Protocol") if setup is not None else None
        if stream is None or stream.text != "RTP-Unicast" or protocol is None or protocol.text != "RTSP":
            problems.append("StreamSetup")
    header = root.find(f"{{{SOAP}}}Header")
    security = header.find(f"{{{WSSE}}}Security") if header is not None else None
    if header is not None:
        entry["header"] = True
        if security is None:
            problems.append("header without wsse:Security")
        else:
            entry["user"] = check_security(dev, security, problems)
    elif dev.accounts and op not in UNAUTHENTICATED:
        problems.append("no security header")
    if problems:
        return fault(400, "ter:NotAuthorized", "; ".join(problems))
    entry["ok"] = True

    mode = dev.modes.get(f"{op}:{entry['token']}") or dev.modes.get(op)
    if op == "GetProfiles":
        text = profiles_answer(dev)
    elif op == "GetStreamUri":
        text = stream_uri_answer(dev, entry["token"])
        if text is None and mode is None:
            return fault(400, "ter:InvalidArgVal", "no such profile")
    elif op == "GetDeviceInformation":
        text = device_answer(dev)
    else:
        text = clock_answer(dev)
    return await answer_in_mode(request, dev, mode, text or "")


async def answer_in_mode(request, dev, mode, text):
    kind = (mode or {}).get("mode")
    if kind is None:
        return web.Response(body=text.encode(), content_type="application/soap+xml", charset="utf-8")
    if kind == "status":
        return web.Response(
            status=mode["status"],
            body=mode.get("body", "").encode(),
            headers={"Content-Type": mode.get("content_type", CONTENT_TYPE)},
        )
    if kind == "fault":
        return fault(mode.get("status", 500), mode["subcode"], "refused")
    if kind == "html":
        page = "<!DOCTYPE html><html><head><title>Router</title></head><body><h1>Welcome</h1></body></html>"
        return web.Response(body=page.encode(), content_type="text/html", charset="utf-8")
    if kind == "silence":
        await dev.hold.wait()
    if kind == "stall":
        response = web.StreamResponse(headers={"Content-Type": CONTENT_TYPE, "Content-Length": "4096"})
        await response.prepare(request)
        await response.write(text.encode()[:16])
        await dev.hold.wait()
    if kind == "charset":
        charset = mode["charset"]
        return web.Response(
            body=text.encode(charset), headers={"Content-Type": f"application/soap+xml; charset={charset}"}
        )
    if kind == "oversize":
        pad = "<!--" + "x" * max(0, mode["bytes"] - len(text) - 7) + "-->"
        return web.Response(body=(text + pad).encode(), content_type="application/soap+xml", charset="utf-8")
    raise web.HTTPInternalServerError(text=f"unknown mode {kind}")


async def control(request):
    dev = request.app["device"]
    change = await request.json()
    if "accounts" in change:
        dev.accounts = {a["user"]: a["password"] for a in change["accounts"]}
    for key in ("profiles", "device", "clock", "modes"):
        if key in change:
            setattr(dev, key, change[key])
    if change.get("clear_log"):
        dev.log = []
    return web.json_response({"ok": True})


async def control_log(request):
    return web.json_response(request.app["device"].log)


async def control_connections(request):
    return web.json_response(request.app["device"].connections)


class LoggedConnection(asyncio.Protocol):
    """The web server's protocol for one connection, with its acceptance written to the log."""

    def __init__(self, inner, connections):
        self.inner = inner
        self.connections = connections

    def connection_made(self, transport):
        name = transport.get_extra_info("sockname")
        self.connections.append({"address": name[0], "port": name[1]})
        self.inner.connection_made(transport)

    def data_received(self, data):
        self.inner.data_received(data)

    def eof_received(self):
        return self.inner.eof_received()

    def connection_lost(self, exc):
        self.inner.connection_lost(exc)

    def pause_writing(self):
        self.inner.pause_writing()

    def resume_writing(self):
        self.inner.resume_writing()


def split_listen(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def watch_stdin(loop, stop):
    while sys.stdin.buffer.read(4096):
        pass
    loop.call_soon_threadsafe(stop.set)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", action="append", default=[])
    args = parser.parse_args()
    app = web.Application(client_max_size=16 * 1024 * 1024)
    app["device"] = Device()
    app.router.add_post("/onvif/device_service", lambda r: soap(r, "device"))
    app.router.add_post("/onvif/media_service", lambda r: soap(r, "media"))
    app.router.add_post("/control", control)
    app.router.add_get("/control/log", control_log)
    app.router.add_get("/control/connections", control_connections)
    runner = web.AppRunner(app, handle_signals=False)
    await runner.setup()
    loop = asyncio.get_running_loop()
    connections = app["device"].connections

    def factory():
        return LoggedConnection(runner.server(), connections)

    servers = [await loop.create_server(factory, "127.0.0.1", 0)]
    port = servers[0].sockets[0].getsockname()[1]
    for listen in args.listen:
        host, listen_port = split_listen(listen)
        servers.append(await loop.create_server(factory, host, listen_port, reuse_address=True))

    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    threading.Thread(target=watch_stdin, args=(loop, stop), daemon=True).start()
    print(json.dumps({"port": port}), flush=True)
    await stop.wait()
    for server in servers:
        server.close()
    await runner.server.shutdown(0.1)  # silent answers would otherwise hold the end
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
