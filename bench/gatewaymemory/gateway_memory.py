#!/usr/bin/env python3
"""Resident memory of the web gateway while 1 GiB goes down and 1 GiB goes up through it.

Runs the browser tests' fixture (stand-in cloud with the gateway and a linked node, one
process), downloads a 1 GiB file through /api/file and uploads 1 GiB through /api/upload in
the page's 8 MiB slices, and samples the fixture's resident set size meanwhile. Not a test:
run it by hand on a quiet machine, once, for instance

    nice -n 10 python3 bench/gatewaymemory/gateway_memory.py build/tests/web/kestrom-webfixture

The figure covers the gateway and the node together; both move file content in fixed steps.
"""

import http.client
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

GIB = 1024 * 1024 * 1024
SLICE = 8 * 1024 * 1024


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def main():
    fixture = sys.argv[1] if len(sys.argv) > 1 else "build/tests/web/kestrom-webfixture"
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    process = subprocess.Popen([fixture], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    ready = json.loads(process.stdout.readline())
    url = urllib.parse.urlparse(ready["url"])
    host, share = ready["host"], ready["share"]
    with open(os.path.join(share, "big.bin"), "wb") as big:
        big.truncate(GIB)  # sparse: the disk is not the subject here

    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # loopback, the fixture's own throw-away CA

    def connection():
        return http.client.HTTPSConnection(url.hostname, url.port, context=context, timeout=600)

    c = connection()
    c.request("POST", "/api/signin", body="user=%s&password=%s" % (ready["user"], ready["password"]),
              headers={"Content-Type": "application/x-www-form-urlencoded"})
    reply = c.getresponse()
    cookie = reply.getheader("Set-Cookie").split(";")[0]
    csrf = json.loads(reply.read())["csrf"]
    c.close()

    samples = []
    done = threading.Event()

    def sample():
        while not done.is_set():
            samples.append(status_kib(process.pid, "VmRSS"))
            time.sleep(0.1)

    time.sleep(1)
    before = status_kib(process.pid, "VmRSS")
    sampler = threading.Thread(target=sample)
    sampler.start()

    started = time.time()
    c = connection()
    c.request("GET", f"/api/file?path=/{host}/docs/big.bin", headers={"Cookie": cookie})
    reply = c.getresponse()
    received = 0
    while True:
        chunk = reply.read(1024 * 1024)
        if not chunk:
            break
        received += len(chunk)
    c.close()
    download_seconds = time.time() - started
    after_download = status_kib(process.pid, "VmRSS")
    download_peak = max(samples)

    started = time.time()
    zeros = bytes(SLICE)
    marks = []  # RSS after each 256 MiB uploaded
    offset = 0
    while offset < GIB:
        c = connection()
        c.request("POST", f"/api/upload?path=/{host}/docs/up.bin&offset={offset}", body=zeros,
                  headers={"Cookie": cookie, "X-CSRF-Token": csrf, "Origin": ready["url"],
                           "Content-Type": "application/octet-stream"})
        reply = c.getresponse()
        reply.read()
        c.close()
        if reply.status != 200:
            print("upload failed at", offset, reply.status)
            break
        offset += SLICE
        if offset % (256 * 1024 * 1024) == 0:
            marks.append(status_kib(process.pid, "VmRSS"))
    upload_seconds = time.time() - started
    done.set()
    sampler.join()
    after_upload = status_kib(process.pid, "VmRSS")
    high_water = status_kib(process.pid, "VmHWM")
    uploaded = os.path.getsize(os.path.join(share, "up.bin"))

    process.stdin.close()
    process.wait(timeout=60)

    mib = lambda kib: f"{kib / 1024:.1f} MiB"
    print(f"download: {received} bytes in {download_seconds:.1f} s")
    print(f"upload:   {uploaded} bytes on disk in {upload_seconds:.1f} s")
    print(f"RSS before {mib(before)}, after download {mib(after_download)} (peak {mib(download_peak)}), "
          f"after upload {mib(after_upload)}, peak sampled {mib(max(samples))}, VmHWM {mib(high_water)}")
    print("RSS after each 256 MiB uploaded: " + ", ".join(mib(mark) for mark in marks))
    return 0 if received == GIB and uploaded == GIB else 1


if __name__ == "__main__":
    sys.exit(main())
