"""preview_client.py PORT TOKEN SESSION RESOLUTION: fetches the preview of
every image of the session (their ids read first) with 4 concurrent clients,
each asking for one preview ("preview", then the bytes) at a time over its
own kept-alive TLS connection; prints the seconds the 4 took together."""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from phone_client import PhoneClient  # noqa: E402

port, token, session, resolution = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
CLIENTS = 4

# The image references come from a phone's pages; listing is not measured.
lister = PhoneClient(port, token)
images = []
cursor = None
while True:
    page = lister.control("list_images", sessionId=session, cursor=cursor, limit=100)
    images += [d["image"] for d in page["images"]]
    cursor = page["nextCursor"]
    if cursor is None:
        break
lister.close()

clients = [PhoneClient(port, token) for _ in range(CLIENTS)]
for client in clients:
    client.control("list_sessions")  # handshakes before the clock starts
lock = threading.Lock()
queue = list(images)
failures = []
fetched = []


def work(client):
    while True:
        with lock:
            if not queue:
                return
            image = queue.pop()
        try:
            ready = client.control("preview", sessionId=session, image=image, resolution=resolution)
            data = client.fetch("/v1/previews/" + ready["previewId"])
            with lock:
                fetched.append(len(data))
        except Exception as error:  # noqa: BLE001 - reported below
            with lock:
                failures.append(str(error))
            return


start = time.monotonic()
threads = [threading.Thread(target=work, args=(client,)) for client in clients]
for t in threads:
    t.start()
for t in threads:
    t.join()
took = time.monotonic() - start
for client in clients:
    client.close()
if failures or len(fetched) != len(images):
    sys.exit("preview_client: %d of %d previews; %s" % (len(fetched), len(images), failures[:1]))
print("%.6f" % took)
