#!/usr/bin/env python3
"""Runs every Tavik benchmark in one go and prints one table: row, median, floor, ratio, goal.

Called by scripts/bench.sh after the Release build. Sections:
  engine       DetectionEngine::process (still board, judging cycle) beside grey + absdiff
  calibration  calibrateMultipleCameras on three simulator views, in total and per camera
  snapshot     applyDigitalView and the snapshot picture path beside a copy / a plain encode
  http         wrk against tavik-x86 and against bench/min_http_server
  e2e          impact frame of a simulated throw -> its "dart" journal entry, on a shaken and on a
               rigid rig; resident memory
  stream       POST /api/game/dart -> its "journal" event at each of 32 open event streams
  busy         GET /api/state and a snapshot while calibrations run on the simulator's videos
  soak         32 event streams for 60 s while the engine runs (entries each client got, memory
               beside 60 s without streams); by hand: --only soak
The full results go to a JSON file (--json) as well; python3 standard library only.
"""

import argparse
import json
import os
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SECTIONS = ("engine", "calibration", "snapshot", "http", "e2e", "stream", "busy", "soak")
# Run when --only is not given; the soak takes minutes and is asked for by name.
DEFAULT_SECTIONS = ("engine", "calibration", "snapshot", "http", "e2e", "stream", "busy")


