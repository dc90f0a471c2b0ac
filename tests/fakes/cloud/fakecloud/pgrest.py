"""In-memory tables answering like PostgREST in front of PostgreSQL.

Everything here is synchronous on purpose: a filter test and the change it guards run
without a suspension point, so conditional updates are exclusive as in the database.
"""
from __future__ import annotations

import datetime as dt
import json
import re
import uuid
from urllib.parse import unquote

UTC = dt.timezone.utc

# Column type -> (name PostgreSQL reports in errors, name the realtime service reports).
TYPES = {
    "text": ("text", "text"),
    "uuid": ("uuid", "uuid"),
    "int": ("bigint", "int8"),
    "float": ("double precision", "float8"),
    "bool": ("boolean", "bool"),
    "timestamptz": ("timestamp with time zone", "timestamptz"),
    "jsonb": ("json", "jsonb"),
}

UNSUPPORTED_HINT = "The fake cloud does not model this request; extend tests/fakes/cloud if the hub needs it."


class PgError(Exception):
    def __init__(self, status, code, message, details=None, hint=None):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.details = details
        self.hint = hint

    @property
    def unsupported(self):
        return self.code == "FAKE_UNSUPPORTED"

    def body(self):
        return {"code": self.code, "details": self.details, "hint": self.hint, "message": self.message}


def unsupported(what: str) -> PgError:
    return PgError(400, "FAKE_UNSUPPORTED", "Not supported by the fake cloud: " + what, None, UNSUPPORTED_HINT)


def parse_error(message: str, details=None) -> PgError:
    return PgError(400, "PGRST100", message, details)


# --- values ---

_UUID = re.compile(r"^\{?([0-9a-f]{8})-?([0-9a-f]{4})-?([0-9a-f]{4})-?([0-9a-f]{4})-?([0-9a-f]{12})\}?$", re.I)
_INT = re.compile(r"^\s*[+-]?\d+\s*$")
_TS = re.compile(
    r"^(\d{4})-(\d{2})-(\d{2})(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?" r"\s*([Zz]|[+-]\d{2}(?::?\d{2})?)?)?$"
)
_BOOL_TRUE = {"t", "tr", "tru", "true", "y", "ye", "yes", "on", "1"}
_BOOL_FALSE = {"f", "fa", "fal", "fals", "false", "n", "no", "of", "off", "0"}
INT8_MIN, INT8_MAX = -(2**63), 2**63 - 1


def _bad_value(ctype, text):
    return PgError(400, "22P02", 'invalid input syntax for type %s: "%s"' % (TYPES[ctype][0], text))


def parse_timestamp(text: str):
    m = _TS.match(text.strip())
    if not m:
        return None
    y, mo, d, h, mi, s, frac, zone = m.groups()
    try:
        base = dt.datetime(int(y), int(mo), int(d), int(h or 0), int(mi or 0), int(s or 0), tzinfo=UTC)
    except ValueError:
        return None
    if frac:
        base += dt.timedelta(
            microseconds=round(int(frac) * 10 ** (6 - len(frac))) if len(frac) <= 6 else round(int(frac[:7]) / 10)
        )
    if zone and zone not in "Zz":
        sign = -1 if zone[0] == "-" else 1
        digits = zone[1:].replace(":", "")
        offset = dt.timedelta(hours=int(digits[:2]), minutes=int(digits[2:] or 0))
        base -= sign * offset
    return base


def format_timestamp(value: dt.datetime) -> str:
    value = value.astimezone(UTC)
    text = value.strftime("%Y-%m-%dT%H:%M:%S")
    if value.microsecond:
        text += (".%06d" % value.microsecond).rstrip("0")
    return text + "+00:00"


