"""What the black-box tests share: the pairing-harness process, a TLS client
that speaks the pairing protocol as a phone does (Python's ssl and
http.client), and small real photos.
"""

import base64
import json
import os
import select
import ssl
import subprocess
import time
import http.client

HOST = "127.0.0.1"
LINE_TIMEOUT = 30.0  # seconds for one answer line of the harness
NET_TIMEOUT = 40.0  # seconds for one network operation (an HLS segment may be encoded first)

# A 32 x 24 baseline JPEG.
TINY_JPEG = base64.b64decode(
    "/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgKCgsKCw0NDQ0NDRAPEBAQEBAQEBAQEBASEhIV"
    "FRUSEhIQEBISFBQVFRcXFxUVFRUXFxkZGR4eHBwjIyQrKzP/xACaAAEBAQEBAAAAAAAAAAAAAAAHBgUAAQEBAAIDAQEAAAAA"
    "AAAAAAAABwUGAAQCCAMQAAECAwUFBQkBAQAAAAAAAAECAwUAESESwgYEE0ODMjFRFrQiNISydXMjQjNhNTYUEQABAgIFCQUF"
    "CQEAAAAAAAABAgMEACEREgYFQ8FEglGDMcMTMmFBNCJiUjWBFrSyFHNCFXUkF3H/wAARCAAYACADARIAAhIAAxIA/9oADAMB"
    "AAIRAxEAPwCGybCla06h1wKDCVNprRQDiwCS2lVKeUFJXQ3gFJ7azZZF/gq+Ianw+kntuBTGOJKz6G6yoeKq+A7hRSeOyZOA"
    "ymrnnXjL0u3bgn0QyK4mMspZcUAW2A3atuFJ7SxbT00kWa6yqsCyaPe7Q9/y5io4SSwTb+TDPkb3HEwyo4ahLaVIQkISkISl"
    "KQAlIAIAAFAAHACe4DKaueWi9baGkQDbaUoQhLqUpSAlKUgNAJSBQABQAKBPd7tD3/Ll5je44mGeje44mGfFeH5TVzzmH5TV"
    "zyU3u0Pf8ucvdoe/5c5OTY6lzUKh+oV9ZxsrZWSkbUM8yDVQUpwBd4XQaoSoqpS0/wAs/wCrg3t3hFyxQ8Y5EthDlJa/X4qB"
    "294q4+PjOlAZTVzyh4vdyCwSNciIMdJuO9RhwAG2ltV2i3sQvqVhuqpBBsmyQBaL3aHv+XOrlWKQRjSK0qXggXy4UlL9A64E"
    "pKitSbAQ2n7ropWSqCb/AIeKYeJisfh3AIdYQFmqkQtVG0uCjjxNUzEfk9bNNXxfAsLxhtxyEhlRIhUqVUhURaSFCv0oKgtw"
    "mxQlIUokVAVmbRdHTNxzJT9f3evo/wCnl81z1P6ryW9nWY2N7jiYZt+DfWts9bs0WvId/u07eEqEBlNXPJJeH6v6jf4ns+vo"
    "+S9m12Kfd7XylGvdoe/5cpOYe8G1b2fJVV303SyvW3s6zYRvccTDIdhn+e2F2u1UK/iffVwo2yOYflNXPJE51P6/797djh7N"
    "vyurx+U/e92h7/lydQmDRVa2NfoWDt2AotuFbQuh1JQTceWEkKTWlUmy0Sq5V9Gn5Om9wz6BjWMLaZC4BJT1BWknrU1cDU9/"
    "2jbOm55WD/KT91MtC8VwWOdXCx76XoiCVYdSkO1NqXxTbYHTUfTUoBRKVAg1GSKE+PXj/kHvtERP/9k=")


def jpeg(tag):
    """A valid JPEG whose bytes differ by `tag` (a comment segment after SOI)."""
    comment = tag.encode()
    return TINY_JPEG[:2] + b"\xff\xfe" + (len(comment) + 2).to_bytes(2, "big") + comment + TINY_JPEG[2:]


class Harness:
    """One pairing-harness process over `folders`, with its data folder `data`."""

    def __init__(self, executable, data, folders, env=None):
        self.data = data
        self.proc = subprocess.Popen(
            [executable, "--data", data] + [arg for folder in folders for arg in ("--folder", folder)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self._buffer = b""
        ready = self.read_line()
        if "error" in ready:
            raise RuntimeError("harness did not start: %r" % ready)
        self.port = ready["port"]
        self.fingerprint = ready["fingerprint"]

    def read_line(self):
        deadline = time.monotonic() + LINE_TIMEOUT
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from the harness")
            readable, _, _ = select.select([self.proc.stdout], [], [], left)
            if not readable:
                continue
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise EOFError("the harness ended: %s" % self.proc.stderr.read().decode(errors="replace"))
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()
        return self.read_line()

    def close(self):
        """Ends the input; the harness stops the service and exits 0."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=LINE_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


def client_context(tls12_only=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    # The phone pins the certificate by the fingerprint of the invitation
    # instead of a chain; the tests check that fingerprint themselves.
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    if tls12_only:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    return ctx


def connect(port):
    conn = http.client.HTTPSConnection(HOST, port, context=client_context(), timeout=NET_TIMEOUT)
    conn.connect()
    return conn


def post(port, path, body, token=None):
    conn = connect(port)
    try:
        headers = {"Content-Type": "application/json"}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        conn.request("POST", path, body=json.dumps(body).encode(), headers=headers)
        response = conn.getresponse()
        data = response.read()
        return response.status, json.loads(data) if data else None
    finally:
        conn.close()


def get(port, path, token, headers=None):
    """GET `path`: the status, the response headers (lower-case names) and the body."""
    conn = connect(port)
    try:
        all_headers = {"Authorization": "Bearer " + token}
        all_headers.update(headers or {})
        conn.request("GET", path, headers=all_headers)
        response = conn.getresponse()
        data = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data
    finally:
        conn.close()


def redeem(port, token, name="Test phone"):
    return post(port, "/v1/pair", {"version": 2, "pairingToken": token, "deviceName": name})


def list_sessions(port, bearer):
    return post(port, "/v1/control", {"version": 2, "requestId": "req-1", "type": "list_sessions"}, bearer)


def bearer_of(reply):
    credential = reply["credential"]
    prefix = reply["deviceId"] + "."
    return credential if credential.startswith(prefix) else prefix + credential


class Phone:
    """A paired phone: control messages with its bearer credential."""

    def __init__(self, port, bearer):
        self.port = port
        self.bearer = bearer
        self._count = 0

    def send(self, type_, **fields):
        self._count += 1
        body = {"version": 2, "requestId": "req-%d" % self._count, "type": type_}
        body.update(fields)
        return post(self.port, "/v1/control", body, self.bearer)

    def get(self, path, headers=None):
        return get(self.port, path, self.bearer, headers)


def pair(harness):
    """Invites and redeems; answers the phone, the invitation record and the redemption."""
    info = harness.command("invite")
    if "error" in info:
        raise RuntimeError("no invitation: %r" % info)
    payload = json.loads(info["payloadJson"])
    status, reply = redeem(harness.port, payload["pairingToken"])
    if status != 200:
        raise RuntimeError("redemption refused: %r" % reply)
    return Phone(harness.port, bearer_of(reply)), info, reply
