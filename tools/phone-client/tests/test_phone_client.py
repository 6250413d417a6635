#!/usr/bin/env python3
"""Black-box tests of sorvane-phone-client against the pairing-harness tool: it
pairs with the invitation's payload, keeps its credential for later runs, and
records choices that the desktop then holds; it sends nothing to a desktop
whose certificate is not the pinned one.

Usage: test_phone_client.py PATH_TO_PAIRING_HARNESS [unittest options]
"""

import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "..", "sorvane-phone-client")
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "packages", "pairing-core", "tests", "blackbox"))
from harness_client import Harness, Phone, jpeg, redeem  # noqa: E402

HARNESS = None


class PhoneClientTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        self.photos = os.path.join(root, "Holiday")
        os.makedirs(os.path.join(self.photos, "Best of"))
        for name in ("a.jpg", "b.jpg", "c.jpg"):
            with open(os.path.join(self.photos, name), "wb") as f:
                f.write(jpeg(name))
        self.state = os.path.join(root, "phone", "phone.json")
        self.harness = Harness(HARNESS, os.path.join(root, "data"), [self.photos],
                               dict(os.environ, XDG_DATA_HOME=os.path.join(root, "xdg")))

    def tearDown(self):
        self.assertEqual(self.harness.close(), 0)
        self.tmp.cleanup()

    def client(self, request):
        return subprocess.run([CLIENT], input=json.dumps(request).encode(), capture_output=True, timeout=60,
                              env=dict(os.environ, SORVANE_PHONE_STATE=self.state))

    def invitation(self):
        return self.harness.command("invite")["payloadJson"]

    def held(self):
        """The session's decisions as action: (revision, destination name)."""
        with open(self.state) as f:
            phone = Phone(self.harness.port, json.load(f)["bearer"])
        session = phone.send("list_sessions")[1]["sessions"][0]
        names = {json.dumps(d["destination"], sort_keys=True): d["name"] for d in session["destinations"]}
        status, reply = phone.send("resume", sessionId=session["sessionId"], knownRevision=0)
        self.assertEqual(status, 200, reply)
        return {d["action"]: (d["revision"], d["destination"] and names[json.dumps(d["destination"], sort_keys=True)])
                for d in reply["decisions"]}

    def test_pairs_once_then_records_choices_in_later_runs(self):
        done = self.client({"pair": {"payloadJson": self.invitation(), "name": "Pixel"}})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o600, "the credential is a secret")
        self.assertEqual([d["name"] for d in self.harness.command("devices")], ["Pixel"])

        steps = [
            # request, exit status
            ({"filename": "a.jpg", "action": "delete"}, 0),
            ({"filename": "b.jpg", "action": "keep", "destination": "Best of"}, 0),
            # A second choice for the same photo replaces the first.
            ({"filename": "a.jpg", "action": "skip"}, 0),
            ({"filename": "missing.jpg", "action": "delete"}, 1),
            ({"filename": "c.jpg", "action": "keep", "destination": "Nowhere"}, 1),
            ({"filename": "c.jpg", "action": "burn"}, 1),
        ]
        for request, code in steps:
            with self.subTest(request=request):
                done = self.client({"decide": dict({"folder": "Holiday", "destination": None}, **request)})
                self.assertEqual(done.returncode, code, done.stderr)
        self.assertEqual(self.held(), {"skip": (2, None), "keep": (1, "Best of")})

    def test_sends_nothing_to_a_desktop_with_another_certificate(self):
        payload = json.loads(self.invitation())
        forged = dict(payload, certificateFingerprint="0" * 64)
        done = self.client({"pair": {"payloadJson": json.dumps(forged), "name": "Pixel"}})
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"pinned", done.stderr)
        self.assertFalse(os.path.exists(self.state))
        # The token never reached the desktop: it still redeems.
        status, _ = redeem(self.harness.port, payload["pairingToken"])
        self.assertEqual(status, 200)

    def test_decides_only_once_paired(self):
        done = self.client({"decide": {"folder": "Holiday", "filename": "a.jpg", "action": "delete"}})
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"no phone is paired", done.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    HARNESS = sys.argv.pop(1)
    unittest.main()