def from_text(ctype: str, text: str):
    """A value as PostgreSQL reads it from its text form."""
    if ctype == "text":
        return text
    if ctype == "uuid":
        m = _UUID.match(text)
        if not m:
            raise _bad_value(ctype, text)
        return "-".join(m.groups()).lower()
    if ctype == "int":
        if not _INT.match(text) or not INT8_MIN <= int(text) <= INT8_MAX:
            raise _bad_value(ctype, text)
        return int(text)
    if ctype == "float":
        word = text.strip().lower()
        specials = {
            "nan": float("nan"),
            "infinity": float("inf"),
            "-infinity": float("-inf"),
            "inf": float("inf"),
            "-inf": float("-inf"),
        }
        if word in specials:
            return specials[word]
        try:
            if not re.match(r"^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$", word):
                raise ValueError
            return float(word)
        except ValueError:
            raise _bad_value(ctype, text)
    if ctype == "bool":
        word = text.strip().lower()
        if word in _BOOL_TRUE:
            return True
        if word in _BOOL_FALSE:
            return False
        raise _bad_value(ctype, text)
    if ctype == "timestamptz":
        value = parse_timestamp(text)
        if value is None:
            raise _bad_value(ctype, text)
        return value
    if ctype == "jsonb":
        try:
            return json.loads(text)
        except ValueError:
            raise PgError(400, "22P02", "invalid input syntax for type json", 'Token "%s" is invalid.' % text)
    raise AssertionError(ctype)


def from_json(col, value):
    """A body value as PostgreSQL reads it into a column (JSON null is SQL NULL)."""
    if value is None:
        return None
    if col.type == "jsonb":
        return value
    if isinstance(value, str):
        text = value
    elif isinstance(value, bool):
        text = "true" if value else "false"
    elif isinstance(value, (int, float)):
        text = json.dumps(value)
    else:
        text = json.dumps(value, separators=(", ", ": "), ensure_ascii=False)
    return from_text(col.type, text)


def to_json(col, value):
    if value is None:
        return None
    if col.type == "timestamptz":
        return format_timestamp(value)
    return value


