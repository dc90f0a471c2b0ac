"""Scripted routes (hub API, downloads) and faults that pre-empt all other handling."""
from __future__ import annotations

import re
from urllib.parse import unquote

from .http1 import Effect

_METHOD = re.compile(r"^([A-Z]+|\*)$")


def template_match(template: str, raw_path: str):
    """Captures of a path template, or None. Split on raw "/" before decoding, so an
    encoded "/" (%2F) stays inside its segment."""
    tparts, pparts = template.split("/"), raw_path.split("/")
    if len(tparts) != len(pparts):
        return None
    captures = {}
    for t, p in zip(tparts, pparts):
        if len(t) > 2 and t[0] == "{" and t[-1] == "}":
            if not p:
                return None
            captures[t[1:-1]] = unquote(p)
        elif t != p:
            return None
    return captures


def _method(obj):
    method = obj.get("method", "*")
    if not isinstance(method, str) or not _METHOD.match(method.upper()):
        raise ValueError('method must be an HTTP method or "*"')
    return method.upper()


def _path(obj):
    path = obj.get("path")
    if not isinstance(path, str) or not path.startswith("/") or "?" in path:
        raise ValueError("path must be a template starting with / and without a query")
    return path


class Route:
    def __init__(self, route_id, obj):
        if not isinstance(obj, dict):
            raise ValueError("a route is an object")
        unknown = set(obj) - {"method", "path", "headers", "responses", "name"}
        if unknown:
            raise ValueError("unknown route fields: " + ", ".join(sorted(unknown)))
        self.id = obj.get("name") or route_id
        if not isinstance(self.id, str):
            raise ValueError("name must be a string")
        self.method = _method(obj)
        self.path = _path(obj)
        headers = obj.get("headers", {})
        if not isinstance(headers, dict) or not all(isinstance(v, str) for v in headers.values()):
            raise ValueError("headers must be an object of required header values")
        self.required = {k.lower(): v for k, v in headers.items()}
        responses = obj.get("responses")
        if not isinstance(responses, list) or not responses:
            raise ValueError("responses must be a non-empty list")
        self.responses = [Effect.parse(r) for r in responses]
        self.hits = 0

    def matches(self, req):
        if self.method not in ("*", req.method):
            return None
        return template_match(self.path, req.path)

    def missing_header(self, req):
        for name, value in self.required.items():
            if req.header(name) != value:
                return name
        return None

    def next_effect(self):
        effect = self.responses[min(self.hits, len(self.responses) - 1)]
        self.hits += 1
        return effect

    def describe(self):
        return {"id": self.id, "method": self.method, "path": self.path, "hits": self.hits}


class Fault:
    def __init__(self, fault_id, obj):
        if not isinstance(obj, dict):
            raise ValueError("a fault is an object")
        own = {"method", "path", "query", "times", "name"}
        self.id = obj.get("name") or fault_id
        if not isinstance(self.id, str):
            raise ValueError("name must be a string")
        self.method = _method(obj)
        self.path = _path(obj)
        query = obj.get("query")
        if query is not None and (not isinstance(query, dict) or not all(isinstance(v, str) for v in query.values())):
            raise ValueError("query must be an object of decoded parameter values")
        self.query = query
        times = obj.get("times")
        if times is not None and (not isinstance(times, int) or times < 1):
            raise ValueError("times must be a positive integer (absent: always)")
        self.remaining = times
        self.effect = Effect.parse({k: v for k, v in obj.items() if k not in own})
        self.hits = 0

    def matches(self, req, params):
        if self.remaining == 0 or self.method not in ("*", req.method):
            return False
        if template_match(self.path, req.path) is None:
            return False
        if self.query:
            have = dict(params or [])
            if any(have.get(k) != v for k, v in self.query.items()):
                return False
        return True

    def take(self):
        self.hits += 1
        if self.remaining is not None:
            self.remaining -= 1
        return self.effect

    def describe(self):
        return {"id": self.id, "method": self.method, "path": self.path, "hits": self.hits, "remaining": self.remaining}
