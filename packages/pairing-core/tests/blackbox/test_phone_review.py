#!/usr/bin/env python3
"""Black-box tests of a phone's review of real folders: a TLS client speaking
the pairing protocol against the pairing-harness tool, which serves the
desktop workspace over folders on disk. Sessions, image pages, months,
previews, media ranges, HLS, decisions under the revision rules, session
resets, batches that move real files (to the user's Trash and into
subfolders), batch status, undo with tokens, new folders and subfolders
opened as sessions of their own.

Usage: test_phone_review.py PATH_TO_PAIRING_HARNESS [unittest options]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness_client import Harness, jpeg, pair  # noqa: E402

HARNESS = None
FFMPEG = shutil.which("ffmpeg")


def make_clip(path):
    """Writes a real three-second H.264 MP4 to `path` with ffmpeg, which
    scripts/setup installs; gives why it could not, or None."""
    if FFMPEG is None:
        return "ffmpeg, which scripts/setup installs, is missing: the video cases cannot run"
    done = subprocess.run([FFMPEG, "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=d=3:s=160x120:r=10",
                           "-pix_fmt", "yuv420p", path], stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode != 0 or not os.path.exists(path):
        return "ffmpeg could not make a video: " + done.stderr.decode(errors="replace").strip()
    return None


class ReviewTest(unittest.TestCase):
    """One harness over the folder "Holiday": three photos, a subfolder "Best"
    holding one more, and a video."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        self.photos = os.path.join(root, "Holiday")
        os.makedirs(os.path.join(self.photos, "Best"))
        for name in ("a.jpg", "b.jpg", "c.jpg"):
            self.write(name, jpeg(name))
        self.write("Best/x.jpg", jpeg("x"))
        clip_failure = make_clip(os.path.join(self.photos, "clip.mp4"))
        if clip_failure:
            self.fail(clip_failure)
        # The user's Trash, as the application finds it.
        self.trash = os.path.join(root, "xdg", "Trash", "files")
        os.makedirs(self.trash)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(root, "xdg"))
        self.harness = Harness(HARNESS, os.path.join(root, "data"), [self.photos], env)
        self.phone, info, _ = pair(self.harness)
        self.folder_id = info["folders"][0]["id"]
        self.session = "session-" + self.folder_id

    def tearDown(self):
        code = self.harness.close()
        self.tmp.cleanup()
        self.assertEqual(code, 0)

    def write(self, relative, data):
        with open(os.path.join(self.photos, relative), "wb") as f:
            f.write(data)

    def send(self, type_, expect=200, **fields):
        status, reply = self.phone.send(type_, **fields)
        self.assertEqual(status, expect, reply)
        return reply

    def images(self):
        """Every image of the session by file name."""
        reply = self.send("list_images", sessionId=self.session, cursor=None, limit=100)
        return {d["filename"]: d for d in reply["images"]}

    def decision(self, image_id, revision=1, action="delete", destination=None, image_revision="r"):
        return {"image": {"source": {"kind": "computer", "id": self.folder_id}, "id": image_id},
                "revision": revision, "expectedImageRevision": image_revision, "action": action,
                "destination": destination}


