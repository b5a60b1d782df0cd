#!/usr/bin/env python3
"""Per-sample call tree of one benchmark case from a callgrind profile.

Reads a callgrind output file made with --collect-bus=yes (events Ir and Ge:
instructions and locked read-modify-write operations) and prints, below the
case's benchmark function, every call edge with its cost per sample: the
edge's inclusive cost divided by the number of samples, which is the number
of calls of the edge named by --per-sample (a function called once for every
sample). Code inlined into a function is shown apart from the function's own
lines, under the function of the source file it came from, so that steps the
compiler folded into one function still show one by one.

  profile_tree.py FILE --root BM_ThroughFilter --per-sample GetBuffer
"""
import argparse
import collections
import os
import re
import sys

EVENTS = ("Ir", "Ge")


def parse(path):
    """Self costs by (function, file, line) and call edges by (caller, callee)."""
    names = {"fl": {}, "fn": {}, "ob": {}}
    kinds = {"fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl", "cfl": "fl", "fn": "fn", "cfn": "fn", "ob": "ob",
             "cob": "ob"}
    self_cost = collections.defaultdict(lambda: [0, 0])
    edges = collections.defaultdict(lambda: [0, 0, 0])  # calls, Ir, Ge
    fn = fl = cur_file = None
    cfn = None
    pending_calls = None
    line = 0
    events = []

    def name_of(kind, value):
        table = names[kinds[kind]]
        m = re.match(r"\((\d+)\)(?:\s(.*))?$", value)
        if not m:
            return value
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1), "?")

    def position(token):
        nonlocal line
        if token == "*":
            return line
        if token[0] in "+-":
            line += int(token)
        else:
            line = int(token)
        return line

    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            text = raw.rstrip("\n")
            if not text:
                continue
            if text.startswith("events:"):
                events = text.split()[1:]
                continue
            head = text.split("=", 1)[0]
            if "=" in text and head in kinds:
                value = name_of(head, text.split("=", 1)[1])
                if head == "fn":
                    fn = value
                    cur_file = fl
                elif head == "fl":
                    fl = value
                    cur_file = value
                elif head in ("fi", "fe"):
                    cur_file = value
                elif head == "cfn":
                    cfn = value
                continue
            if text.startswith("calls="):
                pending_calls = int(text.split("=", 1)[1].split()[0])
                continue
            if text[0].isdigit() or text[0] in "+-*":
                parts = text.split()
                at = position(parts[0])
                costs = [int(c) for c in parts[1:]] + [0] * 2
                values = dict(zip(events, costs))
                ir, ge = values.get("Ir", 0), values.get("Ge", 0)
                if pending_calls is not None:
                    edge = edges[(fn, cfn)]
                    edge[0] += pending_calls
                    edge[1] += ir
                    edge[2] += ge
                    pending_calls = None
                else:
                    cost = self_cost[(fn, cur_file, at)]
                    cost[0] += ir
                    cost[1] += ge
    if "Ge" not in events:
        sys.exit("profile_tree.py: the profile has no Ge events; run callgrind with --collect-bus=yes")
    return self_cost, edges


DEFINITION = re.compile(r"^\s*(?:template\s*<.*>\s*)?(?:[\w:<>,*&~\s]+\s)?[*&]?([\w:~]+)\s*\([^;]*$")
NOT_A_DEFINITION = re.compile(r"^\s*(if|for|while|switch|return|else|do|case)\b")


def enclosing(path, at, cache={}):
    """The function whose body holds line `at` of `path`, from the source."""
    if path not in cache:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                cache[path] = f.read().split("\n")
        except OSError:
            cache[path] = None
    lines = cache[path]
    if lines is None:
        return "?"
    for i in range(min(at, len(lines)) - 1, -1, -1):
        text = lines[i]
        if NOT_A_DEFINITION.match(text):
            continue
        m = DEFINITION.match(text)
        if m and not text.rstrip().endswith(";"):
            return m.group(1)
    return "?"


def base(name):
    """The function itself, without the callers that callgrind's
    --separate-callers appends to its name."""
    return name.split("'")[0]