def json_equal(a, b) -> bool:
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(json_equal(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(json_equal(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def values_equal(col, a, b) -> bool:
    if col.type == "jsonb":
        return json_equal(a, b)
    return a == b


def _value_text(col, value):
    if value is None:
        return "null"
    if col.type == "jsonb":
        return json.dumps(value, separators=(", ", ": "), ensure_ascii=False)
    if col.type == "timestamptz":
        return format_timestamp(value)
    if col.type == "bool":
        return "t" if value else "f"
    return str(value)


# --- schema ---


class Column:
    def __init__(self, obj):
        allowed_keys = {"name", "type", "nullable", "default", "allowed"}
        if not isinstance(obj, dict) or set(obj) - allowed_keys:
            raise ValueError("a column is an object with name, type, nullable, default, allowed")
        self.name = obj.get("name")
        if not isinstance(self.name, str) or not re.match(r"^[a-z_][a-z0-9_]*$", self.name):
            raise ValueError("column name must be lower-case letters, digits and _")
        self.type = obj.get("type")
        if self.type not in TYPES:
            raise ValueError("column %s: type must be one of %s" % (self.name, ", ".join(TYPES)))
        self.nullable = obj.get("nullable", True)
        if not isinstance(self.nullable, bool):
            raise ValueError("column %s: nullable must be true or false" % self.name)
        default = obj.get("default")
        if default is None:
            self.default = None
        elif default in ("uuid", "now"):
            # A text key may default to a uuid as well (`text DEFAULT gen_random_uuid()`).
            if (default, self.type) not in (("uuid", "uuid"), ("uuid", "text"), ("now", "timestamptz")):
                raise ValueError("column %s: default %s does not fit type %s" % (self.name, default, self.type))
            self.default = (default,)
        elif isinstance(default, dict) and set(default) == {"value"}:
            try:
                self.default = ("value", from_json(self, default["value"]))
            except PgError as exc:
                raise ValueError("column %s: default: %s" % (self.name, exc.message))
        else:
            raise ValueError('column %s: default must be "uuid", "now" or {"value": ...}' % self.name)
        allowed = obj.get("allowed")
        if allowed is None:
            self.allowed = None
        elif isinstance(allowed, list) and allowed:
            try:
                self.allowed = [from_json(self, v) for v in allowed]
            except PgError as exc:
                raise ValueError("column %s: allowed: %s" % (self.name, exc.message))
        else:
            raise ValueError("column %s: allowed must be a non-empty list" % self.name)

    @property
    def pg_type(self):
        return TYPES[self.type][1]

    def default_value(self, now):
        if self.default is None:
            return None
        if self.default[0] == "uuid":
            return str(uuid.uuid4())
        if self.default[0] == "now":
            return now
        return self.default[1]


class Table:
    def __init__(self, schema):
        if not isinstance(schema, dict) or set(schema) - {"table", "columns", "primary_key", "unique", "foreign_keys"}:
            raise ValueError("a table schema is an object with table, columns, primary_key, unique, foreign_keys")
        self.name = schema.get("table")
        if not isinstance(self.name, str) or not re.match(r"^[a-z_][a-z0-9_]*$", self.name):
            raise ValueError("table name must be lower-case letters, digits and _")
        cols = schema.get("columns")
        if not isinstance(cols, list) or not cols:
            raise ValueError("table %s: columns must be a non-empty list" % self.name)
        self.columns = [Column(c) for c in cols]
        self.colmap = {c.name: c for c in self.columns}
        if len(self.colmap) != len(self.columns):
            raise ValueError("table %s: duplicate column names" % self.name)
        pk = schema.get("primary_key", [])
        uniques = schema.get("unique", [])
        self.keys = []  # (constraint name, columns)
        for cols_ in ([pk] if pk else []) + list(uniques):
            if (
                not isinstance(cols_, list)
                or not cols_
                or any(c not in self.colmap for c in cols_)
                or len(set(cols_)) != len(cols_)
            ):
                raise ValueError("table %s: keys must be non-empty lists of its columns" % self.name)
        if pk:
            self.keys.append((self.name + "_pkey", list(pk)))
            for c in pk:
                self.colmap[c].nullable = False
        for cols_ in uniques:
            self.keys.append(("%s_%s_key" % (self.name, "_".join(cols_)), list(cols_)))
        self.primary_key = list(pk)
        # (columns, referenced table, referenced columns): what an embedded select may follow.
        self.foreign_keys = []
        for fk in schema.get("foreign_keys", []):
            if (
                not isinstance(fk, dict)
                or set(fk) != {"columns", "references", "referenced_columns"}
                or not isinstance(fk["columns"], list)
                or not fk["columns"]
                or any(c not in self.colmap for c in fk["columns"])
                or not isinstance(fk["references"], str)
                or not re.match(r"^[a-z_][a-z0-9_]*$", fk["references"])
                or not isinstance(fk["referenced_columns"], list)
                or len(fk["referenced_columns"]) != len(fk["columns"])
                or not all(isinstance(c, str) for c in fk["referenced_columns"])
            ):
                raise ValueError(
                    "table %s: a foreign key is an object with columns (of this table), references "
                    "(a table) and as many referenced_columns" % self.name
                )
            self.foreign_keys.append((list(fk["columns"]), fk["references"], list(fk["referenced_columns"])))
        self.rows = []

    def column(self, name):
        col = self.colmap.get(name)
        if col is None:
            raise PgError(400, "42703", "column %s.%s does not exist" % (self.name, name))
        return col

    def out(self, row, names=None):
        return {n: to_json(self.colmap[n], row[n]) for n in (names or [c.name for c in self.columns])}

    def failing_row(self, row):
        return "Failing row contains (%s)." % ", ".join(_value_text(c, row[c.name]) for c in self.columns)

    def check_row(self, row):
        for col in self.columns:
            value = row[col.name]
            if value is None:
                if not col.nullable:
                    raise PgError(
                        400,
                        "23502",
                        'null value in column "%s" of relation "%s" violates not-null '
                        "constraint" % (col.name, self.name),
                        self.failing_row(row),
                    )
            elif col.allowed is not None and not any(values_equal(col, value, a) for a in col.allowed):
                raise PgError(
                    400,
                    "23514",
                    'new row for relation "%s" violates check constraint "%s_%s_check"'
                    % (self.name, self.name, col.name),
                    self.failing_row(row),
                )

    def check_keys(self, rows):
        for cname, cols in self.keys:
            seen = set()
            for row in rows:
                values = tuple(row[c] for c in cols)
                if any(v is None for v in values):
                    continue
                marker = tuple(
                    json.dumps(v, sort_keys=True) if self.colmap[c].type == "jsonb" else v for c, v in zip(cols, values)
                )
                if marker in seen:
                    raise PgError(
                        409,
                        "23505",
                        'duplicate key value violates unique constraint "%s"' % cname,
                        "Key (%s)=(%s) already exists."
                        % (", ".join(cols), ", ".join(_value_text(self.colmap[c], v) for c, v in zip(cols, values))),
                    )
                seen.add(marker)

    def key_matching(self, cols):
        for cname, key_cols in self.keys:
            if set(key_cols) == set(cols):
                return key_cols
        return None


# --- query parameters ---


def parse_params(raw_query: str, refuse_plus=True):
    """Decoded (name, value) pairs in order; a raw "+" is refused where the meaning differs."""
    if refuse_plus and "+" in raw_query:
        raise unsupported('a raw "+" in the query (services differ on whether it means a blank; send %2B)')
    pairs = []
    for part in raw_query.split("&"):
        if not part:
            continue
        name, _, value = part.partition("=")
        try:
            pairs.append((unquote(name, errors="strict"), unquote(value, errors="strict")))
        except UnicodeDecodeError:
            raise parse_error("query is not valid UTF-8 after percent-decoding")
    return pairs


def parse_in_list(text: str):
    """The items of "(a,"b,c",d)": double quotes with backslash escapes, as PostgREST reads them."""
    if not (text.startswith("(") and text.endswith(")")):
        return None
    inner, items, i = text[1:-1], [], 0
    if inner == "":
        return []
    while True:
        if i < len(inner) and inner[i] == '"':
            i += 1
            buf = []
            while i < len(inner) and inner[i] != '"':
                if inner[i] == "\\" and i + 1 < len(inner):
                    i += 1
                buf.append(inner[i])
                i += 1
            if i >= len(inner):
                return None
            i += 1
            items.append("".join(buf))
            if i < len(inner) and inner[i] != ",":
                return None
        else:
            j = i
            while j < len(inner) and inner[j] != ",":
                if inner[j] in '()"':
                    return None
                j += 1
            items.append(inner[i:j])
            i = j
        if i >= len(inner):
            return items
        i += 1  # the comma


class Filter:
    SUPPORTED = {"eq", "neq", "in", "is", "gte", "lt"}
    KNOWN = {
        "gt",
        "lte",
        "like",
        "ilike",
        "match",
        "imatch",
        "fts",
        "plfts",
        "phfts",
        "wfts",
        "cs",
        "cd",
        "ov",
        "sl",
        "sr",
        "nxl",
        "nxr",
        "adj",
        "isdistinct",
        "not",
        "all",
        "any",
    }

    def __init__(self, table, name, text, ops=None):
        ops = ops or self.SUPPORTED
        op, dot, rest = text.partition(".")
        if not dot or op not in self.SUPPORTED | self.KNOWN:
            raise parse_error('"failed to parse filter (%s)" (line 1, column 1)' % text)
        if op not in ops:
            raise unsupported("the filter operator %s. (on %s)" % (op, name))
        self.col = table.column(name)
        self.op = op
        if op == "is":
            if rest not in ("null", "true", "false"):
                raise parse_error('"failed to parse filter (%s)" (line 1, column 4)' % text)
            if rest != "null" and self.col.type != "bool":
                raise PgError(
                    400,
                    "42804",
                    "argument of IS %s must be type boolean, not type %s" % (rest.upper(), TYPES[self.col.type][0]),
                )
            self.values = rest
        elif op == "in":
            items = parse_in_list(rest)
            if items is None:
                raise parse_error('"failed to parse filter (%s)" (line 1, column 4)' % text)
            self.values = [from_text(self.col.type, item) for item in items]
        else:
            if op in ("gte", "lt") and self.col.type in ("jsonb", "bool", "uuid"):
                raise unsupported("the filter operator %s. on a %s column" % (op, self.col.type))
            self.values = from_text(self.col.type, rest)

    def test(self, row) -> bool:
        value = row[self.col.name]
        if self.op == "is":
            return value is None if self.values == "null" else value is (self.values == "true")
        if value is None:
            return False
        if self.op == "eq":
            return values_equal(self.col, value, self.values)
        if self.op == "neq":
            return not values_equal(self.col, value, self.values)
        # Typed comparison: timestamps as instants, numbers numerically, text by code points.
        if self.op == "gte":
            return value >= self.values
        if self.op == "lt":
            return value < self.values
        return any(values_equal(self.col, value, v) for v in self.values)


def _sort_key(col, value):
    if col.type == "jsonb":
        raise unsupported("ordering by a jsonb column")
    return value


def split_select(text):
    """The items of a select list, split on the commas outside parentheses."""
    items, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth < 0:
                raise parse_error('"failed to parse select parameter (%s)" (line 1, column %d)' % (text, i + 1))
        elif ch == "," and depth == 0:
            items.append(text[start:i])
            start = i + 1
    if depth != 0:
        raise parse_error('"failed to parse select parameter (%s)" (line 1, column %d)' % (text, len(text)))
    items.append(text[start:])
    return items


class Embed:
    """A to-one embedded resource, `alias:table(col,...)`, followed through a foreign key of the
    queried table: an object of the referenced row, or null when the key is null or finds none."""

    def __init__(self, key, target, columns, fk_columns, referenced_columns):
        self.key = key
        self.target = target
        self.columns = columns
        self.fk_columns = fk_columns
        self.referenced_columns = referenced_columns

    def value(self, row):
        wanted = [row[c] for c in self.fk_columns]
        if any(v is None for v in wanted):
            return None
        for candidate in self.target.rows:
            if all(candidate[rc] is not None and candidate[rc] == v for rc, v in zip(self.referenced_columns, wanted)):
                return self.target.out(candidate, self.columns)
        return None


_EMBED = re.compile(r"^(?:([A-Za-z_][A-Za-z0-9_]*):)?([A-Za-z_][A-Za-z0-9_]*)\((.*)\)$", re.S)


class Query:
    def __init__(self, table, params, method, db=None):
        self.table = table
        self.db = db
        self.select = None
        self.order = []
        self.limit = None
        self.offset = None
        self.on_conflict = None
        self.filters = []
        for name, value in params:
            if name == "select":
                self.select = self._select(value)
            elif name == "order":
                self.order = self._order(value)
            elif name in ("limit", "offset"):
                if not re.match(r"^\d+$", value):
                    raise parse_error('"failed to parse %s parameter (%s)"' % (name, value))
                setattr(self, name, int(value))
            elif name == "on_conflict":
                self.on_conflict = [c.strip() for c in value.split(",")]
                for c in self.on_conflict:
                    table.column(c)
            elif name in ("columns", "and", "or", "not", "apikey") or "." in name or "(" in name:
                raise unsupported("the query parameter %s" % name)
            else:
                self.filters.append(Filter(table, name, value))
        if method != "GET" and (self.order or self.limit is not None or self.offset is not None):
            raise unsupported("order, limit or offset on %s" % method)
        if method == "POST" and self.filters:
            raise unsupported("filters on POST")
        if method != "POST" and self.on_conflict is not None:
            raise unsupported("on_conflict on %s" % method)

    def _select(self, text):
        names = []
        for item in split_select(text):
            item = item.strip()
            if item == "*":
                names += [c.name for c in self.table.columns]
                continue
            embed = _EMBED.match(item)
            if embed:
                names.append(self._embed(*embed.groups()))
                continue
            if not re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", item):
                raise unsupported("the select item %r (aliases, casts and JSON paths)" % item)
            self.table.column(item)
            names.append(item)
        return list(dict.fromkeys(names))

    def _embed(self, alias, name, inner):
        target = self.db.tables.get(name) if self.db is not None else None
        fks = [fk for fk in self.table.foreign_keys if fk[1] == name]
        if target is not None and not fks and any(fk[1] == self.table.name for fk in target.foreign_keys):
            raise unsupported("embedding the to-many relationship %s" % name)
        if target is None or not fks:
            raise PgError(
                400,
                "PGRST200",
                "Could not find a relationship between '%s' and '%s' in the schema cache" % (self.table.name, name),
                "Searched for a foreign key relationship between '%s' and '%s' in the schema 'public', "
                "but no matches were found." % (self.table.name, name),
            )
        if len(fks) > 1:
            raise unsupported("an embedding of %s over several foreign keys" % name)
        fk_columns, _, referenced = fks[0]
        for c in referenced:
            target.column(c)
        columns = []
        for sub in split_select(inner):
            sub = sub.strip()
            if sub == "*":
                columns += [c.name for c in target.columns]
            elif re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", sub):
                target.column(sub)
                columns.append(sub)
            else:
                raise unsupported("the embedded select item %r" % sub)
        return Embed(alias or name, target, list(dict.fromkeys(columns)), fk_columns, referenced)

    def _order(self, text):
        terms = []
        for item in text.split(","):
            parts = item.strip().split(".")
            if not re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", parts[0]):
                raise unsupported("the order item %r" % item)
            col = self.table.column(parts[0])
            mods = parts[1:]
            direction = "asc"
            if mods and mods[0] in ("asc", "desc"):
                direction = mods.pop(0)
            nulls = None
            if mods and mods[0] in ("nullsfirst", "nullslast"):
                nulls = mods.pop(0)
            if mods:
                raise parse_error('"failed to parse order (%s)" (line 1, column 1)' % text)
            desc = direction == "desc"
            nulls_first = desc if nulls is None else nulls == "nullsfirst"
            terms.append((col, desc, nulls_first))
        return terms

    def matching(self, rows):
        return [r for r in rows if all(f.test(r) for f in self.filters)]

    def sorted(self, rows):
        for col, desc, nulls_first in reversed(self.order):
            present = [r for r in rows if r[col.name] is not None]
            nulls = [r for r in rows if r[col.name] is None]
            present.sort(key=lambda r: _sort_key(col, r[col.name]), reverse=desc)
            rows = nulls + present if nulls_first else present + nulls
        return rows

    def window(self, rows):
        start = self.offset or 0
        end = None if self.limit is None else start + self.limit
        return rows[start:end]

    def out(self, rows):
        if self.select is None or all(isinstance(n, str) for n in self.select):
            return [self.table.out(r, self.select) for r in rows]
        result = []
        for r in rows:
            obj = {}
            for item in self.select:
                if isinstance(item, Embed):
                    obj[item.key] = item.value(r)
                else:
                    obj[item] = to_json(self.table.colmap[item], r[item])
            result.append(obj)
        return result


# --- the database ---


class Change:
    def __init__(self, table, kind, record, old_record, at):
        self.table = table
        self.kind = kind  # INSERT, UPDATE, DELETE
        self.record = record
        self.old_record = old_record
        self.at = at


class Database:
    def __init__(self, clock, on_changes):
        self.tables = {}
        self.clock = clock
        self.on_changes = on_changes

    def table(self, name):
        table = self.tables.get(name)
        if table is None:
            raise PgError(
                404, "PGRST205", "Could not find the table 'public.%s' in the schema cache" % name, None, None
            )
        return table

    def _emit(self, table, changes):
        if changes:
            self.on_changes([Change(table, kind, new, old, self.clock()) for kind, new, old in changes])

    def _coerce_object(self, table, obj):
        for key in obj:
            if key not in table.colmap:
                raise PgError(
                    400, "PGRST204", "Could not find the '%s' column of '%s' in the schema cache" % (key, table.name)
                )
        return {k: from_json(table.colmap[k], v) for k, v in obj.items()}

    def insert(self, table, objects, merge=False, conflict=None, same_keys=True, ignore=False):
        """INSERT (or INSERT ... ON CONFLICT DO UPDATE of the given columns, or ON CONFLICT DO
        NOTHING with `ignore`); returns the inserted or updated rows."""
        if same_keys and objects and any(set(o) != set(objects[0]) for o in objects):
            raise PgError(400, "PGRST102", "All object keys must match")
        for obj in objects:
            for key in obj:
                if key not in table.colmap:
                    raise PgError(
                        400,
                        "PGRST204",
                        "Could not find the '%s' column of '%s' in the schema cache" % (key, table.name),
                    )
        target = None
        if merge or ignore or conflict is not None:
            target = table.key_matching(conflict) if conflict is not None else (table.primary_key or None)
            if target is None:
                raise PgError(
                    400, "42P10", "there is no unique or exclusion constraint matching the ON CONFLICT " "specification"
                )
        now = self.clock()
        rows = list(table.rows)
        touched, changes, result = set(), [], []
        for obj in objects:
            given = self._coerce_object(table, obj)
            candidate = {c.name: given[c.name] if c.name in given else c.default_value(now) for c in table.columns}
            table.check_row(candidate)
            index = None
            if merge or ignore:
                key = [candidate[c] for c in target]
                if all(v is not None for v in key):
                    index = next(
                        (
                            i
                            for i, r in enumerate(rows)
                            if all(values_equal(table.colmap[c], r[c], v) for c, v in zip(target, key))
                        ),
                        None,
                    )
            if index is not None and ignore:
                continue
            if index is None:
                rows.append(candidate)
                touched.add(len(rows) - 1)
                changes.append(("INSERT", candidate, None))
                result.append(candidate)
                continue
            if index in touched:
                raise PgError(
                    500,
                    "21000",
                    "ON CONFLICT DO UPDATE command cannot affect row a second time",
                    None,
                    "Ensure that no rows proposed for insertion within the same command have "
                    "duplicate constrained values.",
                )
            old = rows[index]
            updated = dict(old)
            updated.update(given)
            table.check_row(updated)
            rows[index] = updated
            touched.add(index)
            changes.append(("UPDATE", updated, old))
            result.append(updated)
        table.check_keys(rows)
        table.rows = rows
        self._emit(table, changes)
        return result

    def update(self, table, query_or_test, obj):
        given = self._coerce_object(table, obj)
        test = query_or_test if callable(query_or_test) else (lambda r: all(f.test(r) for f in query_or_test.filters))
        rows, changes, result = list(table.rows), [], []
        for i, row in enumerate(rows):
            if not test(row):
                continue
            if not given:
                result.append(row)
                continue
            updated = dict(row)
            updated.update(given)
            table.check_row(updated)
            rows[i] = updated
            changes.append(("UPDATE", updated, row))
            result.append(updated)
        table.check_keys(rows)
        table.rows = rows
        self._emit(table, changes)
        return result

    def delete(self, table, query_or_test):
        test = query_or_test if callable(query_or_test) else (lambda r: all(f.test(r) for f in query_or_test.filters))
        kept, gone = [], []
        for row in table.rows:
            (gone if test(row) else kept).append(row)
        table.rows = kept
        self._emit(table, [("DELETE", None, r) for r in gone])
        return gone

    def where(self, table, where):
        """A row test from {column: JSON value} (control API); JSON null matches NULL."""
        if not isinstance(where, dict):
            raise ValueError("where must be an object")
        wanted = self._coerce_object(table, where)

        def test(row):
            def same(k, v):
                if v is None:
                    return row[k] is None
                return row[k] is not None and values_equal(table.colmap[k], row[k], v)

            return all(same(k, v) for k, v in wanted.items())

        return test


# --- the REST interface ---


def parse_prefer(values):
    """(return kind or None, resolution: None, "merge" or "ignore")."""
    ret, resolution = None, None
    for value in values:
        for token in value.split(","):
            token = token.strip()
            if not token:
                continue
            if token in ("return=representation", "return=minimal"):
                ret = token[len("return=") :]
            elif token == "resolution=merge-duplicates":
                resolution = "merge"
            elif token == "resolution=ignore-duplicates":
                resolution = "ignore"
            else:
                raise unsupported("Prefer: " + token)
    return ret, resolution


JSON_TYPE = ("Content-Type", "application/json; charset=utf-8")


def rest_request(db: Database, method, table_name, params, headers_all, body: bytes):
    """Answers one request under /rest/v1/; returns (status, headers, JSON body or None)."""
    if method not in ("GET", "POST", "PATCH", "DELETE"):
        raise unsupported("the method %s on tables" % method)
    if table_name.startswith("rpc/") or table_name == "rpc":
        raise unsupported("RPC calls")
    if "/" in table_name or table_name == "":
        raise unsupported("the path /rest/v1/%s" % table_name)
    for accept in headers_all("accept"):
        kinds = [a.split(";")[0].strip().lower() for a in accept.split(",")]
        if not any(k in ("application/json", "*/*", "application/*") for k in kinds):
            raise unsupported("Accept: " + accept)
    for name in ("range", "range-unit", "accept-profile", "content-profile"):
        if headers_all(name):
            raise unsupported("the header " + name)
    table = db.table(table_name)
    ret, resolution = parse_prefer(headers_all("prefer"))
    query = Query(table, params, method, db)
    if method == "GET":
        rows = query.window(query.sorted(query.matching(table.rows)))
        rng = "0-%d/*" % (len(rows) - 1) if rows else "*/*"
        return 200, [JSON_TYPE, ("Content-Range", rng)], query.out(rows)

    content_type = [v.split(";")[0].strip().lower() for v in headers_all("content-type")]
    if method != "DELETE" and any(t != "application/json" for t in content_type):
        raise unsupported("a request body of type " + ", ".join(content_type))
    payload = None
    if method != "DELETE" or body.strip():
        try:
            payload = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise PgError(400, "PGRST102", "Empty or invalid json")
    if method == "DELETE" and payload is not None:
        raise unsupported("a body on DELETE")

    if method == "POST":
        objects = payload if isinstance(payload, list) else [payload]
        if not all(isinstance(o, dict) for o in objects):
            raise PgError(
                400, "PGRST102", "All object keys must match" if isinstance(payload, list) else "Empty or invalid json"
            )
        rows = db.insert(
            table, objects, merge=resolution == "merge", ignore=resolution == "ignore", conflict=query.on_conflict
        )
        status = 201
    elif method == "PATCH":
        if not isinstance(payload, dict):
            raise unsupported("a PATCH body that is not one object")
        rows = db.update(table, query, payload)
        status = 200
    else:
        rows = db.delete(table, query)
        status = 200
    if ret == "representation":
        return status, [JSON_TYPE], query.out(rows)
    return (201 if method == "POST" else 204), [("Content-Range", "*/*")], None
