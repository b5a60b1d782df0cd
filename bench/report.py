#!/usr/bin/env python3
"""Turns the JSON of pe_sample_path_bench into the figures and ratios of the
per-sample path, prints them as a table with each target marked met or
missed, and writes them as JSON (--json FILE). Standard library only."""

import argparse
import json
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_runs(path):
    """Benchmark name -> its entry: the median when repetitions were run."""
    with open(path) as f:
        raw = json.load(f)
    runs = {}
    for entry in raw.get("benchmarks", []):
        name = entry.get("run_name", entry["name"])
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") != "median":
                continue
        elif name in runs:
            continue  # a repetition: the median comes as an aggregate
        runs[name] = entry
    return raw.get("context", {}), runs


def find(runs, prefix):
    for name, entry in runs.items():
        if name == prefix or name.startswith(prefix + "/"):
            return entry
    return None


def time_ns(entry):
    if entry is None or entry.get("error_occurred"):
        return None
    return entry["real_time"] * UNIT_NS[entry.get("time_unit", "ns")]


def counter(entry, key, scale=1.0):
    if entry is None or entry.get("error_occurred") or key not in entry:
        return None
    return entry[key] * scale


def ratio(a, b):
    return None if a is None or b in (None, 0) else a / b


def per_sample(runs):
    """The per-sample figures of one run: the floor, direct, events off and on,
    and what the filter adds."""
    f = {
        "floor_without_receive_ns": time_ns(find(runs, "1_floor_required_without_receive")),
        "direct_ns": time_ns(find(runs, "2_direct")),
        "events_off_ns": time_ns(find(runs, "3_filter_events_off")),
        "events_on_ns": time_ns(find(runs, "4_filter_events_on")),
    }
    d = f["direct_ns"]
    off = None if d is None or f["events_off_ns"] is None else f["events_off_ns"] - d
    on = None if d is None or f["events_on_ns"] is None else f["events_on_ns"] - d
    f["added_ns_events_off"] = off
    f["events_off_vs_floor"] = ratio(off, f["floor_without_receive_ns"])
    f["events_on_minus_off_ns"] = None if on is None or off is None else on - off
    return f


def spread_of(values):
    """[lowest, highest] of the known values, or None."""
    known = [v for v in values if v is not None]
    return [min(known), max(known)] if known else None