class BrowsingTest(ReviewTest):
    def test_sessions_pages_and_months(self):
        reply = self.send("list_sessions")
        self.assertEqual(reply["sessions"], [{
            "sessionId": self.session, "source": {"kind": "computer", "id": self.folder_id}, "name": "Holiday",
            "destinations": [{"destination": {"kind": "folder", "id": "Best"}, "name": "Best"}]}])

        first = self.send("list_images", sessionId=self.session, cursor=None, limit=2)
        self.assertEqual([d["filename"] for d in first["images"]], ["a.jpg", "b.jpg"])
        self.assertEqual(first["nextCursor"], "2")
        self.assertEqual(first["totalCount"], 4)
        rest = self.send("list_images", sessionId=self.session, cursor="2", limit=2)
        self.assertEqual([d["filename"] for d in rest["images"]], ["c.jpg", "clip.mp4"])
        self.assertIsNone(rest["nextCursor"])

        photo = first["images"][0]
        self.assertRegex(photo["revision"], "^[0-9a-f]{64}$")
        self.assertEqual((photo["width"], photo["height"]), (32, 24))
        self.assertEqual(photo["sizeBytes"], os.path.getsize(os.path.join(self.photos, "a.jpg")))
        self.assertNotIn("kind", photo)
        clip = rest["images"][1]
        self.assertEqual((clip["kind"], clip["container"], clip["playable"]), ("video", "mp4", True))
        self.assertEqual((clip["width"], clip["height"], clip["durationMs"]), (160, 120, 3000))

        self.send("list_images", expect=503, sessionId=self.session, cursor="x", limit=2)
        months = self.send("list_months", sessionId=self.session)["months"]
        self.assertEqual(months, [time.strftime("%Y-%m", time.gmtime(os.path.getmtime(self.photos + "/a.jpg")))])

        # A session the phone was not granted, or that does not exist.
        self.send("list_images", expect=403, sessionId="session-" + "0" * 32, cursor=None, limit=2)

    def test_previews_of_the_content_read(self):
        a = self.images()["a.jpg"]
        ready = self.send("preview", sessionId=self.session, image=a["image"], resolution="thumbnail")
        self.assertEqual(ready["type"], "preview_ready")
        self.assertEqual(ready["imageRevision"], a["revision"])
        status, headers, data = self.phone.get("/v1/previews/" + ready["previewId"])
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "image/jpeg")
        self.assertEqual(data[:2], b"\xff\xd8")
        self.assertEqual(len(data), ready["byteLength"])

        # Replaced on disk: the preview is of the new content, under its own
        # revision; removed: no preview at all.
        self.write("a.jpg", jpeg("changed a"))
        again = self.send("preview", sessionId=self.session, image=a["image"], resolution="thumbnail")
        self.assertNotEqual(again["imageRevision"], a["revision"])
        self.assertEqual(again["imageRevision"], self.images()["a.jpg"]["revision"])
        os.remove(os.path.join(self.photos, "a.jpg"))
        gone = self.send("preview", expect=503, sessionId=self.session, image=a["image"], resolution="thumbnail")
        self.assertEqual(gone["code"], "unavailable")

    def test_media_by_ranges_and_hls(self):
        clip = self.images()["clip.mp4"]
        path = "/%s/%s" % (self.session, clip["image"]["id"])
        with open(os.path.join(self.photos, "clip.mp4"), "rb") as f:
            content = f.read()
        status, headers, data = self.phone.get("/v1/media" + path, {"Range": "bytes=10-99"})
        self.assertEqual(status, 206)
        self.assertEqual(headers["content-type"], "video/mp4")
        self.assertEqual(data, content[10:100])
        # Without a range the whole (small) file comes as one span.
        status, headers, data = self.phone.get("/v1/media" + path)
        self.assertEqual(status, 206)
        self.assertEqual(headers["content-range"], "bytes 0-%d/%d" % (len(content) - 1, len(content)))
        self.assertEqual(data, content)
        photo = self.images()["b.jpg"]
        status, _, _ = self.phone.get("/v1/media/%s/%s" % (self.session, photo["image"]["id"]))
        self.assertNotEqual(status, 200)

        status, headers, playlist = self.phone.get("/v1/play" + path + "/index.m3u8")
        self.assertEqual(status, 200, playlist)
        self.assertTrue(playlist.startswith(b"#EXTM3U"))
        self.assertIn(b"0.ts", playlist)
        status, headers, segment = self.phone.get("/v1/play" + path + "/0.ts")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "video/mp2t")
        self.assertEqual(segment[:1], b"\x47")
        status, _, _ = self.phone.get("/v1/play" + path + "/2.ts")
        self.assertEqual(status, 404, "past the last of two segments")


class DecisionsTest(ReviewTest):
    def test_decisions_under_the_revision_rules(self):
        images = self.images()
        a, b = images["a.jpg"]["image"]["id"], images["b.jpg"]["image"]["id"]
        session = self.send("resume", sessionId=self.session, knownRevision=0)
        revision = session["revision"]
        self.assertEqual(session["decisions"], [])

        first = self.decision(a)
        saved = self.send("set_decision", sessionId=self.session, decision=first)
        self.assertEqual((saved["type"], saved["revision"], saved["decision"]), ("decision_saved", revision + 1, first))
        again = self.send("set_decision", sessionId=self.session, decision=first)
        self.assertEqual(again["revision"], revision + 1, "an identical resend changes nothing")
        stale = self.send("set_decision", expect=409, sessionId=self.session, decision=self.decision(a, revision=3))
        self.assertEqual(stale["code"], "stale_revision")
        moved = self.decision(b, action="keep", destination={"kind": "folder", "id": "Best"})
        self.assertEqual(self.send("set_decision", sessionId=self.session, decision=moved)["revision"], revision + 2)
        self.send("set_decision", expect=503, sessionId=self.session,
                  decision=self.decision(b, revision=2, action="keep", destination={"kind": "folder", "id": "Nope"}))
        self.send("set_decision", expect=503, sessionId=self.session, decision=self.decision("f" * 32))

        page = self.send("list_decisions", sessionId=self.session, expectedRevision=revision + 2, cursor=None,
                         limit=1)
        self.assertEqual(len(page["decisions"]), 1)
        self.assertEqual(page["nextCursor"], "1")
        self.send("list_decisions", expect=409, sessionId=self.session, expectedRevision=revision, cursor=None,
                  limit=1)

        self.send("reset_session", expect=409, sessionId=self.session, expectedRevision=revision)
        cleared = self.send("reset_session", sessionId=self.session, expectedRevision=revision + 2)
        self.assertEqual((cleared["type"], cleared["revision"], cleared["decisions"]), ("session", revision + 3, []))

    def test_decisions_survive_a_restart(self):
        a = self.images()["a.jpg"]["image"]["id"]
        saved = self.send("set_decision", sessionId=self.session, decision=self.decision(a))
        self.assertEqual(self.harness.close(), 0)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.tmp.name, "xdg"))
        self.harness = Harness(HARNESS, self.harness.data, [self.photos], env)
        self.phone.port = self.harness.port
        session = self.send("resume", sessionId=self.session, knownRevision=0)
        self.assertEqual(session["revision"], saved["revision"])
        self.assertEqual(session["decisions"], [saved["decision"]])


