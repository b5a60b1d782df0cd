#!/usr/bin/env python3
"""Draws the per-sample path's figures (bench/run --json) as SVG charts:
ns per sample for floor, direct, events off and on; per-filter cost against
chain length; throughput against the number of graphs beside the linear
line; the event latency distribution. Needs matplotlib (python3-matplotlib)."""

import argparse
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def per_sample(s, out):
    labels = ["floor\n(required)", "floor\n(3 calls, lock,\natomics)", "direct", "filter,\nevents off",
              "filter,\nevents on"]
    values = [s["floor_ns"], s["floor_simple_ns"], s["direct_ns"], s["events_off_ns"], s["events_on_ns"]]
    fig, ax = plt.subplots(figsize=(7, 4))
    bars = ax.bar(labels, [v or 0 for v in values], color=["#888", "#bbb", "#4a7", "#37c", "#c53"])
    for bar, v in zip(bars, values):
        if v is not None:
            ax.annotate("%.0f" % v, (bar.get_x() + bar.get_width() / 2, bar.get_height()), ha="center",
                        va="bottom")
    ax.set_ylabel("ns per sample")
    ax.set_title("Per-sample cost, one run (a thread made first)")
    # What the filter adds against the floor, and events on against off, in
    # this run and across the runs of their own processes.
    notes = []
    if s.get("events_off_vs_floor") is not None:
        notes.append("events off added / floor: %.2fx (target <= 1.1)" % s["events_off_vs_floor"])
    if s.get("events_on_minus_off_ns") is not None:
        notes.append("events on - off: %.1f ns (target <= 30)" % s["events_on_minus_off_ns"])
    spread = s.get("events_on_minus_off_spread_ns")
    if spread:
        notes.append("on - off in %d runs of their own: %.1f to %.1f ns" % (len(s.get("per_sample_runs") or []),
                                                                          spread[0], spread[1]))
    if notes:
        ax.text(0.02, 0.98, "\n".join(notes), transform=ax.transAxes, va="top", fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "per_sample.svg"))
    plt.close(fig)


def copy_bandwidth(s, out):
    """The copy path in cache and from memory beside memcpy over the same
    working sets and the machine's limits, all from the same run."""
    bars = [
        ("copy\nin cache", s.get("copy_bytes_per_second_1080p"), "#37c"),
        ("memcpy\nin cache", s.get("memcpy_bytes_per_second_1080p"), "#888"),
        ("copy\nfrom memory", s.get("copy_from_memory_bytes_per_second_1080p"), "#37c"),
        ("memcpy\nfrom memory", s.get("memcpy_from_memory_bytes_per_second_1080p"), "#888"),
        ("limit:\nmemcpy", s.get("limit_memcpy_bytes_per_second"), "#c53"),
        ("limit:\nread", s.get("limit_read_bytes_per_second"), "#c53"),
    ]
    fig, ax = plt.subplots(figsize=(7, 4))
    drawn = ax.bar([b[0] for b in bars], [(b[1] or 0) / 1e9 for b in bars], color=[b[2] for b in bars])
    for bar, (_, v, _) in zip(drawn, bars):
        if v is not None:
            ax.annotate("%.1f" % (v / 1e9), (bar.get_x() + bar.get_width() / 2, bar.get_height()), ha="center",
                        va="bottom")
    ax.set_ylabel("GB/s (bytes copied or read)")
    ax.set_title("Copy path, 1920x1080 RGB32, against the machine's limits")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "copy_bandwidth.svg"))
    plt.close(fig)


def chain(s, out):
    points = [(int(n), v) for n, v in s["chain_ns_per_filter"].items() if v is not None]
    fig, ax = plt.subplots(figsize=(6, 4))
    if points:
        xs, ys = zip(*points)
        ax.plot(xs, ys, "o-", label="ns per filter")
        ax.axhspan(ys[0] * 0.9, ys[0] * 1.1, color="#ddd", label="within 10 % of one filter")
        ax.set_xticks(xs)
    ax.set_ylim(bottom=0)
    ax.set_xlabel("filters in the chain")
    ax.set_ylabel("ns per frame per filter")
    ax.set_title("Per-filter cost against chain length")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out, "chain.svg"))
    plt.close(fig)


def scaling(s, out):
    points = [(int(n), v) for n, v in s["graphs_frames_per_second"].items()]
    fig, ax = plt.subplots(figsize=(6, 4))
    if points:
        xs, ys = zip(*points)
        one = dict(points).get(1)
        ax.plot(xs, [y / 1e6 for y in ys], "o-", label="measured")
        if one:
            ax.plot(xs, [n * one / 1e6 for n in xs], "--", color="#888", label="linear")
            ax.plot(xs, [0.85 * n * one / 1e6 for n in xs], ":", color="#c53", label="0.85 x linear")
        ax.set_xticks(xs)
    ax.set_xlabel("independent graphs, one streaming thread each")
    ax.set_ylabel("million frames per second, all graphs")
    ax.set_title("Throughput across graphs")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out, "scaling.svg"))
    plt.close(fig)


def latency(s, latencies_path, out):
    fig, ax = plt.subplots(figsize=(6, 4))
    values = []
    if latencies_path and os.path.exists(latencies_path):
        with open(latencies_path) as f:
            values = [float(line) for line in f if line.strip()]
    if values:
        top = max(s.get("latency_p99_us") or 0, 50) * 1.5
        ax.hist([min(v, top) for v in values], bins=100, color="#37c", label="the last repetition")
        ax.set_yscale("log")
    for key, label, colour in (("latency_p50_us", "p50", "#4a7"), ("latency_p99_us", "p99", "#c53")):
        if s.get(key) is not None:
            ax.axvline(s[key], color=colour, label="%s %.1f us" % (label, s[key]))
    ax.axvline(20, color="#888", linestyle="--", label="target p99 20 us")
    ax.set_xlabel("Receive to the application holding the event (us)")
    ax.set_ylabel("events")
    ax.set_title("Event latency while streaming as fast as possible")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out, "latency.svg"))
    plt.close(fig)


