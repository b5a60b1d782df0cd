#!/usr/bin/env python3
"""What waiting costs: CPU seconds per second of wall time of paced plays
(picture-events play --rate N --clock) and of an application idle on a
paused graph's event handle (pe_idle_wait_bench), under each spin policy of the
platform's waits (PICTURE_EVENTS_WAIT_SPIN: adaptive, the default; off; always,
the longest spin before every sleep as waits did before they adapted), with
the event latency while streaming as fast as possible (pe_sample_path_bench's
case 9) under each policy. Writes the figures as JSON. Standard library only.

A play's CPU is its steady state only: the scheduler's accounting of each of
its threads (schedstat, to the nanosecond) is read a second after it started
and again some seconds later, while it plays, so neither the start (loading
the module, the registry, building the graph) nor the end is counted. Each
thread's share and wake-ups per second go into the JSON beside the figure.

With --floor, the smallest programs that wait the same way (bench/wait_floor.cpp:
one wake-up per 100 ms; a thread woken at each frame's time handing the frame
to a second one) are measured the same way first: what no runtime could go
below on this machine, beside each figure."""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

PLAYS = (  # (rate, size)
    (30, "16x16"),
    (30, "320x240"),
    (60, "16x16"),
    (60, "320x240"),
    (1000, "16x16"),
)
POLICIES = ("adaptive", "off", "always")


