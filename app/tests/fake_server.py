"""A small fake server for the desktop program's tests: the device-code login over HTTP and
the tunnel over WebSocket (hello, notify, rename, and calls the test sends), plus the
assistant's pages and downloads."""
import base64
import hashlib
import http.server
import json
import os
import socket
import struct
import threading
import time
import urllib.parse

TUNNEL_PATH = "/api/hand/tunnel"


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.polls = 0
        self.received = []  # JSON messages from the agent
        self.hello = threading.Event()
        self.notify = None  # sent right after hello_ok
        self.verify_url = None  # the login's verification address (default: our own /verify)
        self.approve = True  # False: polls stay pending
        self.sockets = []  # (write lock, wfile, connection) of the open tunnels
        self.device_name = "Desk"  # as the server knows the device
        self.next_call = 100
        # A download asked with "cut" sends part of its body, waits for this, then breaks off.
        self.cut_gate = threading.Event()

    def send(self, msg):
        """Sends a message on every open tunnel."""
        with self.lock:
            socks = list(self.sockets)
        for wlock, wfile, _ in socks:
            try:
                with wlock:
                    ws_send(wfile, json.dumps(msg))
            except OSError:
                pass

    def call(self, op, args, timeout=30):
        """Calls an operation as the assistant does; its result message, or None."""
        with self.lock:
            self.next_call += 1
            cid = self.next_call
        self.send({"t": "call", "id": cid, "op": op, "by": "agent", "args": args})
        end = time.time() + timeout
        while time.time() < end:
            with self.lock:
                for m in self.received:
                    if m.get("t") == "result" and m.get("id") == cid:
                        return m
            time.sleep(0.05)
        return None

    def drop_tunnels(self):
        """Ends every open tunnel from the server's side, as a lost connection would."""
        with self.lock:
            socks = list(self.sockets)
        for _, _, conn in socks:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def ws_send(wfile, text):
    data = text.encode()
    head = bytes([0x81])
    if len(data) < 126:
        head += bytes([len(data)])
    elif len(data) < 65536:
        head += bytes([126]) + struct.pack(">H", len(data))
    else:
        head += bytes([127]) + struct.pack(">Q", len(data))
    wfile.write(head + data)
    wfile.flush()


def ws_recv(rfile):
    b = rfile.read(2)
    if len(b) < 2:
        return None
    op, ln = b[0] & 0x0F, b[1] & 0x7F
    if ln == 126:
        ln = struct.unpack(">H", rfile.read(2))[0]
    elif ln == 127:
        ln = struct.unpack(">Q", rfile.read(8))[0]
    mask = rfile.read(4) if b[1] & 0x80 else b"\0\0\0\0"
    data = bytearray(rfile.read(ln))
    for i in range(len(data)):
        data[i] ^= mask[i % 4]
    return op, bytes(data)


def make_handler(state, base):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, code, body, ctype="application/json"):
            data = body.encode()
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(n)
            if self.path == "/api/hand/link/start":
                url = state.verify_url or base() + "/verify"
                self.reply(200, json.dumps({"link": "L1", "code": "ABCD-1234", "url": url, "interval": 1}))
            elif self.path == "/api/hand/link/poll":
                with state.lock:
                    state.polls += 1
                    polls = state.polls
                if polls < 2 or not state.approve:
                    self.reply(200, json.dumps({"status": "pending"}))
                else:
                    self.reply(200, json.dumps({"status": "approved", "token": "tok-gui", "account": "ann@example.com",
                                                "device": {"id": "d-1", "name": "Desk"}}))
            else:
                self.reply(404, "")

        def do_GET(self):
            if self.path.startswith(TUNNEL_PATH) and self.headers.get("Upgrade", "").lower() == "websocket":
                return self.tunnel()
            if self.path.startswith("/download?"):
                return self.download()
            page = "<!doctype html><title>assistant</title><p>%s</p>" % self.path
            self.reply(200, page, "text/html")

        def download(self):
            """/download?name=N[&cut=1]: an attachment named N (its body names it too); with cut,
            half of it, then the connection breaks once the test opens the gate."""
            q = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
            name = q.get("name", [""])[0]
            body = (("download of %s\n" % name) * 4000).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Disposition", "attachment; filename*=UTF-8''%s" % urllib.parse.quote(name))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if q.get("cut"):
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                state.cut_gate.wait(20)
                state.cut_gate.clear()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            self.wfile.write(body)

        def tunnel(self):
            key = self.headers["Sec-WebSocket-Key"]
            accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", accept.decode())
            self.end_headers()
            self.wfile.flush()
            entry = (threading.Lock(), self.wfile, self.connection)
            with state.lock:
                state.sockets.append(entry)
            try:
                self.serve_tunnel(entry[0])
            finally:
                with state.lock:
                    state.sockets.remove(entry)

        def serve_tunnel(self, wlock):
            def send(msg):
                with wlock:
                    ws_send(self.wfile, json.dumps(msg))
            while True:
                frame = ws_recv(self.rfile)
                if frame is None or frame[0] == 8:
                    return
                op, data = frame
                if op == 9:
                    with wlock:
                        self.wfile.write(bytes([0x8A, len(data)]) + data)
                        self.wfile.flush()
                    continue
                if op != 1:
                    continue
                msg = json.loads(data)
                with state.lock:
                    state.received.append(msg)
                t = msg.get("t")
                if t == "hello":
                    send({"t": "hello_ok", "device": {"id": "d-1", "name": state.device_name}})
                    state.hello.set()
                    if state.notify:
                        send(state.notify)
                elif t == "ping":
                    send({"t": "pong"})
                elif t == "rename":
                    state.device_name = msg["name"]
                    send({"t": "renamed", "name": msg["name"]})

    return Handler


def start():
    state = State()
    holder = {}
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(state, lambda: holder["base"]))
    server.daemon_threads = True
    holder["base"] = "http://127.0.0.1:%d" % server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return holder["base"], state
