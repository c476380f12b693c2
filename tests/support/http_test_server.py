#!/usr/bin/python3
"""Scriptable HTTP/1.1 peer for Quilvo's tests.

Every path serves a generated file; the query string decides how the server
behaves, so a test only has to build a URL. tests/support/README.md lists the
parameters. Standard library only, so it runs on any Debian python3.
"""

import argparse
import base64
import datetime
import email.utils
import hashlib
import http.server
import json
import os
import select
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

# A prime block length: a part written at a wrong MiB (or any power-of-two)
# offset can never line up with the right bytes by accident.
BLOCK_LEN = 65521
# Slices of up to WINDOW bytes starting anywhere in the block come from one buffer.
WINDOW = 16 * BLOCK_LEN
MAX_STALL_SECONDS = 120
MAX_DELAY_MS = 60_000
CONTROL_ROUTES = ("/__log", "/__reset", "/__set")


class State:
    """What every connection shares: request log, fault counters, overrides."""

    def __init__(self):
        self.lock = threading.Lock()
        self.log = []
        self.seq = 0
        self.conn_seq = 0
        self.counters = {}
        self.overrides = {}
        self.etag_counter = 0
        self.buffers = {}

    def buffer(self, seed):
        with self.lock:
            buf = self.buffers.get(seed)
        if buf is not None:
            return buf
        block = bytearray()
        i = 0
        while len(block) < BLOCK_LEN:
            block += hashlib.sha256(f"{seed}:{i}".encode()).digest()
            i += 1
        block = bytes(block[:BLOCK_LEN])
        buf = memoryview(block * (WINDOW // BLOCK_LEN + 1))
        with self.lock:
            return self.buffers.setdefault(seed, buf)

    def next_conn(self):
        with self.lock:
            self.conn_seq += 1
            return self.conn_seq

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.log.append(entry)

    def update(self, entry, **fields):
        with self.lock:
            entry.update(fields)

    def log_json(self):
        with self.lock:
            return json.dumps(self.log).encode()

    def reset(self, everything):
        with self.lock:
            self.log.clear()
            if everything:
                self.counters.clear()
                self.overrides.clear()

    def set_overrides(self, key, params):
        with self.lock:
            merged = dict(self.overrides.get(key, {}))
            merged.update(params)
            self.overrides[key] = merged

    def apply_overrides(self, params):
        with self.lock:
            extra = self.overrides.get(params.get("key", ""), {})
        merged = dict(params)
        for name, value in extra.items():
            if value == "":
                merged.pop(name, None)
            else:
                merged[name] = value
        return merged

    def take(self, counter_key, limit):
        """Counts one matching request; true while the first `limit` are not used up."""
        with self.lock:
            used = self.counters.get(counter_key, 0)
            self.counters[counter_key] = used + 1
            return limit is None or used < limit

    def next_etag(self):
        with self.lock:
            self.etag_counter += 1
            return f'"v{self.etag_counter}"'


STATE = State()
STOPPING = threading.Event()


def to_int(params, name, default=None):
    value = params.get(name)
    if value is None or value == "":
        return default
    try:
        return int(value)
    except ValueError:
        return default


def parse_range(header, size):
    """Returns (start, end_inclusive), "unsatisfiable", or None for a Range to ignore."""
    if not header or not header.startswith("bytes="):
        return None
    wanted = header[len("bytes="):].strip()
    if "," in wanted or "-" not in wanted:
        return None
    first, last = (part.strip() for part in wanted.split("-", 1))
    try:
        if first == "":
            suffix = int(last)
            if suffix <= 0 or size == 0:
                return "unsatisfiable"
            return (max(0, size - suffix), size - 1)
        start = int(first)
        end = int(last) if last else None
    except ValueError:
        return None
    if start < 0 or (end is not None and end < start):
        return None
    if start >= size:
        return "unsatisfiable"
    if end is None or end >= size:
        end = size - 1
    return (start, end)


def requested_start(header):
    """The first byte the client asked for; 0 without a usable Range."""
    if header and header.startswith("bytes="):
        first = header[len("bytes="):].split(",", 1)[0].split("-", 1)[0].strip()
        if first.isdigit():
            return int(first)
    return 0


def if_range_matches(value, etag, last_modified):
    value = value.strip()
    if value.startswith('"') or value.startswith("W/"):
        # Weak validators never allow a partial answer.
        return etag is not None and not etag.startswith("W/") and value == etag
    return last_modified is not None and value == last_modified


def second_version_tag(etag):
    """The ETag of the file's second version: "-2" inside the closing quote."""
    if len(etag) >= 2 and etag.endswith('"'):
        return etag[:-1] + '-2"'
    return etag + "-2"


def second_version_date(value):
    """The Last-Modified of the file's second version: one day later."""
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError):
        when = None
    if when is None or when.tzinfo is None:
        return value + " (2)"
    later = (when + datetime.timedelta(days=1)).astimezone(datetime.timezone.utc)
    return email.utils.format_datetime(later, usegmt=True)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def handle_error(self, request, client_address):
        # Clients that hang up mid-answer are what the tests provoke on purpose.
        err = sys.exc_info()[1]
        if isinstance(err, (OSError, ssl.SSLError, ValueError)):
            return
        super().handle_error(request, client_address)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuilvoTestServer/1"
    # Idle keep-alive connections end by themselves after this long.
    timeout = MAX_STALL_SECONDS + 10

    def setup(self):
        super().setup()
        self.conn_id = STATE.next_conn()
        self.conn_requests = 0
        if isinstance(self.request, ssl.SSLSocket):
            # The handshake runs here, in the connection's own thread, so a slow
            # client never holds up accept().
            self.request.do_handshake()

    def version_string(self):
        return self.server_version

    def log_message(self, *args):
        # Tests read the request log through /__log; stderr stays for real errors.
        pass

    def do_GET(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def do_POST(self):
        length = to_int({"length": self.headers.get("Content-Length")}, "length", 0)
        if length > 0:
            self.rfile.read(length)
        self.dispatch()

    do_PUT = do_POST
    do_DELETE = do_GET
    do_OPTIONS = do_GET

    # --- request routing -------------------------------------------------

    def dispatch(self):
        self.conn_requests += 1
        target = self.path
        parts = urllib.parse.urlsplit(target)
        route = parts.path or "/"
        path = route + ("?" + parts.query if parts.query else "")
        params = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
        if route in CONTROL_ROUTES:
            self.control(route, params)
            return
        headers = {}
        for name, value in self.headers.items():
            name = name.lower()
            headers[name] = headers[name] + ", " + value if name in headers else value
        self.entry = {
            "method": self.command,
            "path": path,
            "route": route,
            "target": target,
            "version": self.request_version,
            "headers": headers,
            "host": self.headers.get("Host"),
            "client": self.client_address[0],
            "client_port": self.client_address[1],
            "tls": isinstance(self.request, ssl.SSLSocket),
            "conn": self.conn_id,
            "conn_request": self.conn_requests,
            "status": None,
            "fault": None,
            "sent": 0,
        }
        STATE.record(self.entry)
        try:
            self.serve_file(route, params, STATE.apply_overrides(params))
        except (OSError, ssl.SSLError):
            self.close_connection = True

    def control(self, route, params):
        if route == "/__log":
            self.reply(200, STATE.log_json(), "application/json")
        elif route == "/__reset":
            STATE.reset(params.get("all") == "1")
            self.reply(200, b"ok\n")
        else:
            key = params.pop("key", "")
            STATE.set_overrides(key, params)
            self.reply(200, b"ok\n")

    def reply(self, status, body, content_type="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD" and status not in (204, 304):
            self.wfile.write(body)

    # --- the generated file ----------------------------------------------

    def fault(self, params, route, range_header):
        """Which misbehaviour applies to this request, if any (see README)."""
        for name in ("drop", "status", "cut", "stall"):
            value = params.get(name)
            if value is None or value == "" or (name == "drop" and value == "0"):
                continue
            when = to_int(params, "when_start")
            if when is not None and requested_start(range_header) != when:
                return None
            counter = (params.get("key", ""), route, name)
            if STATE.take(counter, to_int(params, "times")):
                return name
            return None
        return None

    def serve_file(self, route, query, params):
        delay = to_int(params, "delay", 0)
        if delay > 0:
            STOPPING.wait(min(delay, MAX_DELAY_MS) / 1000.0)

        auth = params.get("auth")
        if auth is not None:
            expected = "Basic " + base64.b64encode(auth.encode()).decode()
            if self.headers.get("Authorization") != expected:
                self.note(status=401)
                self.reply(401, b"authentication required\n",
                           extra=[("WWW-Authenticate", 'Basic realm="quilvo-test"')])
                return

        if params.get("loop") == "1" or to_int(params, "redirect", 0) > 0:
            self.redirect(route, query, params)
            return

        range_header = self.headers.get("Range")
        fault = self.fault(params, route, range_header)
        if fault:
            self.note(fault=fault)
        if fault == "drop":
            self.close_connection = True
            return
        if fault == "status":
            code = to_int(params, "status", 500)
            self.note(status=code)
            self.reply(code, f"status {code}\n".encode())
            return

        size = max(0, to_int(params, "size", 1 << 20))
        seed = to_int(params, "seed", 1)
        etag = params.get("etag")
        if etag == "auto":
            etag = STATE.next_etag()
        last_modified = params.get("lm")
        switch_from = to_int(params, "switch_from")
        if switch_from is not None and requested_start(range_header) >= switch_from:
            # The file changed on the server, as seen from this byte on.
            seed += 1
            if etag:
                etag = second_version_tag(etag)
            if last_modified:
                last_modified = second_version_date(last_modified)
        ranges_mode = params.get("ranges", "1")

        status, start, end = 200, 0, size - 1
        content_range = None
        rng = None
        if ranges_mode != "0" and range_header:
            rng = parse_range(range_header, size)
            if_range = self.headers.get("If-Range")
            if rng is not None and if_range is not None and not if_range_matches(if_range, etag, last_modified):
                rng = None
        if rng == "unsatisfiable":
            self.note(status=416)
            self.reply(416, b"range not satisfiable\n", extra=[("Content-Range", f"bytes */{size}")])
            return
        if rng is not None:
            status, (start, end) = 206, rng
            lie = to_int(params, "lie_start")
            if lie is not None:
                if params.get("lie_length") == "asked":
                    end = min(size - 1, lie + end - start)
                elif lie > end:
                    end = size - 1
                start = lie
            total = "*" if params.get("range_total") == "*" else str(size)
            if params.get("no_cr") != "1":
                content_range = f"bytes {start}-{end}/{total}"
        length = max(0, end - start + 1)

        no_length = params.get("no_length") == "1"
        self.send_response(status)
        self.send_header("Content-Type", params.get("ctype", "application/octet-stream"))
        if not no_length:
            self.send_header("Content-Length", str(length))
        if ranges_mode not in ("0", "silent"):
            self.send_header("Accept-Ranges", "bytes")
        if content_range:
            self.send_header("Content-Range", content_range)
        if etag:
            self.send_header("ETag", etag)
        if last_modified:
            self.send_header("Last-Modified", last_modified)
        if params.get("cd"):
            self.send_header("Content-Disposition", params["cd"])
        if no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.note(status=status)
        if self.command == "HEAD":
            return

        limit = length
        if fault == "cut":
            limit = min(length, max(0, to_int(params, "cut", 0)))
        elif fault == "stall":
            limit = min(length, max(0, to_int(params, "stall", 0)))
        self.send_body(seed, start, limit, to_int(params, "rate"))
        if fault == "cut":
            self.close_connection = True
        elif fault == "stall" and limit < length:
            # A body sent whole leaves nothing to hold back: the connection serves on.
            self.stall()

    def redirect(self, route, query, params):
        # The next hop carries the URL's own query, not the /__set overrides,
        # so an override stays switchable while a chain is under way.
        nxt = dict(query)
        if params.get("loop") != "1":
            nxt["redirect"] = str(to_int(params, "redirect", 1) - 1)
        code = to_int(params, "redirect_status", 302)
        self.note(status=code)
        self.reply(code, b"moved\n", extra=[("Location", route + "?" + urllib.parse.urlencode(nxt, quote_via=urllib.parse.quote))])

    def note(self, **fields):
        STATE.update(self.entry, **fields)

    def send_body(self, seed, offset, length, rate):
        buf = STATE.buffer(seed)
        chunk = WINDOW - BLOCK_LEN
        began = time.monotonic()
        if rate is not None:
            rate = max(1, rate)
            # About ten writes a second keeps the pace smooth without tiny packets.
            chunk = max(1, min(chunk, rate // 10))
        sent = 0
        try:
            while sent < length and not STOPPING.is_set():
                if rate is not None:
                    due = began + sent / rate
                    wait = due - time.monotonic()
                    if wait > 0:
                        STOPPING.wait(min(wait, 1.0))
                        continue
                n = min(chunk, length - sent)
                at = (offset + sent) % BLOCK_LEN
                self.wfile.write(buf[at:at + n])
                sent += n
        finally:
            self.note(sent=sent)

    def stall(self):
        """Holds the connection silent until the client hangs up (bounded)."""
        self.close_connection = True
        deadline = time.monotonic() + MAX_STALL_SECONDS
        sock = self.request
        try:
            while not STOPPING.is_set():
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                readable, _, _ = select.select([sock], [], [], min(left, 1.0))
                if readable and not sock.recv(65536):
                    return
        except (OSError, ssl.SSLError, ValueError):
            return


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    Server.address_family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    server = Server((args.host, args.port), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)

    def stop(*_):
        STOPPING.set()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    def watch_stdin():
        # The test that started us holds our stdin: when it goes away, so do we.
        try:
            while sys.stdin.buffer.read1(4096):
                pass
        except (OSError, ValueError):
            pass
        stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever(poll_interval=0.5)


if __name__ == "__main__":
    main()