def cpu_per_second(s, out):
    """CPU per second of paced play and of the idle application, one group of
    bars per case, one bar per spin policy, with each target and the
    machine's floor."""
    w = s.get("wait_cpu")
    if not w:
        return False
    cases = [("play_30fps_16x16", "30 fps\n16x16", 0.3), ("play_30fps_320x240", "30 fps\n320x240", 0.3),
             ("play_60fps_16x16", "60 fps\n16x16", None), ("play_60fps_320x240", "60 fps\n320x240", None),
             ("play_1000fps_16x16", "1000 fps\n16x16", 10.0), ("idle", "idle,\npaused", 0.01)]
    policies = list(w.get("policies", {}))
    fig, ax = plt.subplots(figsize=(8, 4.5))
    width = 0.8 / max(1, len(policies))
    colours = {"adaptive": "#37c", "off": "#4a7", "always": "#c53"}
    for i, policy in enumerate(policies):
        values = [100 * (w["policies"][policy].get(key) or 0) for key, _, _ in cases]
        xs = [c + (i - (len(policies) - 1) / 2) * width for c in range(len(cases))]
        ax.bar(xs, values, width, label="spin " + policy, color=colours.get(policy, "#888"))
    for c, (_, _, target) in enumerate(cases):
        if target is not None:
            ax.hlines(target, c - 0.45, c + 0.45, colors="#000", linestyles="--")
    # The machine's floor: the smallest program that waits the same way.
    floors = w.get("floors") or {}
    for c, (key, _, _) in enumerate(cases):
        if floors.get(key):
            ax.hlines(100 * floors[key], c - 0.45, c + 0.45, colors="#a0a", linestyles=":", linewidth=2,
                      label="machine's floor" if c == 0 else None)
    ax.set_yscale("log")
    ax.set_xticks(range(len(cases)))
    ax.set_xticklabels([label for _, label, _ in cases])
    ax.set_ylabel("% of a core (log scale); dashes: target; dots: floor")
    ax.set_title("CPU per second of paced play and of an idle application")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out, "cpu_per_second.svg"))
    plt.close(fig)
    return True


def bandwidth(s, out):
    """play's bytes moved per second at 1080p, events off and on and on the
    copy path, against memcpy over play's pool (the limit) and each target.
    Drawn only when the summary has the figures; returns the file's name."""
    b = s.get("play_bandwidth")
    if not b:
        return None
    labels = {"events_off": "events off", "events_on": "events on", "copy_path": "copy path\n(--read-only)",
              "copy_path_events_off": "copy path,\nevents off"}
    names = [(key, labels.get(key, key)) for key in b["cases"]]
    values = [b["cases"][key]["bytes_moved_per_second"] for key, _ in names]
    fig, ax = plt.subplots(figsize=(7, 4))
    colours = ["#37c", "#c53", "#4a7", "#8b6"]
    bars = ax.bar([label for _, label in names], [(v or 0) / 1e9 for v in values],
                  color=[colours[i % len(colours)] for i in range(len(names))])
    for bar, (key, _), v in zip(bars, names, values):
        if v is not None:
            ax.annotate("%.1f GB/s\n%.2f x" % (v / 1e9, b["cases"][key]["vs_memcpy"] or 0),
                        (bar.get_x() + bar.get_width() / 2, bar.get_height()), ha="center", va="bottom")
        target = b["cases"][key]["target"]
        limit = b.get("memcpy_bytes_moved_per_second")
        if limit:
            x0, x1 = bar.get_x(), bar.get_x() + bar.get_width()
            ax.plot([x0, x1], [target * limit / 1e9] * 2, color="#888", linestyle="--")
    limit = b.get("memcpy_bytes_moved_per_second")
    if limit:
        ax.axhline(limit / 1e9, color="#222", label="memcpy over play's pool (%.1f MB): %.1f GB/s" % (
            b["pool_bytes"] / 1e6, limit / 1e9))
        ax.plot([], [], color="#888", linestyle="--", label="target (share of memcpy)")
    ax.set_ylim(bottom=0, top=(limit or max(v or 0 for v in values)) / 1e9 * 1.4)
    ax.set_ylabel("GB/s moved (written + read)")
    ax.set_title("play, %s, against the memory limit" % b["format"])
    ax.legend(loc="upper right", fontsize="small")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "bandwidth.svg"))
    plt.close(fig)
    return "bandwidth.svg"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("summary", help="the JSON that bench/run --json writes")
    parser.add_argument("out", help="directory for the SVG files")
    parser.add_argument("--latencies", help="one latency in us a line (the benchmark's PE_BENCH_LATENCY_FILE)")
    args = parser.parse_args()
    with open(args.summary) as f:
        s = json.load(f)
    os.makedirs(args.out, exist_ok=True)
    per_sample(s, args.out)
    copy_bandwidth(s, args.out)
    chain(s, args.out)
    scaling(s, args.out)
    latency(s, args.latencies, args.out)
    written = ["per_sample.svg", "copy_bandwidth.svg", "chain.svg", "scaling.svg", "latency.svg"]
    drawn = bandwidth(s, args.out)
    if drawn:
        written.append(drawn)
    if cpu_per_second(s, args.out):
        written.append("cpu_per_second.svg")
    print("charts written to %s: %s" % (args.out, " ".join(written)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