def summarise(context, runs, play_ns=None, spread_runs=(), load_before=None, load_after=None):
    s = {}
    s["load_average"] = context.get("load_avg")
    s["load_average_before_after"] = [load_before, load_after]
    s["threading"] = context.get("threading")
    s["cores"] = int(context.get("cores", context.get("num_cpus", 0)) or 0)
    # The machine's limits, measured in the same run.
    s["limit_memcpy_bytes_per_second"] = counter(find(runs, "0_limit_memcpy_from_memory"), "bytes_per_second")
    s["limit_read_bytes_per_second"] = counter(find(runs, "0_limit_read_from_memory"), "bytes_per_second")
    s["limit_lock_pair_ns"] = time_ns(find(runs, "0_limit_lock_pair"))
    s["floor_ns"] = time_ns(find(runs, "1_floor_required"))
    s["floor_without_receive_ns"] = time_ns(find(runs, "1_floor_required_without_receive"))
    s["floor_simple_ns"] = time_ns(find(runs, "1_floor_simple"))
    s["direct_ns"] = time_ns(find(runs, "2_direct"))
    s["direct_with_required_ns"] = time_ns(find(runs, "2_direct_with_required_sequence"))
    s["events_off_ns"] = time_ns(find(runs, "3_filter_events_off"))
    s["events_on_ns"] = time_ns(find(runs, "4_filter_events_on"))
    d = s["direct_ns"]
    s["added_ns_events_off"] = None if d is None or s["events_off_ns"] is None else s["events_off_ns"] - d
    s["added_ns_events_on"] = None if d is None or s["events_on_ns"] is None else s["events_on_ns"] - d
    s["events_off_vs_floor"] = ratio(s["added_ns_events_off"], s["floor_without_receive_ns"])
    # The required sequence as it costs inside a stream (see the benchmark).
    w = s["direct_with_required_ns"]
    s["required_in_path_ns"] = None if d is None or w is None else w - d
    s["events_off_vs_required_in_path"] = ratio(s["added_ns_events_off"], s["required_in_path_ns"])
    s["events_on_minus_off_ns"] = (None if s["added_ns_events_on"] is None or s["added_ns_events_off"] is None
                                   else s["added_ns_events_on"] - s["added_ns_events_off"])
    # The same per-sample figures in runs of their own processes.
    s["per_sample_runs"] = [per_sample(r) for r in spread_runs]
    s["events_on_minus_off_spread_ns"] = spread_of(r["events_on_minus_off_ns"] for r in s["per_sample_runs"])
    s["events_off_vs_floor_spread"] = spread_of(r["events_off_vs_floor"] for r in s["per_sample_runs"])
    on = find(runs, "4_filter_events_on")
    s["events_missing"] = counter(on, "events_missing")
    s["events_out_of_order"] = counter(on, "events_out_of_order")

    for label, size in (("480p", "640/480"), ("1080p", "1920/1080")):
        copy = counter(find(runs, "5_copy_mode/" + size), "bytes_per_second")
        memcpy = counter(find(runs, "5_memcpy/" + size), "bytes_per_second")
        s["copy_bytes_per_second_" + label] = copy
        s["memcpy_bytes_per_second_" + label] = memcpy
        s["copy_vs_memcpy_" + label] = ratio(copy, memcpy)
    # Through pools larger than the last-level cache, against memcpy over the
    # same working set and the machine's memcpy limit.
    copy = counter(find(runs, "5_copy_from_memory/1920/1080"), "bytes_per_second")
    memcpy = counter(find(runs, "5_memcpy_from_memory/1920/1080"), "bytes_per_second")
    s["copy_from_memory_bytes_per_second_1080p"] = copy
    s["memcpy_from_memory_bytes_per_second_1080p"] = memcpy
    s["copy_from_memory_working_set_bytes"] = counter(find(runs, "5_copy_from_memory/1920/1080"), "working_set_bytes")
    s["copy_vs_memcpy_from_memory_1080p"] = ratio(copy, memcpy)
    s["copy_from_memory_vs_limit"] = ratio(copy, s["limit_memcpy_bytes_per_second"])

    s["allocations_per_sample"] = {
        case: counter(find(runs, "8_allocations/" + case), "allocations_per_sample")
        for case in ("events_off", "events_on", "copy_mode")
    }
    lag = find(runs, "4_events_lagging_consumer")
    s["lagging_consumer"] = {
        "events_missing": counter(lag, "events_missing"),
        "events_out_of_order": counter(lag, "events_out_of_order"),
        "allocations_per_sample_behind": counter(lag, "allocations_per_sample_behind"),
        "allocations_per_sample_after": counter(lag, "allocations_per_sample_after"),
    }

    chain = {}
    for n in (0, 1, 2, 4, 8):
        chain[n] = counter(find(runs, "6_chain/%d" % n), "ns_per_frame", 1e9)
    s["chain_ns_per_frame"] = {str(n): v for n, v in chain.items()}
    per_filter = {}
    for n in (1, 2, 4, 8):
        per_filter[str(n)] = None if chain[n] is None or chain[0] is None else (chain[n] - chain[0]) / n
    s["chain_ns_per_filter"] = per_filter
    known = [v for v in per_filter.values() if v is not None and v > 0]
    s["chain_spread"] = max(known) / min(known) - 1.0 if len(known) == 4 else None

    graphs = {}
    for name, entry in runs.items():
        if name.startswith("7_graphs/") and not entry.get("error_occurred"):
            graphs[int(entry["graphs"])] = entry["frames_per_second"]
    s["graphs_frames_per_second"] = {str(n): graphs[n] for n in sorted(graphs)}
    one = graphs.get(1)
    s["scaling_efficiency_by_graphs"] = {str(n): ratio(graphs[n], n * one) if one else None for n in sorted(graphs)}
    top = max(graphs) if graphs else None
    s["scaling_graphs"] = top
    s["scaling_efficiency"] = ratio(graphs[top], top * one) if top and one else None

    lat = find(runs, "9_event_latency")
    for key in ("latency_p50_us", "latency_p90_us", "latency_p99_us", "latency_max_us"):
        s[key] = counter(lat, key)

    s["play_ns_per_frame"] = play_ns
    # play writes and checks the test pattern: against the same graph.
    s["graph_ns_per_frame_like_play"] = counter(find(runs, "6_graph_like_play"), "ns_per_frame", 1e9)
    s["play_vs_graph"] = ratio(play_ns, s["graph_ns_per_frame_like_play"])
    s["targets"] = targets(s)
    return s