def note(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Google Benchmark programs
# ---------------------------------------------------------------------------------------------

TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def run_gbench(build, name, bench_filter, out_dir):
    exe = os.path.join(build, "bench", name)
    out = os.path.join(out_dir, name + ".json")
    note(f"== {name} ({bench_filter})")
    cmd = [exe, f"--benchmark_filter={bench_filter}", f"--benchmark_out={out}", "--benchmark_out_format=json"]
    # The program's own table and the stages' log lines go to a file; the summary is ours.
    with open(os.path.join(out_dir, name + ".log"), "wb") as log:
        subprocess.run(cmd, check=True, stdout=log, stderr=subprocess.STDOUT, cwd=out_dir)
    with open(out, encoding="utf-8") as f:
        return json.load(f)


def median_entry(report, base, arg=None):
    """The median aggregate of benchmark `base` (with argument `arg`), or None."""
    for entry in report.get("benchmarks", []):
        if entry.get("run_type") != "aggregate" or entry.get("aggregate_name") != "median":
            continue
        parts = entry.get("run_name", "").split("/")
        if parts[0] != base:
            continue
        if arg is not None and (len(parts) < 2 or parts[1] != str(arg)):
            continue
        if entry.get("error_occurred"):
            return None
        return entry
    return None


def bench_error(report, base):
    for entry in report.get("benchmarks", []):
        if entry.get("run_name", "").split("/")[0] == base and entry.get("error_occurred"):
            return entry.get("error_message", "error")
    return None


def entry_ms(entry):
    return entry["real_time"] * TO_MS[entry.get("time_unit", "ns")]


# ---------------------------------------------------------------------------------------------
# Rows of the table
# ---------------------------------------------------------------------------------------------

class Table:
    def __init__(self):
        self.rows = []

    def add(self, row, median=None, floor=None, unit="ms", goal=None, goal_ok=None, detail="", **extra):
        ratio = median / floor if median is not None and floor else None
        self.rows.append({"row": row, "median": median, "floor": floor, "ratio": ratio, "unit": unit,
                          "goal": goal, "goal_met": goal_ok(median, ratio) if goal_ok and median is not None
                          else None, "detail": detail, **extra})

    def failed(self, row, reason):
        self.rows.append({"row": row, "median": None, "floor": None, "ratio": None, "unit": "", "goal": None,
                          "goal_met": None, "detail": "FEL: " + reason})


def fmt_value(value, unit):
    if value is None:
        return "-"
    if unit == "ms":
        if value >= 100:
            return f"{value:.0f} ms"
        if value >= 1:
            return f"{value:.2f} ms"
        return f"{value * 1000:.1f} µs"
    if unit == "MiB":
        return f"{value:.1f} MiB"
    return f"{value:g} {unit}"


def render_table(rows):
    head = ["row", "median", "floor", "ratio", "goal", "detail"]
    body = []
    for r in rows:
        goal = r["goal"] or ""
        if r["goal_met"] is not None:
            goal += " ok" if r["goal_met"] else " MISSED"
        body.append([r["row"], fmt_value(r["median"], r["unit"]), fmt_value(r["floor"], r["unit"]),
                     f"{r['ratio']:.2f}×" if r["ratio"] is not None else "-", goal.strip(), r["detail"]])
    widths = [max(len(line[i]) for line in [head] + body) for i in range(len(head))]
    out = ["| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |",
           "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for line in body:
        out.append("| " + " | ".join(c.ljust(w) for c, w in zip(line, widths)) + " |")
    return "\n".join(out)


# ---------------------------------------------------------------------------------------------
# engine, calibration, snapshot
# ---------------------------------------------------------------------------------------------

def section_engine(args, table, raw):
    report = run_gbench(args.build, "engine_bench", ".", args.work)
    raw["engine"] = report
    still, floor_still = median_entry(report, "BM_EngineStillBoard"), median_entry(report, "BM_FloorStillBoard")
    if still and floor_still:
        table.add("DetectionEngine::process, still board (3 × 1280×720)", entry_ms(still), entry_ms(floor_still),
                  goal="≤ 3× floor", goal_ok=lambda m, r: r <= 3.0,
                  detail="floor: 3 × (BGR→grey + absdiff), same frames, same run")
    else:
        table.failed("DetectionEngine::process, still board", bench_error(report, "BM_EngineStillBoard") or "saknas")
    judging, floor_dart = median_entry(report, "BM_EngineJudgingCycle"), median_entry(report, "BM_FloorDartBoard")
    if judging and floor_dart:
        table.add("DetectionEngine::process, judging cycle", entry_ms(judging), entry_ms(floor_dart),
                  goal="≤ 40 ms", goal_ok=lambda m, r: m <= 40.0,
                  detail=f"pull-out judging {judging.get('clear_judging_ms', 0):.1f} ms; "
                         f"score right {judging.get('score_correct', 0) * 100:.0f} %")
    else:
        table.failed("DetectionEngine::process, judging cycle",
                     bench_error(report, "BM_EngineJudgingCycle") or "saknas")


def section_calibration(args, table, raw):
    report = run_gbench(args.build, "calibration_bench", "BM_CalibrateMultipleCameras|BM_CalibrateSingleCamera",
                        args.work)
    raw["calibration"] = report
    total = median_entry(report, "BM_CalibrateMultipleCameras")
    if total:
        table.add("calibrateMultipleCameras, 3 simulator views", entry_ms(total), goal="< 1500 ms",
                  goal_ok=lambda m, r: m < 1500.0,
                  detail=f"valid cameras {int(total.get('valid_cameras', 0))}/3; "
                         f"CPU of all threads {total.get('process_cpu_ms', 0):.0f} ms")
    else:
        table.failed("calibrateMultipleCameras", bench_error(report, "BM_CalibrateMultipleCameras") or "saknas")
    for index, name in enumerate(("TOP", "MIDDLE", "BOTTOM")):
        single = median_entry(report, "BM_CalibrateSingleCamera", index)
        if single:
            table.add(f"  calibration, camera {index} ({name})", entry_ms(single))
        else:
            table.failed(f"  calibration, camera {index}", "saknas")


def section_snapshot(args, table, raw):
    report = run_gbench(args.build, "snapshot_bench", ".", args.work)
    raw["snapshot"] = report
    copy = median_entry(report, "BM_FrameCopy")
    for arg, label in ((10, "zoom 1"), (20, "zoom 2")):
        view = median_entry(report, "BM_ApplyDigitalView", arg)
        if view and copy:
            table.add(f"applyDigitalView 1280×720, {label}", entry_ms(view), entry_ms(copy),
                      detail="floor: copying the frame (clone)")
    path, encode = median_entry(report, "BM_SnapshotPath"), median_entry(report, "BM_ImencodeOnly")
    if path and encode:
        table.add("snapshot path: view, 640 wide, JPEG q78", entry_ms(path), entry_ms(encode),
                  detail="floor: cv::imencode alone of the same 640-wide picture")


# ---------------------------------------------------------------------------------------------
# processes and HTTP helpers
# ---------------------------------------------------------------------------------------------

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(port, method, path, body=None, timeout=10):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def wait_http(port, path, process, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"processen avslutades med status {process.returncode}")
        try:
            status, _ = http(port, "GET", path, timeout=1)
            if status in (200, 404):
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError(f"svarar inte på port {port}")


def stop_process(process, timeout=20):
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def start_service(args, port, workdir, cams=None):
    data_dir = os.path.join(workdir, "data")
    os.makedirs(data_dir, exist_ok=True)
    cmd = [os.path.join(args.build, "x86", "src", "tavik-x86"), "--host", "127.0.0.1", "--port", str(port),
           "--web-root", os.path.join(args.root, "x86", "web"), "--data-dir", data_dir]
    if cams:
        cmd += ["--cams", ",".join(cams)]
    log = open(os.path.join(workdir, "service.log"), "wb")
    process = subprocess.Popen(cmd, cwd=workdir, stdout=log, stderr=subprocess.STDOUT)
    log.close()
    return process


def run_wrk(args, url, mode=None):
    script = os.path.join(args.root, "bench", "wrk_bench.lua")
    cmd = ["wrk", "-t2", f"-c{args.connections}", f"-d{args.duration}s", "--timeout", "5s", "-s", script, url]
    if mode:
        cmd += ["--", mode]
    note("   " + " ".join(cmd))
    output = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    for line in output.splitlines():
        if line.startswith("WRK_JSON "):
            return json.loads(line[len("WRK_JSON "):])
    raise RuntimeError("wrk gav inget resultat:\n" + output)


def vm_status(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/status", encoding="utf-8") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(rest.split()[0]) / 1024.0  # kB -> MiB
    except OSError:
        pass
    return values


# ---------------------------------------------------------------------------------------------
# HTTP: the service beside the minimal server
# ---------------------------------------------------------------------------------------------

def section_http(args, table, raw):
    workdir = tempfile.mkdtemp(prefix="service_", dir=args.work)
    port = free_port()
    note(f"== HTTP: tavik-x86 on 127.0.0.1:{port} (no cameras), wrk {args.connections} connections, "
         f"{args.duration} s")
    service = start_service(args, port, workdir)
    results = {}
    try:
        wait_http(port, "/api/health", service)
        status, _ = http(port, "POST", "/api/game/start", {"players": ["Anna", "Bo"]})
        if status != 200:
            raise RuntimeError(f"/api/game/start svarade {status}")
        # Darts first: afterwards the journal (50 entries) and the game history are as full as in a
        # long game, and the state route is measured on that document.
        results["service_dart"] = run_wrk(args, f"http://127.0.0.1:{port}/api/game/dart", "dart")
        state_body = http(port, "GET", "/api/state")[1]
        http(port, "POST", "/api/game/board-clear")
        dart_status, dart_body = http(port, "POST", "/api/game/dart", {"score": "MISS"})
        results["service_state"] = run_wrk(args, f"http://127.0.0.1:{port}/api/state")
        results["service_memory"] = vm_status(service.pid)
    finally:
        stop_process(service)

    state_file = os.path.join(workdir, "state_body.json")
    dart_file = os.path.join(workdir, "dart_body.json")
    with open(state_file, "wb") as f:
        f.write(state_body)
    with open(dart_file, "wb") as f:
        f.write(dart_body)
    results["bodies"] = {"state_bytes": len(state_body), "dart_bytes": len(dart_body), "dart_status": dart_status}

    port = free_port()
    note(f"== HTTP: min_http_server on 127.0.0.1:{port}, same bodies ({len(state_body)} and {len(dart_body)} bytes)")
    minimal = subprocess.Popen([os.path.join(args.build, "bench", "min_http_server"), "--port", str(port),
                                "--state-body", state_file, "--dart-body", dart_file],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_http(port, "/api/state", minimal)
        results["minimal_state"] = run_wrk(args, f"http://127.0.0.1:{port}/api/state")
        results["minimal_dart"] = run_wrk(args, f"http://127.0.0.1:{port}/api/game/dart", "dart")
    finally:
        stop_process(minimal)
    raw["http"] = results

    def detail(svc, floor, extra=""):
        return (f"req/s {svc['rps']:.0f} vs {floor['rps']:.0f}; p90 {svc['p90_ms']:.2f} vs {floor['p90_ms']:.2f} ms; "
                f"p99 {svc['p99_ms']:.2f} vs {floor['p99_ms']:.2f} ms{extra}")

    s, m = results["service_state"], results["minimal_state"]
    table.add("HTTP GET /api/state, p50 latency", s["p50_ms"], m["p50_ms"], goal="≤ 2× minimal server",
              goal_ok=lambda med, r: r <= 2.0, detail=detail(s, m, f"; body {len(state_body)} B"))
    s, m = results["service_dart"], results["minimal_dart"]
    accepted = s["darts"] - s["rejected"]
    table.add("HTTP POST /api/game/dart, p50 latency", s["p50_ms"], m["p50_ms"],
              detail=detail(s, m, f"; darts {s['darts']} ({accepted} accepted, {s['rejected']} turn full), "
                                  f"board-clear {s['clears']}, other errors {s['failures'] + s['socket_errors']}"))


# ---------------------------------------------------------------------------------------------
# end to end: impact frame -> journal entry, and resident memory while detecting
# ---------------------------------------------------------------------------------------------

# The rigs a throw is timed on: the default scene, whose cameras shake on impact, and the same
# scene with the cameras on a rigid mount.
RIGS = {"shaken": ("bench_mocks", []), "rigid": ("bench_mocks_rigid", ["--shake", "0"])}


def ensure_mocks(args, rig="shaken"):
    folder, flags = RIGS[rig]
    out = os.path.join(args.build, folder)
    sim = os.path.join(args.build, "tools", "board_sim", "board_sim")
    truth = os.path.join(out, "truth.json")
    if not os.path.exists(truth) or os.path.getmtime(truth) < os.path.getmtime(sim):
        note(f"== rendering the simulator's default scene ({rig} rig) into {out} (15 s on an idle machine)")
        with open(os.path.join(args.work, "board_sim.log"), "wb") as log:
            subprocess.run([sim, "--out", out] + flags, check=True, stdout=log, stderr=subprocess.STDOUT)
    with open(truth, encoding="utf-8") as f:
        return out, json.load(f)


def seek_frames(truth):
    """File frame each camera's capture reads first: the capture seeks a video file to
    fps × lead-in (CAP_PROP_POS_FRAMES, which OpenCV truncates to a whole frame)."""
    return [int(truth["fps"] * cam["lead_in_s"]) for cam in truth["cameras"]]


def scripted_throws(truth, passes):
    """Every throw over `passes` loops of the files: scene time unwrapped over the loops, its
    round (unique over the loops), and per camera the capture sequence number (1 = the first
    frame the capture stored) of the first frame that shows the dart."""
    period = truth["duration_s"]
    frames = truth["frames_per_file"]
    seeks = seek_frames(truth)
    rounds = len(truth["removals"])
    out = []
    for loop in range(passes):
        for th in truth["throws"]:
            reads = []
            for cam, first in enumerate(th["first_frame"]):
                offset = first - seeks[cam]
                if offset < 0:  # shown only after the file wrapped around
                    offset += frames
                reads.append(offset + loop * frames + 1)
            removal = truth["removals"][th["round"]]
            out.append({"loop": loop, "round": loop * rounds + th["round"], "score": th["score"],
                        "scene_s": th["time_s"] + loop * period, "reads": reads,
                        "removal_start_s": removal["start_s"] + loop * period,
                        "removal_end_s": removal["end_s"] + loop * period})
    return out


def frame_time(samples, cam, read):
    """Wall time (ms) at which camera `cam` stored frame number `read`: after the last poll that
    still saw fewer frames was sent, before the first poll that saw it was answered.
    Returns (middle of that bracket, half its width), or None when no poll bracketed it."""
    before = None
    for sent, received, seqs in samples:
        if seqs[cam] >= read:
            if before is None:
                return None
            return (before + received) / 2.0, (received - before) / 2.0
        before = sent
    return None


def section_e2e(args, table, raw):
    for rig in RIGS:
        e2e_on_rig(args, table, raw, rig)


def e2e_on_rig(args, table, raw, rig):
    mocks, truth = ensure_mocks(args, rig)
    cams = [os.path.join(mocks, cam["file"]) for cam in truth["cameras"]]
    workdir = tempfile.mkdtemp(prefix="e2e_", dir=args.work)
    port = free_port()
    fps = truth["fps"]
    period = truth["duration_s"]
    note(f"== end to end, {rig} rig: tavik-x86 on the simulator's videos, {args.rounds} rounds after the engine starts")
    service = start_service(args, port, workdir, cams)
    samples = []       # (poll sent ms, answer received ms, [sequence of each camera])
    events = {}        # journal entries by id
    memory = []        # VmRSS samples while the engine runs
    hwm = 0.0
    calibration = None
    engine_scene = None
    engine_poll = 0
    restarts = 0

    # Stretches of scene time with an empty, still board: from half a second after a sweep to
    # a second and a half before the next throw (wrapping round the loop).
    throws_s = sorted(th["time_s"] for th in truth["throws"])
    windows = []
    for removal in truth["removals"]:
        later = [t for t in throws_s if t > removal["end_s"]]
        windows.append((removal["end_s"] + 0.5, (later[0] if later else throws_s[0] + period) - 1.5))

    def in_window(scene_s, window):
        t = scene_s % period
        return window[0] <= t <= window[1] or window[0] <= t + period <= window[1]

    def quiet(scene_s):
        return any(in_window(scene_s, w) for w in windows)

    longest = max(windows, key=lambda w: w[1] - w[0])
    calibrate_window = (longest[0], longest[0] + 2.0)
    judged = []
    observe_until = None
    try:
        wait_http(port, "/api/health", service)
        http(port, "POST", "/api/game/start", {"players": ["Anna", "Bo"]})
        calibration_started = False
        last_memory = 0.0
        deadline = time.time() + 600  # a loop and a half of waiting plus the rounds, even on a slow machine
        while time.time() < deadline:
            if service.poll() is not None:
                raise RuntimeError(f"tjänsten avslutades med status {service.returncode}")
            sent = time.time() * 1000.0
            status, body = http(port, "GET", "/api/state")
            received = time.time() * 1000.0
            state = json.loads(body)
            seqs = [cam["sequence"] for cam in state["cameras"]["cameras"]]
            samples.append((sent, received, seqs))
            for entry in state["events"]:
                events[entry["id"]] = entry
            # Camera 1's n-th frame shows scene time (n - 1) / fps, unwrapped over the loops.
            scene = max(seqs[0] - 1, 0) / fps
            if not calibration_started and state["cameras"]["ready"]:
                # Calibrate early in the longest empty stretch: averaging takes 24 frames 45 ms
                # apart, which a loaded machine stretches to seconds, and a dart in them would
                # stay in the empty-board reference.
                if in_window(scene, calibrate_window):
                    status, _ = http(port, "POST", "/api/calibration/start")
                    calibration_started = status == 202
            calibration = state["calibration"]
            if calibration.get("state") == "error":
                raise RuntimeError("kalibreringen misslyckades: " + calibration.get("message", ""))
            running = state["engine"]["running"]
            if running and engine_scene is None and not quiet(scene):
                # The calibration started the engine while darts or the hand may be in view; start
                # it again on a clear, still board, as a player would after calibrating.
                http(port, "POST", "/api/engine/stop")
                restarts += 1
                running = False
            if not running and engine_scene is None and restarts and quiet(scene):
                status, _ = http(port, "POST", "/api/engine/start")
                if status != 200:
                    raise RuntimeError(f"/api/engine/start svarade {status}")
            if running and engine_scene is None:
                engine_scene = scene
                engine_poll = len(samples)
                # Whole rounds only, begun at least a second after the engine started.
                throws = scripted_throws(truth, int(scene / period) + args.rounds + 2)
                first_of_round = {}
                for th in throws:
                    first_of_round.setdefault(th["round"], th["scene_s"])
                rounds = sorted(r for r, t in first_of_round.items() if t >= engine_scene + 1.0)[:args.rounds]
                judged = [th for th in throws if th["round"] in rounds]
                observe_until = max(th["removal_end_s"] for th in judged) + 2.0
            if running and received - last_memory >= 500:
                values = vm_status(service.pid)
                if "VmRSS" in values:
                    memory.append(values["VmRSS"])
                    hwm = max(hwm, values.get("VmHWM", 0.0))
                last_memory = received
            if observe_until is not None and min(seqs) - 1 >= observe_until * fps:
                break
            time.sleep(args.poll_ms / 1000.0)
        else:
            raise RuntimeError("tidsgränsen (600 s) nåddes")
    finally:
        stop_process(service)

    journal = sorted(events.values(), key=lambda e: e["id"])
    detections = [e for e in journal if e["type"] == "dart" and e["message"].startswith("Detekterat kast: ")]
    for th in judged:
        times = [frame_time(samples, cam, read) for cam, read in enumerate(th["reads"])]
        known = [t for t in times if t is not None]
        # The impact is the first moment any camera's stored frame shows the dart.
        th["impact_ms"], th["clock_ms"] = min(known) if known else (None, None)
    measured = []
    for pos, th in enumerate(judged):
        if th["impact_ms"] is None:
            continue
        # Its entry lies between its impact and the next throw's impact (or its round's sweep).
        last = judged[pos + 1]["impact_ms"] if pos + 1 < len(judged) and judged[pos + 1]["round"] == th["round"] \
            else th["impact_ms"] + (th["removal_start_s"] - th["scene_s"]) * 1000.0
        hit = next((d for d in detections if th["impact_ms"] < d["timestamp"] <= last), None)
        th["journal_ms"] = hit["timestamp"] if hit else None
        th["detected"] = hit["message"][len("Detekterat kast: "):] if hit else None
        th["latency_ms"] = hit["timestamp"] - th["impact_ms"] if hit else None
        if hit and isinstance(hit.get("details"), dict):
            detection = hit["details"].get("detection", {})
            th["event_ms"] = detection.get("timestamp")
            th["processing_time_ms"] = detection.get("processing_time")
        measured.append(th)
    raw["e2e_" + rig] = {"throws": measured, "engine_start_scene_s": engine_scene, "engine_restarts": restarts,
                  "polls": len(samples),
                  "memory_mib": memory, "vm_hwm_mib": hwm, "calibration": calibration,
                  "journal": [{k: e.get(k) for k in ("id", "type", "message", "timestamp")} for e in journal]}

    latencies = [m["latency_ms"] for m in measured if m["latency_ms"] is not None]
    right = sum(1 for m in measured if m["detected"] == m["score"])
    if latencies:
        clock = max(m["clock_ms"] for m in measured)
        table.add(f"throw to journal entry, {rig} rig (impact frame → \"dart\" entry)", statistics.median(latencies),
                  goal="< 600 ms", goal_ok=lambda m, r: m < 600.0,
                  detail=f"{len(latencies)} of {len(measured)} throws detected, min {min(latencies):.0f}, "
                         f"max {max(latencies):.0f} ms; score right {right}/{len(measured)}; "
                         f"impact clock ±{clock:.0f} ms")
    else:
        table.failed(f"throw to journal entry, {rig} rig", f"inga detekterade kast av {len(measured)}")
    # The poller's own requests are a light-load sample of the state route while the engine runs.
    waits = sorted(received - sent for sent, received, _ in samples[engine_poll:])
    if waits:
        def pct(q):
            return waits[min(len(waits) - 1, int(q * len(waits)))]
        table.add(f"HTTP GET /api/state while detecting, 1 client, {rig} rig", pct(0.5),
                  detail=f"{len(waits)} polls; p90 {pct(0.9):.1f}, p99 {pct(0.99):.1f}, max {waits[-1]:.1f} ms "
                         f"(never waits for a detection cycle)")
    if memory:
        table.add(f"resident memory of tavik-x86 while detecting (VmRSS), {rig} rig", statistics.median(memory),
                  unit="MiB",
                  detail=f"max {max(memory):.1f} MiB; VmHWM {hwm:.1f} MiB (peak since start, calibration included)")


# ---------------------------------------------------------------------------------------------
# live events: streams, a state answer while calibrating, the soak
# ---------------------------------------------------------------------------------------------

JOURNAL_ID = re.compile(rb"event: journal\nid: (\d+)\n")


class Streams:
    """`count` open /api/events streams read by one selector loop (no thread per stream, so
    arrival times are not skewed by the interpreter's lock). Per stream: the journal ids in the
    order they arrived and the arrival time of each (time.perf_counter(), ms)."""

    def __init__(self, port, count, last_event_id=None):
        self.selector = selectors.DefaultSelector()
        self.streams = []
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            head = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
            if last_event_id is not None:
                head += f"Last-Event-ID: {last_event_id}\r\n"
            sock.sendall((head + "\r\n").encode())
            sock.setblocking(False)
            stream = {"sock": sock, "buffer": b"", "ids": [], "at": {}, "status": None, "closed": False}
            self.selector.register(sock, selectors.EVENT_READ, stream)
            self.streams.append(stream)

    def pump(self, timeout):
        for key, _ in self.selector.select(timeout):
            stream = key.data
            now = time.perf_counter() * 1000.0
            try:
                data = stream["sock"].recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                stream["closed"] = True
                self.selector.unregister(stream["sock"])
                continue
            stream["buffer"] += data
            if stream["status"] is None and b"\r\n" in stream["buffer"]:
                stream["status"] = int(stream["buffer"].split(b" ", 2)[1])
            # Parsed ids are cut off; the tail may hold the start of the next event.
            end = 0
            for match in JOURNAL_ID.finditer(stream["buffer"]):
                entry = int(match.group(1))
                stream["ids"].append(entry)
                stream["at"].setdefault(entry, now)
                end = match.end()
            keep = stream["buffer"][end:]
            stream["buffer"] = keep[-4096:] if len(keep) > 4096 else keep

    def wait(self, condition, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if condition():
                return True
            self.pump(0.05)
        return condition()

    def have(self, entry):
        return all(entry in s["at"] for s in self.streams)

    def close(self):
        for stream in self.streams:
            if not stream["closed"]:
                self.selector.unregister(stream["sock"])
            stream["sock"].close()


def newest_id(port):
    events = json.loads(http(port, "GET", "/api/state")[1])["events"]
    return events[0]["id"] if events else 0


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def section_stream(args, table, raw):
    workdir = tempfile.mkdtemp(prefix="stream_", dir=args.work)
    port = free_port()
    note(f"== live events: tavik-x86 on 127.0.0.1:{port} (no cameras), 32 streams, {args.stream_darts} darts")
    service = start_service(args, port, workdir)
    latencies = []
    try:
        wait_http(port, "/api/health", service)
        http(port, "POST", "/api/game/start", {"players": ["Anna", "Bo"]})
        streams = Streams(port, 32)
        if not streams.wait(lambda: all(s["status"] == 200 for s in streams.streams), 10):
            raise RuntimeError("32 strömmar öppnades inte")
        darts = 0
        while darts < args.stream_darts:
            # Three darts, then the board-clear confirmation the finished turn waits for.
            for path, body in [("/api/game/dart", b'{"score":"MISS"}')] * 3 + [("/api/game/board-clear", b"")]:
                expected = newest_id(port) + 1
                # A fresh connection each time: the server closes a keep-alive one after five requests.
                connection = socket.create_connection(("127.0.0.1", port), timeout=10)
                request = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           f"Content-Length: {len(body)}\r\n\r\n").encode() + body
                sent = time.perf_counter() * 1000.0
                connection.sendall(request)
                if not streams.wait(lambda: streams.have(expected), 10):
                    raise RuntimeError(f"posten {expected} kom inte fram till alla strömmar")
                # The answer is read after the events: the entry is on its way before the answer.
                answer = b""
                while b"\r\n\r\n" not in answer or len(answer.split(b"\r\n\r\n", 1)[1]) < int(
                        re.search(rb"Content-Length: (\d+)", answer).group(1)):
                    answer += connection.recv(65536)
                connection.close()
                if path == "/api/game/dart":
                    latencies += [s["at"][expected] - sent for s in streams.streams]
                    darts += 1
        streams.close()
    finally:
        stop_process(service)
    raw["stream"] = {"latencies_ms": latencies}
    table.add("dart → its journal event, 32 streams open, p50", percentile(latencies, 0.5),
              goal="< 5 ms", goal_ok=lambda m, r: m < 5.0,
              detail=f"{args.stream_darts} darts × 32 streams; POST sent → event read by the client")
    table.add("dart → its journal event, 32 streams open, p99", percentile(latencies, 0.99),
              goal="< 50 ms", goal_ok=lambda m, r: m < 50.0, detail=f"max {max(latencies):.2f} ms")


def timed_get(port, path):
    started = time.perf_counter()
    status, body = http(port, "GET", path, timeout=30)
    return (time.perf_counter() - started) * 1000.0, status, body


def section_busy(args, table, raw):
    mocks, truth = ensure_mocks(args)
    cams = [os.path.join(mocks, cam["file"]) for cam in truth["cameras"]]
    workdir = tempfile.mkdtemp(prefix="busy_", dir=args.work)
    port = free_port()
    note(f"== answers while calibrating: tavik-x86 on the simulator's videos, 3 calibrations")
    service = start_service(args, port, workdir, cams)
    state_ms, snapshot_ms = [], []
    try:
        wait_http(port, "/api/health", service)
        deadline = time.time() + 60
        while not json.loads(http(port, "GET", "/api/state")[1])["cameras"]["ready"]:
            if time.time() > deadline:
                raise RuntimeError("kamerorna blev inte redo")
            time.sleep(0.1)
        for _ in range(3):
            status, _ = http(port, "POST", "/api/calibration/start")
            if status != 202:
                raise RuntimeError(f"/api/calibration/start svarade {status}")
            deadline = time.time() + 300
            # Both routes in turn until the calibration ended; only answers given while it ran count.
            while time.time() < deadline:
                elapsed, _, body = timed_get(port, "/api/state")
                running = json.loads(body)["calibration"]["state"] in ("capturing", "analyzing")
                if not running:
                    break
                state_ms.append(elapsed)
                elapsed, status, _ = timed_get(port, "/api/cameras/0/snapshot.jpg?overlay=1&width=640")
                if status == 200:
                    snapshot_ms.append(elapsed)
                time.sleep(0.02)
            http(port, "POST", "/api/engine/stop")
    finally:
        stop_process(service)
    raw["busy"] = {"state_ms": state_ms, "snapshot_ms": snapshot_ms}
    for name, values in (("GET /api/state", state_ms), ("snapshot 640 wide, overlay", snapshot_ms)):
        if not values:
            table.failed(f"{name} while calibrating", "inga svar under kalibreringen")
            continue
        table.add(f"{name} while calibrating, max", max(values), goal="< 50 ms", goal_ok=lambda m, r: m < 50.0,
                  detail=f"{len(values)} answers; p50 {percentile(values, 0.5):.1f}, "
                         f"p99 {percentile(values, 0.99):.1f} ms")


def calibrate_and_start(port, service, truth, seconds=600):
    """Calibrates in the longest stretch of empty board and waits until the engine runs."""
    fps, period = truth["fps"], truth["duration_s"]
    throws_s = sorted(th["time_s"] for th in truth["throws"])
    windows = []
    for removal in truth["removals"]:
        later = [t for t in throws_s if t > removal["end_s"]]
        windows.append((removal["end_s"] + 0.5, (later[0] if later else throws_s[0] + period) - 1.5))
    start = max(windows, key=lambda w: w[1] - w[0])[0]
    started = False
    deadline = time.time() + seconds
    while time.time() < deadline:
        if service.poll() is not None:
            raise RuntimeError(f"tjänsten avslutades med status {service.returncode}")
        state = json.loads(http(port, "GET", "/api/state")[1])
        scene = (max(state["cameras"]["cameras"][0]["sequence"] - 1, 0) / fps) % period
        if state["engine"]["running"]:
            return
        if state["calibration"].get("state") == "error":
            started = False
        if not started and state["cameras"]["ready"] and start <= scene <= start + 2.0:
            started = http(port, "POST", "/api/calibration/start")[0] == 202
        time.sleep(0.05)
    raise RuntimeError("dartmotorn startade inte")


def section_soak(args, table, raw):
    mocks, truth = ensure_mocks(args)
    cams = [os.path.join(mocks, cam["file"]) for cam in truth["cameras"]]
    workdir = tempfile.mkdtemp(prefix="soak_", dir=args.work)
    port = free_port()
    seconds = args.soak_seconds
    note(f"== soak: tavik-x86 on the simulator's videos, engine running; {seconds} s without streams, "
         f"then {seconds} s with 32")
    service = start_service(args, port, workdir, cams)
    phases = {}
    try:
        wait_http(port, "/api/health", service)
        http(port, "POST", "/api/game/start", {"players": ["Anna", "Bo"]})
        calibrate_and_start(port, service, truth)
        for name in ("without", "with"):
            first = newest_id(port)
            streams = Streams(port, 32, last_event_id=first) if name == "with" else None
            memory = []
            deadline = time.time() + seconds
            next_sample = next_dart = time.time()
            while time.time() < deadline:
                if streams:
                    streams.pump(0.05)
                else:
                    time.sleep(0.05)
                now = time.time()
                if now >= next_sample:
                    memory.append(vm_status(service.pid).get("VmRSS", 0.0))
                    next_sample += 0.5
                # A dart by hand every second besides the engine's own entries, in both phases
                # alike; a turn that waits for the board refuses it, which is an entry too.
                if now >= next_dart:
                    http(port, "POST", "/api/game/dart", {"score": "MISS"})
                    next_dart += 1.0
            state = json.loads(http(port, "GET", "/api/state")[1])
            last = state["events"][0]["id"] if state["events"] else 0
            engine = sum(1 for e in state["events"] if e["id"] > first and (e["message"] == "Tavlan är tom" or
                         e["message"].startswith("Detekterat kast: ")))
            phase = {"memory_mib": memory, "first_id": first + 1, "last_id": last, "engine_entries": engine}
            if streams:
                streams.wait(lambda: streams.have(last) or last == first, 10)
                expected = list(range(first + 1, last + 1))
                got = [[i for i in s["ids"] if i <= last] for s in streams.streams]
                phase["clients_exact"] = sum(1 for ids in got if ids == expected)
                phase["refused"] = sum(1 for s in streams.streams if s["status"] != 200)
                phase["dropped"] = sum(1 for s in streams.streams if s["closed"])
                streams.close()
            phases[name] = phase
    finally:
        stop_process(service)
    raw["soak"] = phases
    without, with_streams = (statistics.median(phases[n]["memory_mib"]) for n in ("without", "with"))
    w = phases["with"]
    entries = w["last_id"] - w["first_id"] + 1
    table.add(f"soak: 32 streams for {seconds} s, clients that got every entry once, in order",
              w["clients_exact"], unit="of 32", goal="32", goal_ok=lambda m, r: m == 32,
              detail=f"{entries} entries (ids {w['first_id']}–{w['last_id']}, {w['engine_entries']} of the "
                     f"newest 50 from the engine); refused {w['refused']}, dropped {w['dropped']}")
    table.add("soak: resident memory with 32 streams (VmRSS median)", with_streams, without, unit="MiB",
              goal="≤ 1.10× without", goal_ok=lambda m, r: r <= 1.10,
              detail=f"floor: the {seconds} s before, engine running, no streams")


# ---------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="Release build directory")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--only", default=",".join(DEFAULT_SECTIONS),
                        help="comma-separated sections: " + ", ".join(SECTIONS))
    parser.add_argument("--json", help="write every result here (default: BUILD/bench_results.json)")
    parser.add_argument("--duration", type=int, default=10, help="seconds per wrk run")
    parser.add_argument("--connections", type=int, default=8, help="wrk connections")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of three throws judged end to end")
    parser.add_argument("--keep-work", action="store_true", help="keep the working directory (logs, bodies)")
    parser.add_argument("--poll-ms", type=float, default=20.0, help="pause between state polls end to end")
    parser.add_argument("--stream-darts", type=int, default=300, help="darts timed to their journal event")
    parser.add_argument("--soak-seconds", type=int, default=60, help="length of each soak phase")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.work = tempfile.mkdtemp(prefix="tavik_bench_")
    sections = [s.strip() for s in args.only.split(",") if s.strip()]
    unknown = [s for s in sections if s not in SECTIONS]
    if unknown:
        parser.error("okänd del: " + ", ".join(unknown))

    table = Table()
    raw = {}
    started = time.time()
    for name in SECTIONS:
        if name not in sections:
            continue
        try:
            globals()["section_" + name](args, table, raw)
        except (RuntimeError, OSError, subprocess.CalledProcessError, KeyError, ValueError) as error:
            table.failed(name, str(error))

    load = os.getloadavg()
    machine = {"cores": os.cpu_count(), "load_average_at_end": load, "seconds": round(time.time() - started)}
    out = args.json or os.path.join(args.build, "bench_results.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"rows": table.rows, "machine": machine, "raw": raw}, f, indent=1, ensure_ascii=False)

    print(render_table(table.rows))
    print(f"\n{machine['cores']} kärnor, belastning vid slutet {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; "
          f"tog {machine['seconds']} s; alla resultat: {out}")
    if args.keep_work:
        print(f"arbetskatalog: {args.work}")
    else:
        shutil.rmtree(args.work, ignore_errors=True)
    return 1 if any(r["detail"].startswith("FEL") for r in table.rows) else 0


if __name__ == "__main__":
    sys.exit(main())
