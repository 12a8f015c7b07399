"""A small Arrow IPC stream decoder for the tests (the engine's result
stream): flatbuffer tables read by hand, the types a result can hold (Null,
Int32/Int64, Float64, Decimal128, Boolean, Utf8, Binary, Date32), one or more
record batches. Values come back as Python objects: int, float, decimal.Decimal,
bool, str, bytes, datetime.date, None.
"""

import datetime
import decimal
import struct


class Table:
    """A flatbuffer table at `pos` in `buf`."""

    def __init__(self, buf, pos):
        self.buf, self.pos = buf, pos
        vt = pos - struct.unpack_from("<i", buf, pos)[0]
        self.vt = vt
        self.vt_len = struct.unpack_from("<H", buf, vt)[0]

    def _field(self, i):
        off = 4 + 2 * i
        if off >= self.vt_len:
            return 0
        return struct.unpack_from("<H", self.buf, self.vt + off)[0]

    def scalar(self, i, fmt, default=0):
        f = self._field(i)
        return default if f == 0 else struct.unpack_from("<" + fmt, self.buf, self.pos + f)[0]

    def _indirect(self, i):
        f = self._field(i)
        if f == 0:
            return None
        p = self.pos + f
        return p + struct.unpack_from("<I", self.buf, p)[0]

    def table(self, i):
        p = self._indirect(i)
        return None if p is None else Table(self.buf, p)

    def string(self, i):
        p = self._indirect(i)
        if p is None:
            return None
        n = struct.unpack_from("<I", self.buf, p)[0]
        return bytes(self.buf[p + 4:p + 4 + n]).decode("utf-8")

    def vector(self, i):
        """(start, length) of a vector, or (None, 0)."""
        p = self._indirect(i)
        if p is None:
            return None, 0
        return p + 4, struct.unpack_from("<I", self.buf, p)[0]

    def tables(self, i):
        start, n = self.vector(i)
        out = []
        for k in range(n):
            p = start + 4 * k
            out.append(Table(self.buf, p + struct.unpack_from("<I", self.buf, p)[0]))
        return out


# Type union tags of Schema.fbs
NULL, INT, FLOAT, BINARY, UTF8, BOOL, DECIMAL, DATE = 1, 2, 3, 4, 5, 6, 7, 8


def _field(t):
    type_tag = t.scalar(2, "B")
    type_table = t.table(3)
    metadata = {kv.string(0): kv.string(1) for kv in t.tables(6)}
    info = {"name": t.string(0), "nullable": bool(t.scalar(1, "B")), "tag": type_tag, "metadata": metadata}
    if type_tag == INT:
        info["bits"], info["signed"] = type_table.scalar(0, "i"), bool(type_table.scalar(1, "B"))
        info["type"] = f"Int{info['bits']}"
    elif type_tag == FLOAT:
        info["type"] = "Float64"
    elif type_tag == DECIMAL:
        info["precision"], info["scale"] = type_table.scalar(0, "i"), type_table.scalar(1, "i")
        info["type"] = f"Decimal128({info['precision']}, {info['scale']})"
    else:
        info["type"] = {NULL: "Null", BINARY: "Binary", UTF8: "Utf8", BOOL: "Boolean", DATE: "Date32"}.get(
            type_tag, f"tag{type_tag}")
    return info


def _messages(data):
    pos = 0
    while pos + 8 <= len(data):
        cont, length = struct.unpack_from("<Ii", data, pos)
        assert cont == 0xFFFFFFFF, "continuation marker"
        pos += 8
        if length == 0:
            return
        meta = data[pos:pos + length]
        pos += length
        message = Table(meta, struct.unpack_from("<I", meta, 0)[0])
        assert message.scalar(0, "h") == 4, "metadata version V5"
        body_length = message.scalar(3, "q")
        body = data[pos:pos + body_length]
        pos += body_length
        yield message, body
    raise AssertionError("stream without end-of-stream marker")


def _bit(buf, i):
    return (buf[i >> 3] >> (i & 7)) & 1


def _column(field, length, null_count, buffers, body):
    def buf(k):
        off, n = buffers[k]
        return body[off:off + n]

    validity = buf(0) if field["tag"] != NULL else b""
    valid = (lambda i: True) if null_count == 0 or not validity else (lambda i: bool(_bit(validity, i)))
    tag = field["tag"]
    out = []
    if tag == NULL:
        return [None] * length
    values = buf(1)
    for i in range(length):
        if not valid(i):
            out.append(None)
        elif tag == INT:
            fmt = {8: "b", 16: "h", 32: "i", 64: "q"}[field["bits"]]
            if not field["signed"]:
                fmt = fmt.upper()
            out.append(struct.unpack_from("<" + fmt, values, i * field["bits"] // 8)[0])
        elif tag == FLOAT:
            out.append(struct.unpack_from("<d", values, 8 * i)[0])
        elif tag == BOOL:
            out.append(bool(_bit(values, i)))
        elif tag == DATE:
            out.append(datetime.date(1970, 1, 1) + datetime.timedelta(days=struct.unpack_from("<i", values, 4 * i)[0]))
        elif tag == DECIMAL:
            unscaled = int.from_bytes(values[16 * i:16 * i + 16], "little", signed=True)
            out.append(decimal.Decimal(unscaled).scaleb(-field["scale"]))
        elif tag in (UTF8, BINARY):
            data = buf(2)
            a, b = struct.unpack_from("<ii", values, 4 * i)
            raw = bytes(data[a:b])
            out.append(raw.decode("utf-8") if tag == UTF8 else raw)
        else:
            raise AssertionError(f"unexpected type {field['type']}")
    return out


def decode(data):
    """(fields, rows) of a whole stream: fields are dicts with name, type,
    nullable, metadata; rows are tuples."""
    data = memoryview(data)
    fields, rows = None, []
    for message, body in _messages(data):
        kind = message.scalar(1, "B")
        header = message.table(2)
        if kind == 1:  # Schema
            fields = [_field(t) for t in header.tables(1)]
        elif kind == 3:  # RecordBatch
            length = header.scalar(0, "q")
            nstart, ncount = header.vector(1)
            nodes = [struct.unpack_from("<qq", header.buf, nstart + 16 * k) for k in range(ncount)]
            bstart, bcount = header.vector(2)
            buffers = [struct.unpack_from("<qq", header.buf, bstart + 16 * k) for k in range(bcount)]
            assert header.table(3) is None, "no body compression"
            columns, at = [], 0
            for f, (n, nulls) in zip(fields, nodes):
                count = 1 if f["tag"] == NULL else (3 if f["tag"] in (UTF8, BINARY) else 2)
                if f["tag"] == NULL:
                    columns.append([None] * n)
                    continue
                columns.append(_column(f, n, nulls, buffers[at:at + count], body))
                at += count
            rows += list(zip(*columns)) if columns else [()] * length
        else:
            raise AssertionError(f"unexpected message kind {kind}")
    return fields, rows