class FoldersTest(ReviewTest):
    def test_new_folders(self):
        made = self.send("create_folder", sessionId=self.session, name="  Trips  ")
        self.assertEqual(made, {"type": "folder_created", "sessionId": self.session, "requestId": made["requestId"],
                                "version": 2,
                                "destination": {"destination": {"kind": "folder", "id": "Trips"}, "name": "Trips"}})
        self.assertTrue(os.path.isdir(os.path.join(self.photos, "Trips")))
        self.assertEqual(self.send("create_folder", expect=409, sessionId=self.session, name="Trips")["code"],
                         "already_exists")
        # A name a phone could only see shortened (100 characters of two UTF-16 units).
        self.assertEqual(self.send("create_folder", expect=400, sessionId=self.session, name="\U0001F600" * 100)["code"],
                         "invalid_name")
        names = [d["name"] for d in self.send("list_sessions")["sessions"][0]["destinations"]]
        self.assertEqual(names, ["Best", "Trips"])

    def test_a_subfolder_opens_as_a_session_of_its_own(self):
        opened = self.send("open_subfolder", sessionId=self.session, destinationId="Best")
        self.assertEqual(opened["type"], "sessions")
        self.assertEqual(len(opened["sessions"]), 1)
        best = opened["sessions"][0]
        self.assertEqual(best["name"], "Best")
        self.assertNotEqual(best["source"]["id"], self.folder_id)
        # Granted to this phone: it is listed and browsable now.
        listed = [s["name"] for s in self.send("list_sessions")["sessions"]]
        self.assertEqual(sorted(listed), ["Best", "Holiday"])
        page = self.send("list_images", sessionId=best["sessionId"], cursor=None, limit=10)
        self.assertEqual([d["filename"] for d in page["images"]], ["x.jpg"])
        self.send("open_subfolder", expect=503, sessionId=self.session, destinationId="Missing")

    def test_a_linked_subfolder_is_never_opened(self):
        outside = os.path.join(self.tmp.name, "outside")
        os.mkdir(outside)
        with open(os.path.join(outside, "secret.jpg"), "wb") as f:
            f.write(jpeg("secret"))
        os.symlink(outside, os.path.join(self.photos, "Linked"))
        self.send("open_subfolder", expect=503, sessionId=self.session, destinationId="Linked")
        # "Best" swapped for a link after the phone saw it offered.
        shutil.rmtree(os.path.join(self.photos, "Best"))
        os.symlink(outside, os.path.join(self.photos, "Best"))
        self.send("open_subfolder", expect=503, sessionId=self.session, destinationId="Best")
        self.assertEqual([s["name"] for s in self.send("list_sessions")["sessions"]], ["Holiday"])