def targets(s):
    def check(value, ok):
        return None if value is None else bool(ok(value))

    allocs = [v for v in s["allocations_per_sample"].values()]
    lag = s["lagging_consumer"]
    # A per-sample target holds when it holds in the main run and in every
    # run of its own.
    def every_run(key, ok):
        values = [s[key]] + [r[key] for r in s["per_sample_runs"]]
        return None if any(v is None for v in values) else all(ok(v) for v in values)

    t = {
        "events_off_at_most_1.1x_floor": every_run("events_off_vs_floor", lambda v: v <= 1.1),
        "events_on_at_most_30ns_over_off": every_run("events_on_minus_off_ns", lambda v: v <= 30),
        "no_event_lost_or_duplicated": None if s["events_missing"] is None or lag["events_missing"] is None else
        (s["events_missing"] == 0 and s["events_out_of_order"] == 0 and lag["events_missing"] == 0
         and lag["events_out_of_order"] == 0),
        "lagging_queue_stops_allocating": check(lag["allocations_per_sample_after"], lambda v: v == 0),
        "latency_p99_at_most_20us": check(s["latency_p99_us"], lambda v: v <= 20),
        "copy_at_least_0.95x_memcpy": check(s["copy_vs_memcpy_1080p"], lambda v: v >= 0.95),
        "copy_from_memory_at_least_0.95x_memcpy": check(s["copy_vs_memcpy_from_memory_1080p"], lambda v: v >= 0.95),
        "zero_allocations_per_sample": None if None in allocs else all(v == 0 for v in allocs),
        "chain_linear_within_10pct": check(s["chain_spread"], lambda v: v <= 0.10),
        "scaling_at_least_0.85_at_cores": check(s["scaling_efficiency"], lambda v: v >= 0.85),
        "play_agrees_with_graph_within_20pct": check(s["play_vs_graph"], lambda v: abs(v - 1.0) <= 0.20),
    }
    return t


def fmt(value, unit=""):
    if value is None:
        return "n/a"
    if isinstance(value, float):
        if abs(value) >= 1e9:
            return "%.2f G%s" % (value / 1e9, unit)
        if abs(value) >= 1e6:
            return "%.2f M%s" % (value / 1e6, unit)
        text = "%.3g" % value if abs(value) < 10 else "%.1f" % value
        return text + (" " + unit if unit else "")
    return str(value) + (" " + unit if unit else "")


def spread_text(spread, unit):
    return "n/a" if spread is None else "%s to %s" % (fmt(spread[0], unit), fmt(spread[1], unit))


def mark(value):
    return {True: "met", False: "MISSED", None: "n/a"}[value]


