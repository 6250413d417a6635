#!/usr/bin/env python3
"""Black-box tests of sorvane-devserver: its command endpoint answers as the
window does (statuses, bytes, the shell's texts), it serves the interface
under the content-security policy and the shell script unchanged, it queues
folder picks for tests, it serves only requests addressed to itself, it
refuses a data folder another program holds, and it ends when its standard
input ends.

Usage: test_devserver.py PATH_TO_DEVSERVER PATH_TO_SHELL_JS [unittest options]
"""

import base64
import http.client
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

DEVSERVER = None
SHELL_JS = None
TIMEOUT = 30.0
PHOTOS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "app", "web", "e2e",
                      "fixtures", "photos")


class Devserver:
    """One sorvane-devserver process on a fresh data folder."""

    def __init__(self, root):
        self.data = os.path.join(root, "data")
        # The Trash and the home folder are the test's own.
        env = dict(os.environ, HOME=root, XDG_DATA_HOME=os.path.join(root, "xdg"))
        self.proc = subprocess.Popen([DEVSERVER, "--data", self.data], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        if not ready:
            raise TimeoutError("the devserver did not start")
        line = self.proc.stdout.readline()
        if not line:
            raise EOFError("the devserver ended: %s" % self.proc.stderr.read().decode(errors="replace"))
        self.port = json.loads(line)["port"]

    def request(self, method, path, body=None, headers=None, host=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host if host is not None else "127.0.0.1:%d" % self.port)
            for name, value in (headers or {}).items():
                conn.putheader(name, value)
            data = body.encode() if isinstance(body, str) else body
            if data is not None:
                conn.putheader("Content-Type", "application/json")
                conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data)
            response = conn.getresponse()
            return response.status, dict((k.lower(), v) for k, v in response.getheaders()), response.read()
        finally:
            conn.close()

    def command(self, name, body="{}", **kwargs):
        return self.request("POST", "/ipc/" + name, body, **kwargs)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


class DevserverTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.server = Devserver(self.root.name)
        self.origin = "http://127.0.0.1:%d" % self.server.port

    def tearDown(self):
        self.server.close()
        self.root.cleanup()

    def test_commands_answer_as_the_window_does(self):
        cases = [
            # name, body, status, exact reply bytes
            ("runtime_info", "{}", 200, b'{"version":"0.1.0","platform":"linux"}'),
            ("runtime_info", '{"unused":[1,2,3]}', 200, b'{"version":"0.1.0","platform":"linux"}'),
            ("Runtime_Info", "{}", 404, b'"There is no command named \\"Runtime_Info\\"."'),
            ("runtime_info", "[]", 400, b'"The arguments of the command \\"runtime_info\\" must be one JSON object."'),
            ("confirm_pending_batch", '{"folderId":"f","expectedRevision":-1}', 400,
             b'"The argument \\"expectedRevision\\" of the command \\"confirm_pending_batch\\" must be a whole '
             b'number from 0 to 18446744073709551615."'),
            ("image_preview", '{"folderId":"f","imageId":"i"}', 400,
             b'"The command \\"image_preview\\" needs the argument \\"detail\\"."'),
        ]
        for name, body, status, reply in cases:
            with self.subTest(name=name, body=body):
                got_status, headers, got = self.server.command(name, body)
                self.assertEqual(got_status, status)
                self.assertEqual(got, reply)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(headers["cache-control"], "no-store")
        status, _, _ = self.server.request("GET", "/ipc/runtime_info")
        self.assertEqual(status, 405)
        # As in the window, a query string is not part of the command's name.
        status, _, got = self.server.command("runtime_info?v=2")
        self.assertEqual((status, got), (200, b'{"version":"0.1.0","platform":"linux"}'))

    def test_the_interface_is_served_under_the_policy_and_the_shell_script_unchanged(self):
        status, headers, body = self.server.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertIn(b'id="root"', body)
        self.assertEqual(headers["content-security-policy"],
                         "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                         "connect-src %s/ipc/" % self.origin)
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        status, _, index = self.server.request("GET", "/index.html?v=1")
        self.assertEqual((status, index), (200, body))

        with open(SHELL_JS, "rb") as f:
            shell_js = f.read()
        for path in ("/test/shell.js", "/test/shell.js?t=1"):
            with self.subTest(path=path):
                status, headers, script = self.server.request("GET", path)
                self.assertEqual(status, 200)
                self.assertTrue(headers["content-type"].startswith("text/javascript"))
                self.assertEqual(script, shell_js)

        for path in ("/missing.js", "/shell.js", "/../index.html"):
            with self.subTest(path=path):
                status, _, _ = self.server.request("GET", path)
                self.assertEqual(status, 404)

    def test_picks_are_queued_in_order(self):
        for path, body, queued in (("/test/picker", '"/photos/Holiday"', 1), ("/test/picker", "null", 2),
                                   ("/test/picker?n=3", '"/photos/Work"', 3)):
            status, _, reply = self.server.request("POST", path, body)
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(reply), {"queued": queued})
        for body in ("5", "{}", "[", '["/a"]'):
            with self.subTest(body=body):
                status, _, _ = self.server.request("POST", "/test/picker", body)
                self.assertEqual(status, 400)

    def ok(self, name, body="{}"):
        status, _, reply = self.server.command(name, body)
        self.assertEqual(status, 200, reply)
        return json.loads(reply)

    def test_a_picked_folder_is_opened_listed_previewed_and_forgotten(self):
        folder = os.path.join(self.root.name, "Holiday")
        os.mkdir(folder)
        for name in ("city.jpg", "dunes.jpg"):
            shutil.copy(os.path.join(PHOTOS, name), os.path.join(folder, name))
        self.assertEqual(self.ok("list_folders"), [])
        # An empty queue and a queued null both cancel.
        self.assertIsNone(self.ok("choose_folder"))
        self.server.request("POST", "/test/picker", "null")
        self.assertIsNone(self.ok("choose_folder"))
        self.assertEqual(self.ok("list_folders"), [])

        self.server.request("POST", "/test/picker", json.dumps(folder))
        info = self.ok("choose_folder")
        self.assertEqual(info["name"], "Holiday")
        self.assertEqual(sorted(image["filename"] for image in info["images"]), ["city.jpg", "dunes.jpg"])
        self.assertEqual(self.ok("list_folders"), [info])

        arguments = {"folderId": info["id"], "imageId": info["images"][0]["id"], "detail": False}
        preview = self.ok("image_preview", json.dumps(arguments))
        prefix = "data:image/jpeg;base64,"
        self.assertTrue(preview["dataUrl"].startswith(prefix))
        self.assertEqual(base64.b64decode(preview["dataUrl"][len(prefix):])[:2], b"\xff\xd8")
        self.assertLessEqual(max(preview["width"], preview["height"]), 384)

        folder_id = json.dumps({"folderId": info["id"]})
        self.assertEqual(self.ok("create_subfolder", json.dumps({"folderId": info["id"], "name": "Best"})), ["Best"])
        self.assertTrue(os.path.isdir(os.path.join(folder, "Best")))
        self.assertEqual(self.ok("list_subfolders", folder_id), ["Best"])
        session = self.ok("session_overview", folder_id)
        self.assertEqual((session["folderName"], session["pending"]), ("Holiday", []))
        self.assertEqual(self.ok("list_operations"), [])
        status = self.ok("pairing_service_status")
        self.assertEqual((status["running"], status["port"]), (False, None))

        self.assertIsNone(self.ok("revoke_folder", folder_id))
        self.assertEqual(self.ok("list_folders"), [])
        status, _, reply = self.server.command("session_overview", folder_id)
        self.assertEqual((status, json.loads(reply)), (400, "That folder is no longer open."))

    def test_only_requests_addressed_to_this_server_are_served(self):
        localhost = "localhost:%d" % self.server.port
        status, headers, _ = self.server.command("runtime_info", host=localhost)
        self.assertEqual(status, 200)
        self.assertIn("connect-src http://%s/ipc/" % localhost, headers["content-security-policy"])
        status, _, _ = self.server.command("runtime_info", headers={"Origin": self.origin})
        self.assertEqual(status, 200)
        refused = [
            ({"host": "evil.example:%d" % self.server.port}),
            ({"host": "127.0.0.1"}),
            ({"headers": {"Origin": "http://evil.example"}}),
            ({"headers": {"Origin": "null"}}),
        ]
        for kwargs in refused:
            with self.subTest(**{k: str(v) for k, v in kwargs.items()}):
                status, _, _ = self.server.command("runtime_info", **kwargs)
                self.assertEqual(status, 403)
                status, _, _ = self.server.request("POST", "/test/picker", '"/x"', **kwargs)
                self.assertEqual(status, 403)

    def test_a_data_folder_in_use_is_refused(self):
        env = dict(os.environ, HOME=self.root.name, XDG_DATA_HOME=os.path.join(self.root.name, "xdg"))
        names = sorted(os.listdir(self.server.data))
        done = subprocess.run([DEVSERVER, "--data", self.server.data], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TIMEOUT, env=env)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, b"")
        self.assertEqual(done.stderr, b"sorvane-devserver: Sorvane is already running for this account.\n")
        self.assertEqual(sorted(os.listdir(self.server.data)), names)
        # The first serves on; once it ended, the folder opens again.
        self.assertEqual(self.ok("list_folders"), [])
        self.assertEqual(self.server.close(), 0)
        self.server = Devserver(self.root.name)
        self.assertEqual(self.ok("list_folders"), [])

    def test_it_ends_when_its_input_ends(self):
        started = time.monotonic()
        self.assertEqual(self.server.close(), 0)
        self.assertLess(time.monotonic() - started, TIMEOUT)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    DEVSERVER, SHELL_JS = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
