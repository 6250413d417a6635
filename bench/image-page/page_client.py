"""page_client.py PORT TOKEN SESSION: times one "list_images" of up to 100
images over an established TLS connection and prints the seconds it took."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from phone_client import PhoneClient  # noqa: E402

port, token, session = int(sys.argv[1]), sys.argv[2], sys.argv[3]
phone = PhoneClient(port, token)
phone.control("list_sessions")  # the handshake is not part of the measure
start = time.monotonic()
page = phone.control("list_images", sessionId=session, cursor=None, limit=100)
took = time.monotonic() - start
phone.close()
if len(page["images"]) != 100:
    sys.exit("page_client: %d images described, not 100" % len(page["images"]))
print("%.6f" % took)