def print_table(s, out=sys.stdout):
    t = s["targets"]
    load = s["load_average"]
    before, after = s.get("load_average_before_after") or (None, None)
    rows = [
        ("machine", "%d cores, load average %s" % (s["cores"], " ".join("%.2f" % x for x in load) if load else "n/a"),
         "", ""),
        ("load average before, after", "%s; %s" % (before or "n/a", after or "n/a"), "", ""),
        ("threading", s.get("threading") or "n/a (no thread before the first case)", "", ""),
        ("0 limit: memcpy from memory", fmt(s["limit_memcpy_bytes_per_second"], "B/s"), "", ""),
        ("0 limit: read from memory", fmt(s["limit_read_bytes_per_second"], "B/s"), "", ""),
        ("0 limit: uncontended lock pair", fmt(s["limit_lock_pair_ns"], "ns"), "", ""),
        ("1 floor: required sequence", fmt(s["floor_ns"], "ns"), "", ""),
        ("1 floor: required, without Receive", fmt(s["floor_without_receive_ns"], "ns"), "", ""),
        ("1 floor: 3 calls, lock pair, atomic pair", fmt(s["floor_simple_ns"], "ns"), "", ""),
        ("2 direct: source pin -> renderer pin", fmt(s["direct_ns"], "ns"), "", ""),
        ("3 through the filter, events off", fmt(s["events_off_ns"], "ns"), "", ""),
        ("4 through the filter, events on", fmt(s["events_on_ns"], "ns"), "", ""),
        ("added, events off (3 - 2)", fmt(s["added_ns_events_off"], "ns"), "", ""),
        ("added, events on (4 - 2)", fmt(s["added_ns_events_on"], "ns"), "", ""),
        ("events off / floor without Receive", fmt(s["events_off_vs_floor"], "x"), "<= 1.1 every run",
         mark(t["events_off_at_most_1.1x_floor"])),
        ("  the same in %d runs of their own" % len(s["per_sample_runs"]), spread_text(s["events_off_vs_floor_spread"],
                                                                                   "x"), "", ""),
        ("2b direct + required sequence, added", fmt(s["required_in_path_ns"], "ns"), "", ""),
        ("events off / required sequence in the path", fmt(s["events_off_vs_required_in_path"], "x"), "", ""),
        ("events on - events off", fmt(s["events_on_minus_off_ns"], "ns"), "<= 30 ns every run",
         mark(t["events_on_at_most_30ns_over_off"])),
        ("  the same in %d runs of their own" % len(s["per_sample_runs"]),
         spread_text(s["events_on_minus_off_spread_ns"], "ns"), "", ""),
        ("events lost / out of order (4, lagging)", "%s / %s, %s / %s" % (
            fmt(s["events_missing"]), fmt(s["events_out_of_order"]), fmt(s["lagging_consumer"]["events_missing"]),
            fmt(s["lagging_consumer"]["events_out_of_order"])), "0", mark(t["no_event_lost_or_duplicated"])),
        ("lagging consumer: allocations/sample behind, after",
         "%s, %s" % (fmt(s["lagging_consumer"]["allocations_per_sample_behind"]),
                     fmt(s["lagging_consumer"]["allocations_per_sample_after"])), "after: 0",
         mark(t["lagging_queue_stops_allocating"])),
        ("5 copy in cache, 640x480", "%s (memcpy %s)" % (fmt(s["copy_bytes_per_second_480p"], "B/s"),
                                                         fmt(s["memcpy_bytes_per_second_480p"], "B/s")), "", ""),
        ("5 copy / memcpy in cache, 640x480", fmt(s["copy_vs_memcpy_480p"], "x"), ">= 0.95", ""),
        ("5 copy in cache, 1920x1080", "%s (memcpy %s)" % (fmt(s["copy_bytes_per_second_1080p"], "B/s"),
                                                           fmt(s["memcpy_bytes_per_second_1080p"], "B/s")), "", ""),
        ("5 copy / memcpy in cache, 1920x1080", fmt(s["copy_vs_memcpy_1080p"], "x"), ">= 0.95",
         mark(t["copy_at_least_0.95x_memcpy"])),
        ("5 copy from memory, 1920x1080 (%s set)" % fmt(s["copy_from_memory_working_set_bytes"], "B"),
         "%s (memcpy %s)" % (fmt(s["copy_from_memory_bytes_per_second_1080p"], "B/s"),
                             fmt(s["memcpy_from_memory_bytes_per_second_1080p"], "B/s")), "", ""),
        ("5 copy / memcpy from memory, 1920x1080", fmt(s["copy_vs_memcpy_from_memory_1080p"], "x"), ">= 0.95",
         mark(t["copy_from_memory_at_least_0.95x_memcpy"])),
        ("5 copy from memory / memcpy limit", fmt(s["copy_from_memory_vs_limit"], "x"), "", ""),
    ]
    for n, v in s["chain_ns_per_frame"].items():
        rows.append(("6 chain of %s: ns per frame" % n, fmt(v, "ns"), "", ""))
    for n, v in s["chain_ns_per_filter"].items():
        rows.append(("6 chain of %s: ns per filter" % n, fmt(v, "ns"), "", ""))
    rows.append(("6 per-filter spread, 1 to 8", fmt(None if s["chain_spread"] is None else 100 * s["chain_spread"], "%"),
                 "<= 10 %", mark(t["chain_linear_within_10pct"])))
    for n, v in s["graphs_frames_per_second"].items():
        rows.append(("7 %s graphs: frames/s (efficiency)" % n,
                     "%s (%s)" % (fmt(v), fmt(s["scaling_efficiency_by_graphs"][n])), "", ""))
    rows.append(("7 scaling efficiency at %s graphs" % s["scaling_graphs"], fmt(s["scaling_efficiency"]), ">= 0.85",
                 mark(t["scaling_at_least_0.85_at_cores"])))
    a = s["allocations_per_sample"]
    rows.append(("8 allocations/sample: off, on, copy",
                 "%s, %s, %s" % (fmt(a["events_off"]), fmt(a["events_on"]), fmt(a["copy_mode"])), "0",
                 mark(t["zero_allocations_per_sample"])))
    rows.append(("9 event latency p50", fmt(s["latency_p50_us"], "us"), "", ""))
    rows.append(("9 event latency p99", fmt(s["latency_p99_us"], "us"), "<= 20 us", mark(t["latency_p99_at_most_20us"])))
    rows.append(("9 event latency max", fmt(s["latency_max_us"], "us"), "", ""))
    rows.append(("6 graph like play: ns per frame", fmt(s["graph_ns_per_frame_like_play"], "ns"), "", ""))
    rows.append(("play --no-events: ns per frame",
                 fmt(s["play_ns_per_frame"], "ns"), "within 20 %", mark(t["play_agrees_with_graph_within_20pct"])))

    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    header = ("figure", "value", "target", "")
    widths = [max(w, len(h)) for w, h in zip(widths, header)]
    line = "  ".join("%-*s" % (w, h) for w, h in zip(widths, header))
    print(line.rstrip(), file=out)
    print("  ".join("-" * w for w in widths), file=out)
    for r in rows:
        print("  ".join("%-*s" % (w, c) for w, c in zip(widths, r)).rstrip(), file=out)


