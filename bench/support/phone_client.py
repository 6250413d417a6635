"""A phone's side of the pairing protocol for the benchmark scripts: control
messages and byte fetches over TLS 1.3 with one kept-alive connection per
client (Python's ssl and http.client)."""

import http.client
import json
import ssl


class PhoneClient:
    def __init__(self, port, token, timeout=600):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
        self._conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=timeout)
        self._token = token
        self._count = 0

    def control(self, type_, **fields):
        """One control message; answers the reply object (fails on any refusal)."""
        self._count += 1
        body = {"version": 2, "requestId": "bench-%d" % self._count, "type": type_}
        body.update(fields)
        self._conn.request("POST", "/v1/control", body=json.dumps(body).encode(),
                           headers={"Content-Type": "application/json", "Authorization": "Bearer " + self._token})
        response = self._conn.getresponse()
        data = response.read()
        if response.status != 200:
            raise RuntimeError("%s answered %d: %s" % (type_, response.status, data[:200]))
        return json.loads(data)

    def fetch(self, path):
        self._conn.request("GET", path, headers={"Authorization": "Bearer " + self._token})
        response = self._conn.getresponse()
        data = response.read()
        if response.status != 200:
            raise RuntimeError("GET %s answered %d" % (path, response.status))
        return data

    def close(self):
        self._conn.close()
