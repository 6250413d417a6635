#!/usr/bin/env python3
"""Black-box tests of the pairing service: a real TLS client (Python's ssl and
http.client) against the pairing-harness tool, which runs the pairing host
over the desktop workspace on 127.0.0.1.

Usage: test_pairing.py PATH_TO_PAIRING_HARNESS [unittest options]
"""

import hashlib
import json
import os
import socket
import ssl
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness_client import (  # noqa: E402
    HOST, NET_TIMEOUT, Harness, bearer_of, client_context, connect, jpeg, list_sessions, redeem)

HARNESS = None


def start_harness(root):
    """The harness over one opened folder, "Holiday", of a photo and a video."""
    photos = os.path.join(root, "Holiday")
    os.mkdir(photos)
    for name, data in (("a.jpg", jpeg("a")), ("b.mp4", b"\x00\x00\x00\x18ftypmp42")):
        with open(os.path.join(photos, name), "wb") as f:
            f.write(data)
    return Harness(HARNESS, os.path.join(root, "data"), [photos])


class PairingServiceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.harness = start_harness(self.tmp.name)

    def tearDown(self):
        code = self.harness.close()
        self.tmp.cleanup()
        self.assertEqual(code, 0)

    def invite(self):
        info = self.harness.command("invite")
        self.assertNotIn("error", info)
        return info, json.loads(info["payloadJson"])

    def test_invitation_redeemed_then_control_then_revoked(self):
        info, payload = self.invite()
        port, fingerprint = self.harness.port, self.harness.fingerprint
        self.assertEqual(list(payload), ["version", "desktopId", "endpoint", "certificateFingerprint",
                                         "pairingToken", "expiresAt"])
        self.assertEqual(payload["endpoint"], "https://127.0.0.1:%d" % port)
        self.assertEqual(payload["certificateFingerprint"], fingerprint)
        self.assertEqual(payload["desktopId"], "desktop-" + fingerprint[:16])
        self.assertEqual(len(info["folders"]), 1)
        folder_id = info["folders"][0]["id"]
        self.assertRegex(folder_id, "^[0-9a-f]{32}$")
        self.assertEqual(info["folders"][0]["name"], "Holiday")
        self.assertTrue(info["loopbackOnly"])

        # The certificate the service presents is the one the invitation names.
        conn = connect(port)
        try:
            self.assertEqual(hashlib.sha256(conn.sock.getpeercert(binary_form=True)).hexdigest(), fingerprint)
            self.assertEqual(conn.sock.version(), "TLSv1.3")
            self.assertEqual(conn.sock.selected_alpn_protocol(), "http/1.1")
        finally:
            conn.close()

        status, reply = redeem(port, payload["pairingToken"])
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["desktopId"], payload["desktopId"])
        self.assertEqual(reply["sources"], [folder_id])
        bearer = bearer_of(reply)

        # A token redeems once.
        status, _ = redeem(port, payload["pairingToken"], "Second phone")
        self.assertEqual(status, 401)

        status, sessions = list_sessions(port, bearer)
        self.assertEqual(status, 200, sessions)
        self.assertEqual(sessions["type"], "sessions")
        self.assertEqual(sessions["requestId"], "req-1")
        self.assertEqual(sessions["sessions"], [{"sessionId": "session-" + folder_id,
                                                 "source": {"kind": "computer", "id": folder_id},
                                                 "name": "Holiday", "destinations": []}])

        devices = self.harness.command("devices")
        self.assertEqual(len(devices), 1)
        self.assertEqual(devices[0]["deviceId"], reply["deviceId"])
        self.assertEqual(devices[0]["name"], "Test phone")
        self.assertEqual(devices[0]["folders"], ["Holiday"])
        self.assertIsNone(devices[0]["revokedAt"])

        self.assertIs(self.harness.command("revoke " + reply["deviceId"]), True)
        self.assertIs(self.harness.command("revoke " + reply["deviceId"]), False)
        self.assertIsNotNone(self.harness.command("devices")[0]["revokedAt"])

        status, refusal = list_sessions(port, bearer)
        self.assertEqual(status, 401)
        self.assertIn("revoked", json.dumps(refusal))

    def test_only_tls13_with_http11(self):
        port = self.harness.port
        raw = socket.create_connection((HOST, port), timeout=NET_TIMEOUT)
        with self.assertRaises((ssl.SSLError, ConnectionResetError)):
            client_context(tls12_only=True).wrap_socket(raw).do_handshake()
        raw.close()

        conn = connect(port)
        try:
            self.assertEqual(conn.sock.selected_alpn_protocol(), "http/1.1")
        finally:
            conn.close()

    def test_stop_closes_connections_frees_port_and_start_again(self):
        port = self.harness.port
        _, payload = self.invite()
        status, reply = redeem(port, payload["pairingToken"])
        self.assertEqual(status, 200)
        bearer = bearer_of(reply)

        open_conn = connect(port)
        stopped = self.harness.command("stop")
        self.assertFalse(stopped["running"])
        self.assertIsNone(stopped["port"])
        self.assertIsNone(stopped["bindAddress"])

        # The connection that was open is closed by the stop.
        open_conn.sock.settimeout(NET_TIMEOUT)
        try:
            self.assertEqual(open_conn.sock.recv(1), b"")
        except (ConnectionResetError, ssl.SSLError):
            pass
        open_conn.close()

        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((HOST, port), timeout=NET_TIMEOUT).close()
        # Nobody listens on the port any more.
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind((HOST, port))
        probe.listen(1)
        probe.close()

        self.assertEqual(self.harness.command("invite"), {"error": "Turn pairing on first."})
        self.assertEqual(self.harness.command("stop")["running"], False)

        # Started again, the service comes back on the port it remembered, and
        # the paired phone is still known.
        started = self.harness.command("start")
        self.assertTrue(started["running"])
        self.assertEqual(started["port"], port)
        self.assertEqual(started["bindAddress"], "127.0.0.1")
        self.assertEqual(self.harness.command("start"),
                         {"error": "Pairing is already on. Stop it before changing the address."})
        status, sessions = list_sessions(port, bearer)
        self.assertEqual(status, 200, sessions)

    def test_start_refuses_addresses_outside_the_policy(self):
        self.harness.command("stop")
        cases = [
            ("8.8.8.8", "Pairing only listens on this computer or a private network address, never on all "
                        "interfaces or a public address."),
            ("0.0.0.0", "Pairing only listens on this computer or a private network address, never on all "
                        "interfaces or a public address."),
            ("localhost", "Enter a local interface address such as 192.168.1.20."),
        ]
        for host, text in cases:
            with self.subTest(host=host):
                self.assertEqual(self.harness.command("start " + host), {"error": text})
                self.assertFalse(self.harness.command("status")["running"])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_pairing.py PATH_TO_PAIRING_HARNESS [unittest options]")
    HARNESS = sys.argv.pop(1)
    unittest.main()