# ---------------------------------------------------------------------------
# What waiting costs (bench/wait_cpu.py): CPU per second of paced plays and of
# an idle application under each spin policy of the platform's waits, beside
# the event latency under the same policy.

WAIT_CPU_ROWS = (  # key, label, target (fraction of a core) or None
    ("play_30fps_16x16", "paced play 30 fps 16x16", 0.003),
    ("play_30fps_320x240", "paced play 30 fps 320x240", 0.003),
    ("play_60fps_16x16", "paced play 60 fps 16x16", None),
    ("play_60fps_320x240", "paced play 60 fps 320x240", None),
    ("play_1000fps_16x16", "paced play 1000 fps 16x16", 0.10),
    ("idle", "idle on the event handle (paused, 100 ms waits)", 0.0001),
)
WAIT_LATENCY_P99_TARGET_US = 20.0


def wait_cpu_summary(path):
    """The figures of wait_cpu.py with each target of the adaptive policy
    (the default) marked; the other policies are there to compare."""
    with open(path) as f:
        w = json.load(f)
    adaptive = w.get("policies", {}).get("adaptive", {})
    targets = {}
    for key, _, target in WAIT_CPU_ROWS:
        if target is not None:
            value = adaptive.get(key)
            targets["%s_at_most_%g_pct" % (key, 100 * target)] = None if value is None else value <= target
    latency = adaptive.get("latency") or {}
    p99 = latency.get("latency_p99_us")
    targets["latency_p99_at_most_20us"] = None if p99 is None else p99 <= WAIT_LATENCY_P99_TARGET_US
    w["targets"] = targets
    return w


def print_wait_cpu_table(w, out=sys.stdout):
    policies = list(w.get("policies", {}))
    t = w["targets"]
    floors = w.get("floors") or {}
    header = (["CPU per second of wall time (% of a core)"] + ["spin " + p for p in policies] +
              ["machine's floor", "target", ""])
    rows = []
    for key, label, target in WAIT_CPU_ROWS:
        values = [w["policies"][p].get(key) for p in policies]
        floor = floors.get(key)
        mark_key = "%s_at_most_%g_pct" % (key, 100 * target) if target is not None else None
        verdict = mark(t.get(mark_key)) if mark_key else ""
        if mark_key and t.get(mark_key) is False and floor is not None and floor > target:
            verdict += " (target below the machine's floor)"
        rows.append([label] + ["n/a" if v is None else "%.3f %%" % (100 * v) for v in values] +
                    ["n/a" if floor is None else "%.3f %%" % (100 * floor),
                     "" if target is None else "<= %g %%" % (100 * target), verdict])
    in_process = [w["policies"][p].get("idle_floor") for p in policies]
    rows.append(["  idle's own process before its graph: bare 100 ms waits"] +
                ["n/a" if v is None else "%.3f %%" % (100 * v) for v in in_process] + ["", "", ""])
    for key, label in (("latency_p50_us", "event latency p50 (streaming, us)"),
                       ("latency_p99_us", "event latency p99 (streaming, us)")):
        values = [(w["policies"][p].get("latency") or {}).get(key) for p in policies]
        is_p99 = key == "latency_p99_us"
        rows.append([label] + [fmt(v, "us") for v in values] +
                    ["", "<= 20 us" if is_p99 else "", mark(t.get("latency_p99_at_most_20us")) if is_p99 else ""])
    print("", file=out)
    print("What waiting costs: %g s of each play's steady state (from 1 s after its start), %g s idle; targets apply to "
          "the default (adaptive) spin; the machine's floor is the smallest program that waits the same way "
          "(bench/wait_floor.cpp), measured the same way in the same run" % (w.get("play_seconds", 0),
                                                                          w.get("idle_seconds", 0)), file=out)
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    print("  ".join("%-*s" % (wd, h) for wd, h in zip(widths, header)).rstrip(), file=out)
    print("  ".join("-" * wd for wd in widths), file=out)
    for r in rows:
        print("  ".join("%-*s" % (wd, c) for wd, c in zip(widths, r)).rstrip(), file=out)