def run_cpu(argv, env):
    """(wall, CPU) of a child, from its own rusage."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    out = process.stdout.read()
    err = process.stderr.read()
    process.stdout.close()
    process.stderr.close()
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(argv), err.decode(errors="replace").strip()))
    return wall, usage.ru_utime + usage.ru_stime, out


def task_counters(pid):
    """Per thread of a running process: (CPU nanoseconds, voluntary context
    switches), from the scheduler's own accounting (schedstat), which counts
    to the nanosecond."""
    counters = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                runtime = int(f.read().split()[0])
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                switches = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
        except (OSError, ValueError, StopIteration):
            continue  # a thread that ended meanwhile
        counters[tid] = (runtime, switches)
    return counters


def steady_cpu(argv, env, seconds, settle=1.0):
    """CPU seconds per second of wall time of a running child over `seconds`
    of its steady state, `settle` seconds after it started, so that neither
    its start (loading the module, the registry, building the graph) nor its
    end is counted; and each thread's share and wake-ups (voluntary context
    switches) per second. The child is then ended."""
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        time.sleep(settle)
        before, start = task_counters(process.pid), time.monotonic()
        time.sleep(seconds)
        after, end = task_counters(process.pid), time.monotonic()
        alive = process.poll() is None
    finally:
        if process.poll() is None:
            process.terminate()
        _, err = process.communicate()
    if not alive or not before or not after:
        raise RuntimeError("%s ended before its steady state was measured: %s" % (
            " ".join(argv), err.decode(errors="replace").strip()))
    wall = end - start
    threads = []
    for tid, (runtime, switches) in after.items():
        runtime0, switches0 = before.get(tid, (0, 0))
        threads.append({"cpu_per_second": (runtime - runtime0) / 1e9 / wall,
                        "wakeups_per_second": (switches - switches0) / wall})
    threads.sort(key=lambda t: -t["cpu_per_second"])
    return {"cpu_per_second": sum(t["cpu_per_second"] for t in threads), "seconds": wall, "threads": threads}


def play_cpu_per_second(pe, rate, size, seconds, env):
    """Steady CPU of a paced play, played long enough to be measured."""
    frames = int(rate * (seconds + 4))
    return steady_cpu([pe, "--quiet", "play", "--rate", str(rate), "--clock", "--size", size, "--frames",
                       str(frames)], env, seconds)


def floor_paced_cpu_per_second(floor, rate, seconds):
    """The same for the smallest program that waits as a paced play does."""
    return steady_cpu([floor, "paced", str(rate), str(int(rate * (seconds + 4)))], os.environ, seconds)


def floors(floor, seconds, idle_seconds):
    """This machine's floor under each figure: the CPU per second of the
    smallest programs that wait the same way (bench/wait_floor.cpp), keyed as
    the figures are."""
    result = {}
    for rate in sorted({rate for rate, _ in PLAYS}):
        try:
            measured = floor_paced_cpu_per_second(floor, rate, seconds)
        except RuntimeError as error:
            print("wait_cpu: floor: %s" % error, file=sys.stderr)
            measured = None
        for play_rate, size in PLAYS:
            if play_rate == rate:
                key = "play_%dfps_%s" % (rate, size)
                result[key] = None if measured is None else measured["cpu_per_second"]
                result[key + "_threads"] = None if measured is None else measured["threads"]
    try:
        _, _, out = run_cpu([floor, "idle", str(idle_seconds)], os.environ)
        result["idle"] = json.loads(out.decode())["cpu_per_second"]
    except (RuntimeError, ValueError, KeyError) as error:
        print("wait_cpu: idle floor: %s" % error, file=sys.stderr)
        result["idle"] = None
    return result


def idle_cpu_per_second(idle, seconds, env):
    _, _, out = run_cpu([idle, str(seconds)], env)
    return json.loads(out.decode())


def latency(bench, env):
    """Case 9's percentiles (us) under this environment."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        run_cpu([bench, "--benchmark_filter=^9_event_latency", "--benchmark_out=" + out.name,
                 "--benchmark_out_format=json"], env)
        raw = json.load(open(out.name))
    for entry in raw.get("benchmarks", []):
        if entry.get("run_name", entry.get("name", "")).startswith("9_event_latency") and \
                not entry.get("error_occurred"):
            return {k: entry.get(k) for k in ("latency_p50_us", "latency_p90_us", "latency_p99_us",
                                              "latency_max_us")}
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--pe", required=True, help="the picture-events program")
    parser.add_argument("--registry", required=True, help="a registry file the module is registered in")
    parser.add_argument("--idle", help="pe_idle_wait_bench")
    parser.add_argument("--floor", help="pe_wait_floor, for this machine's floor under each figure")
    parser.add_argument("--latency-bench", help="pe_sample_path_bench, for the event latency under each policy")
    parser.add_argument("--seconds", type=float, default=5.0, help="seconds of each paced play (default 5)")
    parser.add_argument("--idle-seconds", type=float, default=10.0, help="seconds idle (default 10)")
    parser.add_argument("--policies", default=",".join(POLICIES))
    parser.add_argument("--json", metavar="FILE", required=True)
    args = parser.parse_args()

    result = {"play_seconds": args.seconds, "idle_seconds": args.idle_seconds, "policies": {}}
    if args.floor:
        result["floors"] = floors(args.floor, args.seconds, args.idle_seconds)
        print("wait_cpu: floors done", file=sys.stderr)
    for policy in args.policies.split(","):
        env = dict(os.environ, PICTURE_EVENTS_REGISTRY=args.registry, PICTURE_EVENTS_WAIT_SPIN=policy)
        figures = {}
        for rate, size in PLAYS:
            key = "play_%dfps_%s" % (rate, size)
            try:
                measured = play_cpu_per_second(args.pe, rate, size, args.seconds, env)
                figures[key] = measured["cpu_per_second"]
                figures[key + "_threads"] = measured["threads"]
            except RuntimeError as error:
                print("wait_cpu: %s" % error, file=sys.stderr)
                figures[key] = None
        if args.idle:
            try:
                idle = idle_cpu_per_second(args.idle, args.idle_seconds, env)
                figures["idle"] = idle["cpu_per_second"]
                figures["idle_floor"] = idle.get("floor_cpu_per_second")
            except (RuntimeError, ValueError, KeyError) as error:
                print("wait_cpu: idle: %s" % error, file=sys.stderr)
                figures["idle"] = None
        if args.latency_bench:
            try:
                figures["latency"] = latency(args.latency_bench, env)
            except (RuntimeError, ValueError) as error:
                print("wait_cpu: latency: %s" % error, file=sys.stderr)
                figures["latency"] = None
        result["policies"][policy] = figures
        print("wait_cpu: %s done" % policy, file=sys.stderr)
    with open(args.json, "w") as f:
        json.dump(result, f, indent=2)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