class BatchesTest(ReviewTest):
    def batch(self, batch_id, decisions, revision):
        return {"id": batch_id, "sessionId": self.session, "source": {"kind": "computer", "id": self.folder_id},
                "expectedSessionRevision": revision, "confirmedAt": "2026-01-02T03:04:05Z",
                "operations": [{"id": "%s-op-%d" % (batch_id, i + 1), "decision": d}
                               for i, d in enumerate(decisions)]}

    def decide(self, *decisions):
        revision = None
        for d in decisions:
            revision = self.send("set_decision", sessionId=self.session, decision=d)["revision"]
        return revision

    def test_a_batch_moves_real_files_and_is_undone_with_its_tokens(self):
        images = self.images()
        trash = self.decision(images["a.jpg"]["image"]["id"], image_revision=images["a.jpg"]["revision"])
        move = self.decision(images["b.jpg"]["image"]["id"], action="keep",
                             destination={"kind": "folder", "id": "Best"}, image_revision=images["b.jpg"]["revision"])
        revision = self.decide(trash, move)
        stale = self.batch("b1", [trash, move], revision - 1)
        self.assertEqual(self.send("apply_batch", expect=409, batch=stale)["code"], "stale_revision")
        batch = self.batch("b1", [trash, move], revision)
        unknown = self.send("batch_status", batch=batch)
        self.assertEqual((unknown["state"], [op["state"] for op in unknown["operations"]]),
                         ("unknown", ["unknown", "unknown"]))

        result = self.send("apply_batch", batch=batch)
        self.assertEqual(result["type"], "batch_result")
        self.assertEqual(result["result"]["batchId"], "b1")
        items = result["result"]["results"]
        self.assertEqual([item["status"] for item in items], ["applied", "applied"], items)
        # The photo went to the user's Trash, the other into the subfolder.
        self.assertFalse(os.path.exists(os.path.join(self.photos, "a.jpg")))
        trashed = [name for name in os.listdir(self.trash) if name.endswith("a.jpg")]
        self.assertEqual(len(trashed), 1)
        self.assertTrue(os.path.exists(os.path.join(self.photos, "Best", "b.jpg")))
        self.assertEqual(self.send("resume", sessionId=self.session, knownRevision=0)["decisions"], [])

        status = self.send("batch_status", batch=batch)
        self.assertEqual(status["state"], "complete")
        for op, item in zip(status["operations"], items):
            self.assertEqual((op["state"], op["undoToken"], op["completedAt"], op["undone"]),
                             ("applied", item["undoToken"], item["completedAt"], False))

        # The thumbnail of the file in the Trash, as reviewed.
        ready = self.send("operation_preview", sessionId=self.session, operationId="b1-op-1")
        self.assertEqual(ready["imageRevision"], images["a.jpg"]["revision"])
        status_code, _, data = self.phone.get("/v1/previews/" + ready["previewId"])
        self.assertEqual((status_code, data[:2]), (200, b"\xff\xd8"))

        wrong = self.send("undo_operation", sessionId=self.session, operationId="b1-op-1", undoRequestId="u1",
                          undoToken="0" * 64)
        self.assertEqual((wrong["status"], wrong["message"]), ("unavailable", "Undo is not available for this change."))
        undone = self.send("undo_operation", sessionId=self.session, operationId="b1-op-1", undoRequestId="u1",
                           undoToken=items[0]["undoToken"])
        self.assertEqual((undone["type"], undone["status"], undone["message"]), ("undo_result", "undone", None))
        self.assertTrue(os.path.exists(os.path.join(self.photos, "a.jpg")))
        self.assertEqual(os.listdir(self.trash), [])
        again = self.send("undo_operation", sessionId=self.session, operationId="b1-op-1", undoRequestId="u1",
                          undoToken=items[0]["undoToken"])
        self.assertEqual(again["status"], "already_undone")
        self.assertTrue(self.send("batch_status", batch=batch)["operations"][0]["undone"])

        # Sent again, nothing is moved twice.
        replay = self.send("apply_batch", batch=batch)
        self.assertEqual([item["status"] for item in replay["result"]["results"]],
                         ["already_applied", "already_applied"])
        self.assertTrue(os.path.exists(os.path.join(self.photos, "a.jpg")))

    def test_a_batch_of_another_session_is_refused(self):
        opened = self.send("open_subfolder", sessionId=self.session, destinationId="Best")
        best = opened["sessions"][0]
        x = self.send("list_images", sessionId=best["sessionId"], cursor=None, limit=10)["images"][0]
        d = self.decision(x["image"]["id"])
        d["image"]["source"]["id"] = best["source"]["id"]
        # Operations on images of the other session: refused as a message...
        revision = self.send("resume", sessionId=self.session, knownRevision=0)["revision"]
        self.send("apply_batch", expect=400, batch=self.batch("b2", [d], revision))
        # ... and, claiming this session's source, as decisions it does not hold.
        d["image"]["source"]["id"] = self.folder_id
        self.send("apply_batch", expect=409, batch=self.batch("b3", [d], revision))
        self.assertTrue(os.path.exists(os.path.join(self.photos, "Best", "x.jpg")))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_phone_review.py PATH_TO_PAIRING_HARNESS [unittest options]")
    HARNESS = sys.argv.pop(1)
    unittest.main()