# --- play's memory ----------------------------------------------------------
# play's peak resident set at a short and a long run of the same 16x16
# frames: what it keeps must not grow with the number of frames, so the
# long run may use at most PLAY_RSS_MARGIN_KB more.
PLAY_RSS_FRAMES = (100000, 10000000)
PLAY_RSS_MARGIN_KB = 5 * 1024


def play_peak_rss_kb(program, frames):
    """Runs play (its registry from the environment) and returns its peak RSS
    in KB, or None when it failed. The peak is the kernel's high-water mark
    of play's own memory (VmHWM), read every 2 ms until play ends; the
    rusage of a child would also count this Python process, copied into it
    before the exec."""
    import os
    import subprocess
    import time

    argv = [program, "--quiet", "play", "--json", "--frames", str(frames), "--size", "16x16"]
    peak = 0
    with open(os.devnull, "wb") as devnull:
        child = subprocess.Popen(argv, stdout=devnull, stderr=devnull)
        while child.poll() is None:
            try:
                with open("/proc/%d/status" % child.pid) as status:
                    for line in status:
                        if line.startswith("VmHWM:"):
                            peak = max(peak, int(line.split()[1]))
            except (OSError, ValueError):
                pass
            time.sleep(0.002)
    if child.returncode != 0 or peak == 0:
        return None
    return peak


def play_memory(program):
    runs = {}
    for frames in PLAY_RSS_FRAMES:
        runs[frames] = play_peak_rss_kb(program, frames)
    short, long_ = (runs[f] for f in PLAY_RSS_FRAMES)
    growth = long_ - short if short is not None and long_ is not None else None
    return {
        "frames": list(PLAY_RSS_FRAMES),
        "peak_rss_kb": [runs[f] for f in PLAY_RSS_FRAMES],
        "growth_kb": growth,
        "margin_kb": PLAY_RSS_MARGIN_KB,
        "met": growth is not None and growth <= PLAY_RSS_MARGIN_KB,
    }


def print_play_memory(memory, out=sys.stdout):
    print("", file=out)
    print("play's peak RSS (16x16 RGB32, events on):", file=out)
    for frames, kb in zip(memory["frames"], memory["peak_rss_kb"]):
        print("  %10d frames  %s" % (frames, "failed" if kb is None else "%.1f MB" % (kb / 1024.0)), file=out)
    growth = memory["growth_kb"]
    print("  growth %s (target: at most %.0f MB)  %s" % (
        "n/a" if growth is None else "%.1f MB" % (growth / 1024.0), memory["margin_kb"] / 1024.0,
        "met" if memory["met"] else "MISSED"), file=out)


# --- play's bandwidth -------------------------------------------------------
# play at 1080p I420 as fast as possible, events off and on and on the copy
# path (events on and off), against memcpy round a pool of buffers the size of play's (the
# source's three buffers of one frame), both timed in this run. Bytes moved:
# play writes each frame once (the source's pattern) and reads it once (the
# renderer's CRC-32C), memcpy reads and writes each byte it copies; so the
# ratio is play's frames per second against memcpy's frames per second.
BANDWIDTH_WIDTH, BANDWIDTH_HEIGHT = 1920, 1080
BANDWIDTH_FRAME_BYTES = BANDWIDTH_WIDTH * BANDWIDTH_HEIGHT * 3 // 2
BANDWIDTH_POOL_BUFFERS = 3
BANDWIDTH_FRAMES = 20000
BANDWIDTH_CASES = (
    # name, play's arguments, target ratio to memcpy
    ("events_off", ["--no-events"], 0.50),
    ("events_on", [], 0.50),
    ("copy_path", ["--read-only"], 0.40),
    ("copy_path_events_off", ["--read-only", "--no-events"], 0.40),
)


