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
    ax.axvline(50, color="#888", linestyle="--", label="target p99 50 us")
    ax.set_xlabel("Receive to the application holding the event (us)")
    ax.set_ylabel("events")
    ax.set_title("Event latency while streaming as fast as possible")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out, "latency.svg"))
    plt.close(fig)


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
    print("charts written to %s: per_sample.svg copy_bandwidth.svg chain.svg scaling.svg latency.svg" % args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
