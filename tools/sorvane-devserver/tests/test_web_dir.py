#!/usr/bin/env python3
"""Black-box tests of sorvane-devserver --web: the interface's files come from
a folder on disk, read afresh for each request, with their types and the
content-security policy; no request reads a file outside that folder, nor
goes through a link anywhere on its way. Every case runs twice: with openat2,
and with the part-by-part walk the server falls back to where the kernel has
no openat2.

Usage: test_web_dir.py PATH_TO_DEVSERVER [unittest options]
"""

import http.client
import json
import os
import select
import subprocess
import sys
import tempfile
import unittest

DEVSERVER = None
TIMEOUT = 30.0


class WebDirTest(unittest.TestCase):
    # Extra environment of the server.
    ENV = {}

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        self.web = os.path.join(root, "web")
        os.makedirs(os.path.join(self.web, "assets"))
        self.write("web/index.html", b'<!doctype html><div id="root"></div>')
        self.write("web/assets/app.js", b"console.log(1)")
        # Beside the folder, never to be served.
        self.write("secret.txt", b"secret")
        os.makedirs(os.path.join(root, "outside"))
        self.write("outside/secret.js", b"secret")
        # Links: to a file outside, to a folder inside, to a folder outside.
        os.symlink(os.path.join(root, "secret.txt"), os.path.join(self.web, "link.txt"))
        os.symlink("assets", os.path.join(self.web, "inner"))
        os.symlink("../../outside", os.path.join(self.web, "assets", "out"))
        self.proc = subprocess.Popen([DEVSERVER, "--data", os.path.join(root, "data"), "--web", self.web],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(os.environ, **self.ENV))
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        line = self.proc.stdout.readline() if ready else b""
        if not line:
            self.fail("the devserver did not start: %s" % self.proc.stderr.read().decode(errors="replace"))
        self.port = json.loads(line)["port"]

    def tearDown(self):
        self.proc.stdin.close()
        self.assertEqual(self.proc.wait(timeout=TIMEOUT), 0)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.tmp.cleanup()

    def write(self, relative, data):
        with open(os.path.join(self.tmp.name, relative), "wb") as f:
            f.write(data)

    def get(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        try:
            conn.request("GET", path)
            response = conn.getresponse()
            return response.status, dict((k.lower(), v) for k, v in response.getheaders()), response.read()
        finally:
            conn.close()

    def test_files_of_the_folder_are_served_with_their_types(self):
        for path, kind, body in (("/", "text/html; charset=utf-8", b'<!doctype html><div id="root"></div>'),
                                 ("/index.html?v=2", "text/html; charset=utf-8", b'<!doctype html><div id="root"></div>'),
                                 ("/assets/app.js", "text/javascript; charset=utf-8", b"console.log(1)")):
            with self.subTest(path=path):
                status, headers, got = self.get(path)
                self.assertEqual((status, headers["content-type"], got), (200, kind, body))
                self.assertIn("default-src 'self'", headers["content-security-policy"])
        # Read afresh: a rebuilt interface is served without a restart.
        self.write("web/assets/app.js", b"console.log(2)")
        self.assertEqual(self.get("/assets/app.js")[2], b"console.log(2)")
        # The test routes stay.
        self.assertEqual(self.get("/test/shell.js")[0], 200)

    def test_nothing_outside_the_folder_is_served(self):
        for path in ("/../secret.txt", "/assets/../../secret.txt", "/assets/..", "/./index.html", "//index.html",
                     "/link.txt", "/inner/app.js", "/assets/out/secret.js", "/assets", "/assets/", "/missing.js"):
            with self.subTest(path=path):
                status, _, body = self.get(path)
                self.assertEqual(status, 404)
                self.assertNotIn(b"secret", body)
                self.assertNotIn(b"console.log", body)


class WebDirWalkTest(WebDirTest):
    ENV = {"SORVANE_DEVSERVER_WEB_WALK": "1"}


class MissingWebDirTest(unittest.TestCase):
    def test_a_folder_that_cannot_be_opened_stops_the_start(self):
        with tempfile.TemporaryDirectory() as root:
            done = subprocess.run([DEVSERVER, "--data", os.path.join(root, "data"), "--web", os.path.join(root, "nope")],
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, b"")
        self.assertIn(b"cannot open the interface folder", done.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    DEVSERVER = sys.argv.pop(1)
    unittest.main()