def play_frames_per_second(program, extra):
    """The median frames/s of five plays of BANDWIDTH_FRAMES frames, or None."""
    import subprocess

    argv = [program, "--quiet", "play", "--json", "--frames", str(BANDWIDTH_FRAMES), "--format", "i420", "--size",
            "%dx%d" % (BANDWIDTH_WIDTH, BANDWIDTH_HEIGHT)] + extra
    rates = []
    for _ in range(5):
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            return None
        rates.append(json.loads(done.stdout)["frames_per_second"])
    return sorted(rates)[len(rates) // 2]


def memcpy_bytes_per_second(memcpy_program):
    import subprocess

    done = subprocess.run([memcpy_program, "--buffer-bytes", str(BANDWIDTH_FRAME_BYTES), "--buffers",
                           str(BANDWIDTH_POOL_BUFFERS)], capture_output=True, text=True)
    return json.loads(done.stdout)["memcpy_bytes_per_second"] if done.returncode == 0 else None


def play_bandwidth(program, memcpy_program):
    # memcpy before and after the plays; the limit is the faster of the two,
    # so that a busy moment of a shared machine does not lower the bar.
    before = memcpy_bytes_per_second(memcpy_program)
    fps_by_case = {name: play_frames_per_second(program, extra) for name, extra, _ in BANDWIDTH_CASES}
    after = memcpy_bytes_per_second(memcpy_program)
    known = [v for v in (before, after) if v is not None]
    memcpy = max(known) if known else None
    limit = None if memcpy is None else 2 * memcpy
    cases = {}
    for name, extra, target in BANDWIDTH_CASES:
        fps = fps_by_case[name]
        moved = None if fps is None else 2 * BANDWIDTH_FRAME_BYTES * fps
        r = ratio(moved, limit)
        cases[name] = {"frames_per_second": fps, "bytes_moved_per_second": moved, "vs_memcpy": r,
                       "target": target, "met": None if r is None else r >= target}
    return {
        "format": "i420 %dx%d" % (BANDWIDTH_WIDTH, BANDWIDTH_HEIGHT),
        "frame_bytes": BANDWIDTH_FRAME_BYTES,
        "pool_bytes": BANDWIDTH_FRAME_BYTES * BANDWIDTH_POOL_BUFFERS,
        "memcpy_bytes_copied_per_second": memcpy,
        "memcpy_bytes_copied_per_second_before_after": [before, after],
        "memcpy_bytes_moved_per_second": limit,
        "cases": cases,
    }


def print_play_bandwidth(b, out=sys.stdout):
    def gb(v):
        return "n/a" if v is None else "%.1f GB/s" % (v / 1e9)

    print("", file=out)
    print("play's bandwidth, %s (bytes moved: each frame written once and read once):" % b["format"], file=out)
    before, after = b["memcpy_bytes_copied_per_second_before_after"]
    print("  memcpy round %.1f MB (play's pool): %s copied, %s moved (before the plays %s, after %s copied)" % (
        b["pool_bytes"] / 1e6, gb(b["memcpy_bytes_copied_per_second"]), gb(b["memcpy_bytes_moved_per_second"]),
        gb(before), gb(after)), file=out)
    for name, _, _ in BANDWIDTH_CASES:
        c = b["cases"][name]
        fps = "n/a" if c["frames_per_second"] is None else "%.0f frames/s" % c["frames_per_second"]
        share = "n/a" if c["vs_memcpy"] is None else "%.2f" % c["vs_memcpy"]
        print("  %-20s %16s  %11s  %s of memcpy (target >= %.2f)  %s" % (
            name.replace("_", " "), fps, gb(c["bytes_moved_per_second"]), share, c["target"], mark(c["met"])),
            file=out)


# The registry's backing file at its limits: a 16 MB file of 512-level
# keys (8 million keys, far past the key budget, which once took 1.9 GB to
# read), a file at the key budget, and one value set on a 512-level key of
# a 31 kB file (which once wrote 8 MB). Each case runs in a process of its
# own (pe_registry_memory_bench), so each peak RSS is the case's alone.
REGISTRY_CASES = (
    ("16 MB of 512-level keys, read", ["make-deep", "16000000"], "read"),
    ("65536 keys (the budget), read", ["make-lines", "128"], "read"),
    ("31 kB, one 512-level key, a value set", ["make-one-deep"], "set-deep"),
)


def registry_memory(program):
    import os
    import subprocess
    import tempfile

    cases = []
    with tempfile.TemporaryDirectory() as scratch:
        for name, make, measure in REGISTRY_CASES:
            path = os.path.join(scratch, "registry.reg")
            for leftover in os.listdir(scratch):
                os.remove(os.path.join(scratch, leftover))
            case = {"case": name, "file_bytes_before": None, "error": None, "peak_rss_kb": None,
                    "file_bytes_after": None}
            if subprocess.run([program, make[0], path] + make[1:]).returncode == 0:
                case["file_bytes_before"] = os.path.getsize(path)
                done = subprocess.run([program, measure, path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                if done.returncode == 0:
                    figures = json.loads(done.stdout)
                    case["error"] = figures["error"]
                    case["peak_rss_kb"] = figures["peak_rss_kb"]
                    case["file_bytes_after"] = figures["file_bytes"]
            cases.append(case)
    return cases


def print_registry_memory(cases, out=sys.stdout):
    print("", file=out)
    print("registry file at its limits (peak RSS of a process that opens it; error 1015: refused, over the key budget):",
          file=out)
    for case in cases:
        if case["peak_rss_kb"] is None:
            print("  %-40s  failed" % case["case"], file=out)
            continue
        print("  %-40s  peak %7.1f MB  error %4d  file %9d -> %9d bytes" % (
            case["case"], case["peak_rss_kb"] / 1024.0, case["error"], case["file_bytes_before"],
            case["file_bytes_after"]), file=out)


# --- the GStreamer element ---------------------------------------------------
# pe_gst_pipeline_bench's lines, one file per shape of buffer: ns per buffer
# of each pipeline, then the element against identity with its target.
GST_TARGET = 1.10


def gst_pipelines(label, path):
    """The figures of one shape; None where its run printed nothing."""
    import re

    figures = {"shape": label, "ns_per_buffer": {}, "ratios": {}, "target": GST_TARGET, "targets": {}}
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return figures
    for line in lines:
        timed = re.match(r"^(\S+)\s+([0-9.]+) ns/buffer", line)
        ratio = re.match(r"^(.+?)\s+([0-9.]+) x\b", line)
        if timed:
            figures["ns_per_buffer"][timed.group(1)] = float(timed.group(2))
        elif ratio:
            name = ratio.group(1).strip()
            figures["ratios"][name] = float(ratio.group(2))
            figures["targets"][name] = float(ratio.group(2)) <= GST_TARGET
    return figures


def print_gst_pipelines(shapes, out=sys.stdout):
    print("", file=out)
    print("The GStreamer element beside identity in the same run (median ns per buffer; target <= %.2f x):" %
          GST_TARGET, file=out)
    for figures in shapes:
        timed = ", ".join("%s %.0f" % item for item in figures["ns_per_buffer"].items()) or "did not run"
        print("  %s: %s" % (figures["shape"], timed), file=out)
        for name, value in figures["ratios"].items():
            print("    %-34s %5.2f x  %s" % (name, value, mark(figures["targets"][name])), file=out)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("raw", help="pe_sample_path_bench's --benchmark_out JSON")
    parser.add_argument("--json", metavar="FILE", help="write the figures and ratios here")
    parser.add_argument("--play-ns", type=float, help="play's ns per frame, measured beside the benchmark")
    parser.add_argument("--wait-cpu", metavar="FILE", help="bench/wait_cpu.py's JSON: what waiting costs")
    parser.add_argument("--bandwidth", nargs=2, metavar=("PICTURE_EVENTS", "MEMORY_BANDWIDTH"),
                        help="measure play's bandwidth at 1080p against memcpy over its pool")
    parser.add_argument("--spread", metavar="FILE", action="append", default=[],
                        help="the JSON of one more run of the per-sample cases (repeatable)")
    parser.add_argument("--gst", nargs=2, metavar=("SHAPE", "FILE"), action="append", default=[],
                        help="pe_gst_pipeline_bench's output for one shape of buffer (repeatable)")
    parser.add_argument("--load-before", help="the load average before the runs")
    parser.add_argument("--load-after", help="the load average after the runs")
    parser.add_argument("--play-program", metavar="PROGRAM",
                        help="picture-events, to measure play's peak RSS at %d and %d frames" % PLAY_RSS_FRAMES)
    parser.add_argument("--registry-bench", metavar="PROGRAM",
                        help="pe_registry_memory_bench, to measure the registry's memory for files at its limits")
    args = parser.parse_args()
    context, runs = load_runs(args.raw)
    spread_runs = [load_runs(path)[1] for path in args.spread]
    summary = summarise(context, runs, args.play_ns, spread_runs, args.load_before, args.load_after)
    print_table(summary)
    if args.wait_cpu:
        summary["wait_cpu"] = wait_cpu_summary(args.wait_cpu)
        print_wait_cpu_table(summary["wait_cpu"])
    if args.play_program:
        summary["play_memory"] = play_memory(args.play_program)
        print_play_memory(summary["play_memory"])
    if args.bandwidth:
        summary["play_bandwidth"] = play_bandwidth(*args.bandwidth)
        print_play_bandwidth(summary["play_bandwidth"])
    if args.registry_bench:
        summary["registry_memory"] = registry_memory(args.registry_bench)
        print_registry_memory(summary["registry_memory"])
    if args.gst:
        summary["gstreamer"] = [gst_pipelines(label, path) for label, path in args.gst]
        print_gst_pipelines(summary["gstreamer"])
    summary["load_average_at_the_end"] = open("/proc/loadavg").read().split()[:3]
    print("", file=sys.stdout)
    print("load average at the end: %s" % " ".join(summary["load_average_at_the_end"]), file=sys.stdout)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=2)
            f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
