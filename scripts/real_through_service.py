#!/usr/bin/env python3
"""Calibrates the real photos through the running service, as cameras would deliver them.

Each snapshot's three stills (camN_last.jpg) are played as two-second H.264 videos to the
capture of one service started on a free loopback port; the service calibrates them and the
found bull is compared with the clicked centre in src_pts.json (scaled to the processing size).

    python3 scripts/real_through_service.py build/x86/src/tavik-x86 ../shared/realboards/dart-vader-detection

The photos are read where they lie; the videos are written to a temporary directory.
"""
import json
import math
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

CAMS = (0, 2, 4)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return json.loads(e.read() or b"null")


def picture_size(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout.strip()
    w, h = out.split(",")[:2]
    return int(w), int(h)


def clicked_centre(points):
    """The clicked centre, or where the diagonals 20|1-3|19 and 6|10-11|14 cross."""
    if "center" in points:
        return points["center"]
    try:
        (x1, y1), (x2, y2) = [(points[k]["x"], points[k]["y"]) for k in ("out_20_1", "out_3_19")]
        (x3, y3), (x4, y4) = [(points[k]["x"], points[k]["y"]) for k in ("out_6_10", "out_11_14")]
    except KeyError:
        return None
    d = (x1 - x2) * (y3 - y4) - (y1 - y2) * (x3 - x4)
    if abs(d) < 1e-9:
        return None
    a, b = x1 * y2 - y1 * x2, x3 * y4 - y3 * x4
    return {"x": (a * (x3 - x4) - (x1 - x2) * b) / d, "y": (a * (y3 - y4) - (y1 - y2) * b) / d}


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    binary, root = sys.argv[1], sys.argv[2]
    web_root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "x86", "web")
    snapshots = sorted(d for d in os.listdir(root) if os.path.isfile(os.path.join(root, d, "src_pts.json")))
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        first = True
        service = None
        rows = []
        try:
            for snap in snapshots:
                videos = []
                for cam in CAMS:
                    still = os.path.join(root, snap, f"cam{cam}_last.jpg")
                    video = os.path.join(tmp, f"{snap}_cam{cam}.mp4")
                    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-loop", "1", "-i", still, "-t", "2", "-r", "15",
                                    "-c:v", "libx264", "-pix_fmt", "yuv420p", video], check=True)
                    videos.append(video)
                if first:
                    service = subprocess.Popen([binary, "--host", "127.0.0.1", "--port", str(port), "--cams",
                                                ",".join(videos), "--data-dir", os.path.join(tmp, "data"),
                                                "--web-root", web_root],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    for _ in range(100):
                        try:
                            call(port, "GET", "/api/health")
                            break
                        except OSError:
                            time.sleep(0.1)
                    first = False
                else:
                    call(port, "PUT", "/api/cameras", {"sources": videos})
                # The capture opens the new sources and stores a few frames first.
                time.sleep(2.0)
                asked = int(time.time() * 1000)
                call(port, "POST", "/api/calibration/start")
                state = {}
                for _ in range(300):
                    state = call(port, "GET", "/api/state")["calibration"]
                    if (state.get("finished_at") or 0) >= asked:
                        break
                    time.sleep(0.1)
                clicks = json.load(open(os.path.join(root, snap, "src_pts.json")))
                for i, cam in enumerate(CAMS):
                    w, h = picture_size(os.path.join(root, snap, f"cam{cam}_last.jpg"))
                    centre = clicked_centre(clicks.get(f"src_{cam}", {}))
                    found = next((c for c in state.get("cameras", []) if c.get("index") == i), None)
                    if found is None or not found.get("valid"):
                        rows.append((snap, cam, None, False, (found or {}).get("reason")))
                        continue
                    bull = found["bull"]
                    dist = math.hypot(bull["x"] - centre["x"] * 1280 / w, bull["y"] - centre["y"] * 720 / h) if centre else None
                    rows.append((snap, cam, dist, found.get("oriented"), found.get("orientation")))
        finally:
            if service:
                service.terminate()
                service.wait(timeout=10)
    for snap, cam, dist, oriented, how in rows:
        d = "   --" if dist is None else f"{dist:5.1f}"
        print(f"{snap}/cam{cam}  bull {d} px from the clicked centre  oriented {'yes' if oriented else 'no '}  {how or ''}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