def short(name):
    name = base(name)
    name = re.sub(r"\(anonymous namespace\)::", "", name)
    name = re.sub(r"\(.*$", "", name)
    return name


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("profile")
    parser.add_argument("--root", required=True, help="substring of the case's benchmark function")
    parser.add_argument("--per-sample", required=True, help="substring of a callee called once per sample")
    parser.add_argument("--min", type=float, default=0.5, help="hide edges below this many instructions per sample")
    parser.add_argument("--depth", type=int, default=6)
    args = parser.parse_args()

    self_cost, edges = parse(args.profile)
    callees = collections.defaultdict(list)
    for (caller, callee), cost in edges.items():
        callees[caller].append((callee, cost))
    roots = [fn for fn in callees if args.root in base(fn) and "thunk" not in base(fn)]
    if not roots:
        sys.exit(f"profile_tree.py: no function matches {args.root!r}")
    root = max(roots, key=lambda fn: sum(c[1] for _, c in callees[fn]))

    samples = 0
    stack, seen = [root], set()
    while stack and samples == 0:
        fn = stack.pop()
        if fn in seen:
            continue
        seen.add(fn)
        for callee, cost in callees[fn]:
            if args.per_sample in base(callee):
                samples = cost[0]
                break
            if "thunk" in base(callee) or fn == root:
                stack.append(callee)
    if samples == 0:
        sys.exit(f"profile_tree.py: {args.per_sample!r} is never called below {args.root!r}")

    def own_lines(fn):
        by_part = collections.defaultdict(lambda: [0, 0])
        for (f, path, at), cost in self_cost.items():
            if f != fn:
                continue
            part = (os.path.basename(path or "?"), enclosing(path, at) if path else "?")
            by_part[part][0] += cost[0]
            by_part[part][1] += cost[1]
        return by_part

    print(f"root: {short(root)}; samples: {samples} (calls of {args.per_sample})")
    print(f"{'Ir/sample':>10} {'Ge/sample':>10} {'calls/sample':>12}  step")

    calls_into = collections.Counter()
    for (caller, callee), cost in edges.items():
        calls_into[callee] += cost[0]

    # A function called from several places has one profile for all of
    # them: below an edge, its own lines and its calls are taken in the
    # share of its calls that the edge made.
    def show(fn, depth, indent, scale=1.0):
        parts = {part: [cost[0] * scale, cost[1] * scale] for part, cost in own_lines(fn).items()}
        total_ir = sum(c[0] for c in parts.values())
        total_ge = sum(c[1] for c in parts.values())
        if total_ir / samples >= args.min:
            print(f"{total_ir / samples:10.1f} {total_ge / samples:10.2f} {'':>12}  {indent}[own code]")
            for (path, where), cost in sorted(parts.items(), key=lambda kv: -kv[1][0]):
                if cost[0] / samples >= args.min:
                    print(f"{cost[0] / samples:10.1f} {cost[1] / samples:10.2f} {'':>12}  {indent}  {path}: {where}")
        if depth == 0:
            return
        for callee, (calls, ir, ge) in sorted(callees[fn], key=lambda kv: -kv[1][1]):
            calls, ir, ge = calls * scale, ir * scale, ge * scale
            if ir / samples < args.min:
                continue
            print(f"{ir / samples:10.1f} {ge / samples:10.2f} {calls / samples:12.3f}  {indent}{short(callee)}")
            show(callee, depth - 1, indent + "  ", calls / calls_into[callee] if calls_into[callee] else 0.0)

    root_self = own_lines(root)
    loop_edges = [(c, e) for c, e in callees[root] if e[0] / samples >= 0.5]
    total_ir = sum(e[1] for _, e in loop_edges)
    total_ge = sum(e[2] for _, e in loop_edges)
    print(f"{total_ir / samples:10.1f} {total_ge / samples:10.2f} {'':>12}  per sample, the calls made on every "
          f"sample (the case's own loop code below comes on top)")
    show(root, args.depth, "")


if __name__ == "__main__":
    main()
