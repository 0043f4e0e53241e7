"""Benchmarks of zorvik_pipeline against hand-written LangGraph and LangChain runnable equivalents.

    .venv/bin/python bench/run.py                 # all scenarios (a few minutes)
    .venv/bin/python bench/run.py --quick         # smoke run with few iterations
    .venv/bin/python bench/run.py --scenario 3    # one scenario (repeat the flag for more)
    .venv/bin/python bench/run.py --scenario 7,14b --scenario realistic   # numbers, rows or names
    .venv/bin/python bench/run.py --out /tmp/r.json

Prints a table (median and spread of each side, the ratios ours / LangGraph in our graph's shape
and ours / LangGraph as a user writes it, and the target) and writes the same figures to a JSON
file. Benchmarks only report: nothing here fails on a slow result. See bench/README.md for what
each scenario measures.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import itertools
import json
import os
import platform
import random
import resource
import statistics
import subprocess
import sys
import time
from importlib import metadata
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

import workloads  # noqa: E402

DEFAULT_OUT = BENCH_DIR / "results.json"
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
MB = 1_000_000

# Iteration counts: (full run, --quick).
SETTINGS = {
    "full": {
        "rounds_async": 1000,  # scenario 1: interleaved rounds (one run of each side per round)
        "rounds_sync": 800,  # scenario 2
        "rounds_retrieval": 2000,  # scenario 3
        "rounds_branching": 1500,  # scenario 7
        "rounds_nested": 1000,  # scenario 20
        "diagram_rounds": 20,  # scenario 21
        "warmup_rounds": 100,
        "build_rounds": 40,  # scenario 4
        "build_steps": 300,
        "concurrency": 1000,  # scenario 5
        "concurrent_rounds": 6,
        "memory_children": 3,  # scenario 5: child processes per side
        "sequential_calls": 20_000,  # scenario 6
        "growth_from_call": 1_000,
        "rounds_fanout": 1000,  # scenarios 10 and 11
        "rounds_map_reduce": 600,  # scenario 12
        "per_step_rounds": (600, 300, 150),  # scenario 15: rounds at 1, 10 and 50 steps, per step kind
        "per_step_warmup": 20,
        "rounds_routing": 1000,  # scenario 8
        "rounds_realistic": 1500,  # scenario 25a (no I/O)
        "rounds_realistic_io": 1000,  # scenario 25b (1 ms of I/O)
        "realistic_concurrency": (1000, 10_000),  # scenario 25e/f and 25g/h
        "realistic_memory_children": (3, 1),  # child processes per side at each concurrency
        # At 10,000 runs a child takes about a minute and 0.9 GB: the four of a round run side by side
        # (only memory is read from them, not time).
        "realistic_children_at_once": (False, True),
    },
    "quick": {
        "rounds_async": 60,
        "rounds_sync": 40,
        "rounds_retrieval": 100,
        "rounds_branching": 100,
        "rounds_nested": 60,
        "diagram_rounds": 3,
        "warmup_rounds": 10,
        "build_rounds": 4,
        "build_steps": 300,
        "concurrency": 300,
        "concurrent_rounds": 2,
        "memory_children": 1,
        "sequential_calls": 3_000,
        "growth_from_call": 1_000,
        "rounds_fanout": 60,
        "rounds_map_reduce": 40,
        "per_step_rounds": (40, 20, 10),
        "per_step_warmup": 5,
        "rounds_routing": 60,
        "rounds_realistic": 100,
        "rounds_realistic_io": 60,
        "realistic_concurrency": (300, 1000),
        "realistic_memory_children": (1, 1),
        "realistic_children_at_once": (False, True),
    },
}


# --- statistics ----------------------------------------------------------------------------------


def summarize(samples, scale=1.0):
    """Median, quartiles and p10/p90 of ``samples`` divided by ``scale``."""
    values = sorted(s / scale for s in samples)
    if len(values) == 1:
        v = values[0]
        return {"n": 1, "median": v, "p10": v, "p25": v, "p75": v, "p90": v, "min": v, "max": v}
    q = statistics.quantiles(values, n=100, method="inclusive")
    return {
        "n": len(values),
        "median": statistics.median(values),
        "p10": q[9],
        "p25": q[24],
        "p75": q[74],
        "p90": q[89],
        "min": values[0],
        "max": values[-1],
    }


def paired_ratio(ours, theirs):
    """Median of the per-round ratios ours_i / theirs_i (rounds are interleaved, so each pair shares
    the machine's state) with a distribution-free 95% confidence interval of that median (order
    statistics of the binomial approximation). Returns (median, low, high); the bounds are None
    when there are too few rounds."""
    ratios = sorted(a / b for a, b in zip(ours, theirs) if b)
    if not ratios:
        return None, None, None
    n = len(ratios)
    k = int((n - 1.96 * n**0.5) / 2)
    if k < 0 or n < 10:
        return statistics.median(ratios), None, None
    return statistics.median(ratios), ratios[k], ratios[n - 1 - k]


def split_paired(ours, theirs):
    median, low, high = paired_ratio(ours, theirs)
    return median, (None if low is None else [low, high])


# --- in-process timing ---------------------------------------------------------------------------


def side_orders(sides):
    """Orders for successive rounds: all permutations of ``sides``, cycled.

    A fixed order would always run a side right after the same other side, and a side that runs
    after different code (say, the runnable chain) finds less of its own code and data in the CPU
    caches: measured here, that alone costs a side about 2% in scenario 1. Cycling through every
    permutation gives each side every predecessor equally often."""
    return itertools.cycle(list(itertools.permutations(sides)))


async def interleaved_runs(workload, rounds, warmup):
    """Time ``rounds`` runs of each side, one of each per round in a balanced order, after a warm-up."""
    sides = [s for s in workloads.SIDES if s in workload.runs]
    for _ in range(warmup):
        for side in sides:
            await workload.runs[side](workload.new_state())
    gc.collect()
    times = {side: [] for side in sides}
    clock = time.perf_counter_ns
    orders = side_orders(sides)
    for _ in range(rounds):
        for side in next(orders):
            run = workload.runs[side]
            state = workload.new_state()
            start = clock()
            await run(state)
            times[side].append(clock() - start)
    return times


def timed_scenario(workload, rounds, warmup):
    return asyncio.run(interleaved_runs(workload, rounds, warmup))


async def concurrent_batches(workload, concurrency, rounds):
    """Wall time of ``asyncio.gather`` over ``concurrency`` invocations, interleaved per round."""
    sides = [s for s in workloads.SIDES if s in workload.runs]
    for side in sides:  # warm-up: one smaller batch each
        await asyncio.gather(*(workload.runs[side](workload.new_state()) for _ in range(max(1, concurrency // 10))))
    times = {side: [] for side in sides}
    orders = side_orders(sides)
    for _ in range(rounds):
        for side in next(orders):
            run = workload.runs[side]
            states = [workload.new_state() for _ in range(concurrency)]
            gc.collect()
            start = time.perf_counter_ns()
            await asyncio.gather(*(run(s) for s in states))
            times[side].append(time.perf_counter_ns() - start)
            del states
    return times


# --- child processes (memory) --------------------------------------------------------------------


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE_SIZE


def peak_rss_bytes():
    """The kernel's peak-RSS mark of this process (VmHWM).

    Read from /proc/self/status rather than ``ru_maxrss``: after fork + exec, ``ru_maxrss`` of the
    child also carries the parent's resident size at fork time, which would swamp the figure when
    the parent is the (large) benchmark runner."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def reset_peak_rss():
    """Reset the peak-RSS mark (VmHWM) to the current RSS, so that an import-time high-water mark
    does not hide the peak being measured. Returns False where /proc/self/clear_refs is not writable."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def child_peak(side, concurrency, workload_name="append3"):
    """Peak RSS during one ``gather`` of ``concurrency`` runs, minus the RSS after imports, building
    the workload, one warm-up run and making the initial states (the baseline)."""
    workload = workloads.CHILD_WORKLOADS[workload_name]()
    run = workload.runs[side]

    async def main():
        await run(workload.new_state())
        states = [workload.new_state() for _ in range(concurrency)]
        gc.collect()
        reset = reset_peak_rss()
        baseline = rss_bytes() if reset else peak_rss_bytes()
        start = time.perf_counter_ns()
        await asyncio.gather(*(run(s) for s in states))
        wall = time.perf_counter_ns() - start
        peak = peak_rss_bytes()
        return {
            "baseline": baseline,
            "peak": peak,
            "growth": peak - baseline,
            "wall_ns": wall,
            "peak_reset": reset,
            "ru_maxrss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
        }

    return asyncio.run(main())


GROWTH_WORKLOADS = {
    "retrieval": lambda: workloads.make_retrieval(with_context_step=True),  # scenario 6
    "branching": workloads.make_branching,  # scenario 7b
}


def child_growth(side, calls, from_call, workload_name="retrieval"):
    """RSS after call ``from_call`` and after the last of ``calls`` sequential runs (gc.collect() first)."""
    workload = GROWTH_WORKLOADS[workload_name]()
    run = workload.runs[side]
    trace_every = max(1, calls // 20)

    async def main():
        trace = []
        start_rss = None
        for i in range(1, calls + 1):
            await run(workload.new_state())
            if i == from_call:
                gc.collect()
                start_rss = rss_bytes()
            if i % trace_every == 0:
                trace.append((i, rss_bytes()))
        gc.collect()
        end_rss = rss_bytes()
        return {"rss_at_from_call": start_rss, "rss_at_end": end_rss, "growth": end_rss - start_rss, "trace": trace}

    return asyncio.run(main())


def spawn_child(*args):
    command = [sys.executable, str(Path(__file__).resolve()), *args]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def collect_child(proc):
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError(f"benchmark child {proc.args[2:]} failed ({proc.returncode}):\n{err}")
    return json.loads(out.strip().splitlines()[-1])


# --- scenarios -----------------------------------------------------------------------------------


def row(scenario, metric, unit, results, target=None, goal=None, note=None, absolute_target=None):
    """One table row: per-side summaries, ratio of medians, paired ratio and the target check."""
    entry = {"scenario": scenario, "metric": metric, "unit": unit, "note": note}
    for side in workloads.SIDES:
        entry[side] = results.get(side)
    ours, lg, user = results.get("ours"), results.get("langgraph"), results.get("user")
    comparable = ours and lg and lg["median"] and absolute_target is None
    entry["ratio"] = ours["median"] / lg["median"] if comparable else None
    # Where a LangGraph user would write the graph as our shape is, that graph is the user form too.
    entry["user_form_is_our_shape"] = bool(lg) and not user
    if user and ours and user["median"] and absolute_target is None:
        entry["ratio_user"] = ours["median"] / user["median"]
    else:
        entry["ratio_user"] = entry["ratio"]
    entry["target_ratio"] = target
    entry["goal_ratio"] = goal
    entry["target_max"] = absolute_target
    if absolute_target is not None:
        entry["meets_target"] = ours["median"] < absolute_target
    elif target is not None and entry["ratio"] is not None:
        entry["meets_target"] = entry["ratio"] <= target
    else:
        entry["meets_target"] = None
    if goal is not None and entry["ratio"] is not None:
        entry["meets_goal"] = entry["ratio"] <= goal
    return entry


def add_paired(entry, times):
    """The paired ratios of ``entry`` against LangGraph in our shape and as a user writes it."""
    entry["paired_ratio"], entry["paired_ratio_ci95"] = split_paired(times["ours"], times["langgraph"])
    if "user" in times:
        entry["paired_ratio_user"], entry["paired_ratio_user_ci95"] = split_paired(times["ours"], times["user"])
    else:
        entry["paired_ratio_user"], entry["paired_ratio_user_ci95"] = entry["paired_ratio"], entry["paired_ratio_ci95"]


def same_work(workload):
    """Whether every side ends with the same final state (emitters compared by what they recorded)."""

    def comparable(state):
        plain = dict(state)
        emitter = plain.pop("event_emitter", None)
        return plain, None if emitter is None else [e["value"] for e in emitter.events]

    finals = {side: comparable(state) for side, state in workloads.check_equivalence(workload).items()}
    first = finals["ours"]
    different = [side for side, final in finals.items() if final != first]
    if different:
        print(f"\n  warning: {', '.join(different)} ended with a different state than ours", file=sys.stderr)
    return not different


def timed_entry(number, title, workload, rounds, warmup):
    """The row of an interleaved scenario, and the per-round times (ns) behind it."""
    equivalent = same_work(workload)
    times = timed_scenario(workload, rounds, warmup)
    results = {side: summarize(t, 1e3) for side, t in times.items()}
    entry = row(number, title, "µs/run", results, target=1.05, goal=1.02)
    entry["same_final_state"] = equivalent
    add_paired(entry, times)
    return entry, times


def scenario_timed(number, title, workload, rounds, warmup):
    return [timed_entry(number, title, workload, rounds, warmup)[0]]


def scenario_1(cfg):
    return scenario_timed(
        "1",
        "10 async StateOperatorSteps",
        workloads.make_append_chain(10),
        cfg["rounds_async"],
        cfg["warmup_rounds"],
    )


def scenario_2(cfg):
    return scenario_timed(
        "2",
        "10 sync StateOperatorSteps (threads)",
        workloads.make_append_chain(10, sync=True),
        cfg["rounds_sync"],
        cfg["warmup_rounds"],
    )


def scenario_3(cfg):
    return scenario_timed(
        "3",
        "retrieve + generate + log (emitter)",
        workloads.make_retrieval(),
        cfg["rounds_retrieval"],
        cfg["warmup_rounds"],
    )


def scenario_4(cfg):
    count, rounds = cfg["build_steps"], cfg["build_rounds"]
    steps = workloads.make_steps(count)
    functions = workloads.make_node_functions(count)
    clock = time.perf_counter_ns
    # Warm-up, then interleave. "prebuilt": the steps / node functions exist already;
    # "from scratch": constructing them is timed too.
    for _ in range(2):
        workloads.build_ours(steps)
        workloads.build_langgraph(functions)
    gc.collect()
    prebuilt = {"ours": [], "langgraph": []}
    scratch = {"ours": [], "langgraph": []}
    jobs = {
        ("prebuilt", "ours"): lambda: workloads.build_ours(steps),
        ("prebuilt", "langgraph"): lambda: workloads.build_langgraph(functions),
        ("scratch", "ours"): lambda: workloads.build_ours(workloads.make_steps(count)),
        ("scratch", "langgraph"): lambda: workloads.build_langgraph(workloads.make_node_functions(count)),
    }
    orders = side_orders(list(jobs))
    for _ in range(rounds):
        for kind, side in next(orders):
            start = clock()
            jobs[kind, side]()
            (prebuilt if kind == "prebuilt" else scratch)[side].append(clock() - start)
    first = row(
        "4",
        f"build+compile {count} steps",
        "ms",
        {side: summarize(t, 1e6) for side, t in prebuilt.items()},
        target=1.10,
    )
    add_paired(first, prebuilt)
    second = row(
        "4b",
        f"same, incl. making the {count} steps/nodes",
        "ms",
        {side: summarize(t, 1e6) for side, t in scratch.items()},
        note="information only",
    )
    add_paired(second, scratch)
    return [first, second]


def scenario_5(cfg):
    concurrency = cfg["concurrency"]
    workload = workloads.make_append_chain(3)
    times = asyncio.run(concurrent_batches(workload, concurrency, cfg["concurrent_rounds"]))
    wall = row(
        "5a",
        f"{concurrency} concurrent invokes (3 steps), wall",
        "ms",
        {side: summarize(t, 1e6) for side, t in times.items()},
        target=1.10,
    )
    add_paired(wall, times)
    # Peak memory: one child process per measurement, interleaved ours, langgraph, runnable, ...
    sides = [s for s in workloads.SIDES if s in workload.runs]
    peaks = {side: [] for side in sides}
    orders = side_orders(sides)
    for _ in range(cfg["memory_children"]):
        for side in next(orders):
            result = collect_child(spawn_child("--child-peak", side, "--concurrency", str(concurrency)))
            peaks[side].append(result["growth"])
    memory = row(
        "5b",
        f"{concurrency} concurrent invokes, peak RSS over baseline",
        "MB",
        {side: summarize(v, MB) for side, v in peaks.items()},
        target=1.10,
        note=f"{cfg['memory_children']} child process(es) per side; spread is min-max",
    )
    return [wall, memory]


def concurrent_scenario(number, title, workload_name, cfg):
    """Wall time of ``concurrency`` concurrent invocations (in-process, interleaved rounds) and the
    peak memory of the same gather (child processes, interleaved): rows ``<number>a`` and ``<number>b``."""
    concurrency = cfg["concurrency"]
    workload = workloads.CHILD_WORKLOADS[workload_name]()
    sides = [s for s in workloads.SIDES if s in workload.runs]
    times = asyncio.run(concurrent_batches(workload, concurrency, cfg["concurrent_rounds"]))
    wall = row(
        f"{number}a",
        f"{concurrency} concurrent invokes ({title}), wall",
        "ms",
        {side: summarize(t, 1e6) for side, t in times.items()},
        target=1.10,
    )
    add_paired(wall, times)
    peaks = {side: [] for side in sides}
    orders = side_orders(sides)
    for _ in range(cfg["memory_children"]):
        for side in next(orders):
            proc = spawn_child(
                "--child-peak", side, "--concurrency", str(concurrency), "--peak-workload", workload_name
            )
            peaks[side].append(collect_child(proc)["growth"])
    memory = row(
        f"{number}b",
        f"{concurrency} concurrent invokes ({title}), peak RSS over baseline",
        "MB",
        {side: summarize(v, MB) for side, v in peaks.items()},
        target=1.10,
        note=f"{cfg['memory_children']} child process(es) per side; spread is min-max",
    )
    return [wall, memory]


def scenario_10(cfg):
    return scenario_timed(
        "10",
        "squashed parallel, 4 async branches",
        workloads.make_squashed_fanout(),
        cfg["rounds_fanout"],
        cfg["warmup_rounds"],
    )


def scenario_11(cfg):
    return scenario_timed(
        "11",
        "expanded parallel, 4 branches + 1 step",
        workloads.make_expanded_fanout(),
        cfg["rounds_fanout"],
        cfg["warmup_rounds"],
    )


def scenario_12(cfg):
    return scenario_timed(
        "12",
        "map-reduce over 100 items (async map)",
        workloads.make_map_reduce(),
        cfg["rounds_map_reduce"],
        cfg["warmup_rounds"],
    )


def scenario_13(cfg):
    return concurrent_scenario("13", "squashed fan-out", "squashed_fanout", cfg)


def scenario_14(cfg):
    return concurrent_scenario("14", "expanded fan-out", "expanded_fanout", cfg)


def growth_row(number, title, cfg, workload_name):
    calls, from_call = cfg["sequential_calls"], cfg["growth_from_call"]
    sides = [s for s in workloads.SIDES if s in GROWTH_WORKLOADS[workload_name]().runs]
    # One child per side, run side by side: only memory is read, not time.
    procs = {
        side: spawn_child(
            "--child-growth", side, "--calls", str(calls), "--from-call", str(from_call), "--workload", workload_name
        )
        for side in sides
    }
    results = {side: collect_child(proc) for side, proc in procs.items()}
    entry = row(
        number,
        f"RSS growth, call {from_call:,} -> {calls:,} ({title})",
        "MB",
        {side: summarize([r["growth"]], MB) for side, r in results.items()},
        absolute_target=2.0,
    )
    entry["traces"] = {side: r["trace"] for side, r in results.items()}
    return entry


def scenario_6(cfg):
    return [growth_row("6", "4 steps", cfg, "retrieval")]


def scenario_7(cfg):
    timed = scenario_timed(
        "7",
        "a -> conditional (2 x 2 steps) -> z",
        workloads.make_branching(),
        cfg["rounds_branching"],
        cfg["warmup_rounds"],
    )
    return [*timed, growth_row("7b", "branching", cfg, "branching")]


ROUTING_CONDITIONALS = 10


def per_round_difference(times, side, other, scale):
    """Median and distribution-free 95% interval of (side_i - other_i) / scale over the rounds, in µs."""
    diffs = sorted((a - b) / scale / 1e3 for a, b in zip(times[side], times[other]))
    n = len(diffs)
    k = int((n - 1.96 * n**0.5) / 2)
    if k < 0 or n < 10:
        return statistics.median(diffs), None, None
    return statistics.median(diffs), diffs[k], diffs[n - 1 - k]


def fmt_difference(median, low, high):
    text = f"{median:+.1f} µs"
    return text if low is None else f"{text} [{low:+.1f} to {high:+.1f}]"


def scenario_8(cfg):
    count = ROUTING_CONDITIONALS
    entry, times = timed_entry(
        "8",
        f"{count} conditionals: routing node vs conditional edge",
        workloads.make_routing(count),
        cfg["rounds_routing"],
        cfg["warmup_rounds"],
    )
    command = per_round_difference(times, "langgraph", "user", count)
    ours = per_round_difference(times, "ours", "user", count)
    entry["per_conditional_us"] = {"command_node_minus_edge": list(command), "ours_minus_edge": list(ours)}
    entry["note"] = (
        f"per conditional, LangGraph routing node + Command minus conditional edge: {fmt_difference(*command)}; "
        f"ours minus conditional edge: {fmt_difference(*ours)} (median of per-round differences / {count})"
    )
    return [entry]


def spawn_peak(side, workload_name, concurrency):
    return spawn_child("--child-peak", side, "--concurrency", str(concurrency), "--peak-workload", workload_name)


def scenario_25(cfg):
    entries = []
    timed = (
        ("a", 0.0, "subgraph", cfg["rounds_realistic"], "guard, 3 retrievers, merge, if_else(subgraph | decline), log"),
        ("b", 0.001, "subgraph", cfg["rounds_realistic_io"], "same, 1 ms of I/O per retriever and generator"),
        ("c", 0.0, "inline", cfg["rounds_realistic"], "25a, user form with the nested steps inline"),
        ("d", 0.001, "inline", cfg["rounds_realistic_io"], "25b, user form with the nested steps inline"),
    )
    for letter, delay, nested, rounds, title in timed:
        # Timed on the question that takes the nested pipeline; the decline path is checked too.
        declined = same_work(workloads.make_realistic(delay, workloads.ASK_QUERIES[1], nested))
        entry = timed_entry(
            f"25{letter}", title, workloads.make_realistic(delay, nested=nested), rounds, cfg["warmup_rounds"]
        )[0]
        entry["same_final_state"] = entry["same_final_state"] and declined
        entries.append(entry)
    # Peak memory of 25b and 25d: ours and our shape are the same in both, so each is measured once
    # beside the two user forms; one child process per measurement, interleaved.
    kinds = {
        "ours": ("ours", "realistic_io"),
        "langgraph": ("langgraph", "realistic_io"),
        "user": ("user", "realistic_io"),
        "user_inline": ("user", "realistic_io_inline"),
    }
    for letters, concurrency, children, at_once in zip(
        ("ef", "gh"),
        cfg["realistic_concurrency"],
        cfg["realistic_memory_children"],
        cfg["realistic_children_at_once"],
    ):
        peaks = {kind: [] for kind in kinds}
        orders = side_orders(list(kinds))
        for _ in range(children):
            order = next(orders)
            if at_once:
                procs = {kind: spawn_peak(*kinds[kind], concurrency) for kind in order}
                for kind, proc in procs.items():
                    peaks[kind].append(collect_child(proc)["growth"])
            else:
                for kind in order:
                    peaks[kind].append(collect_child(spawn_peak(*kinds[kind], concurrency))["growth"])
        note = f"{children} child process(es) per side" + (", run side by side" if at_once else "")
        note += "; spread is min-max"
        for letter, user, form in zip(letters, ("user", "user_inline"), ("25b", "25d")):
            results = {side: summarize(peaks[side], MB) for side in ("ours", "langgraph")}
            results["user"] = summarize(peaks[user], MB)
            entries.append(
                row(
                    f"25{letter}",
                    f"{concurrency:,} concurrent invokes of {form}, peak RSS over baseline",
                    "MB",
                    results,
                    target=1.10,
                    note=note,
                )
            )
    return entries


PER_STEP_COUNTS = (1, 10, 50)


def fit_line(xs, ys):
    """Least-squares (a, b) of y = a + b·x."""
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
    return my - b * mx, b


def per_step_fit(times, resamples=400, seed=15):
    """Fits of time = a + b·N (µs) from ``times[N] = {"ours": [...], "langgraph": [...]}`` (ns):
    on the medians of each side, and on the medians of the per-round differences (paired), with a
    bootstrap 95% interval of the paired slope (rounds resampled at each N)."""
    counts = sorted(times)
    us = {n: {side: [t / 1e3 for t in times[n][side]] for side in ("ours", "langgraph")} for n in counts}
    diffs = {n: [o - g for o, g in zip(us[n]["ours"], us[n]["langgraph"])] for n in counts}
    a_ours, b_ours = fit_line(counts, [statistics.median(us[n]["ours"]) for n in counts])
    a_lg, b_lg = fit_line(counts, [statistics.median(us[n]["langgraph"]) for n in counts])
    a_diff, b_diff = fit_line(counts, [statistics.median(diffs[n]) for n in counts])
    rng = random.Random(seed)
    slopes = sorted(
        fit_line(counts, [statistics.median(rng.choices(diffs[n], k=len(diffs[n]))) for n in counts])[1]
        for _ in range(resamples)
    )
    low, high = slopes[int(0.025 * resamples)], slopes[int(0.975 * resamples) - 1]
    return {
        "a_ours": a_ours,
        "b_ours": b_ours,
        "a_langgraph": a_lg,
        "b_langgraph": b_lg,
        "delta_a": a_diff,
        "delta_b": b_diff,
        "delta_b_ci95": [low, high],
        "medians": {
            str(n): {
                "ours": statistics.median(us[n]["ours"]),
                "langgraph": statistics.median(us[n]["langgraph"]),
                "paired_difference": statistics.median(diffs[n]),
                "rounds": len(diffs[n]),
            }
            for n in counts
        },
    }


def scenario_15(cfg):
    entries = []
    for letter, (kind, title) in zip("abcdefg", workloads.PER_STEP_KINDS):
        times, equivalent = {}, True
        for steps, rounds in zip(PER_STEP_COUNTS, cfg["per_step_rounds"]):
            workload = workloads.make_per_step(kind, steps)
            if steps == PER_STEP_COUNTS[1]:
                equivalent = same_work(workload)
            times[steps] = timed_scenario(workload, rounds, cfg["per_step_warmup"])
        fit = per_step_fit(times)
        b_lg, delta_b = fit["b_langgraph"], fit["delta_b"]
        entry = row(
            f"15{letter}",
            f"per-step cost: {title}",
            "µs/step",
            {"ours": summarize([fit["b_ours"]]), "langgraph": summarize([b_lg])},
            target=1.05,
            goal=1.02,
            note=(
                f"Δb {delta_b:.2f} µs/step [{fit['delta_b_ci95'][0]:.2f}–{fit['delta_b_ci95'][1]:.2f}], "
                f"Δb/b_LG {100 * delta_b / b_lg:.1f}%, Δa {fit['delta_a']:.1f} µs per invoke"
            ),
        )
        # The paired figure of a slope: 1 + Δb / b_LG, with Δb fitted on per-round differences.
        entry["paired_ratio"] = entry["paired_ratio_user"] = 1 + delta_b / b_lg
        entry["paired_ratio_ci95"] = entry["paired_ratio_user_ci95"] = [1 + x / b_lg for x in fit["delta_b_ci95"]]
        entry["same_final_state"] = equivalent
        entry["fit"] = fit
        entries.append(entry)
    return entries


def scenario_20(cfg):
    return scenario_timed(
        "20",
        "nested 3-step pipeline (subgraph)",
        workloads.make_nested(3),
        cfg["rounds_nested"],
        cfg["warmup_rounds"],
    )


def scenario_21(cfg):
    count, rounds = cfg["build_steps"], cfg["diagram_rounds"]
    clock = time.perf_counter_ns
    first, again = [], []
    text = None
    for _ in range(rounds):
        pipeline = workloads.make_diagram_pipeline(count)
        gc.collect()
        start = clock()
        text = pipeline.get_mermaid_diagram()  # builds and compiles the graph, then draws
        first.append(clock() - start)
        start = clock()
        pipeline.get_mermaid_diagram()  # the graph exists: compiles a copy and draws
        again.append(clock() - start)
    size = f"{len(text):,} characters, {text.count(chr(10)) + 1:,} lines"
    return [
        row(
            "21a",
            f"Mermaid text of {count} steps (conditionals, parallels), first",
            "ms",
            {"ours": summarize(first, 1e6)},
            note=f"information only; the text: {size}",
        ),
        row(
            "21b",
            f"Mermaid text of {count} steps, graph already built",
            "ms",
            {"ours": summarize(again, 1e6)},
            note="information only",
        ),
    ]


SCENARIOS = {
    1: scenario_1,
    2: scenario_2,
    3: scenario_3,
    4: scenario_4,
    5: scenario_5,
    6: scenario_6,
    7: scenario_7,
    8: scenario_8,
    10: scenario_10,
    11: scenario_11,
    12: scenario_12,
    13: scenario_13,
    14: scenario_14,
    15: scenario_15,
    20: scenario_20,
    21: scenario_21,
    25: scenario_25,
}

# Names --scenario accepts besides the numbers.
SCENARIO_NAMES = {
    "append": 1,
    "sync": 2,
    "retrieval": 3,
    "build": 4,
    "concurrent": 5,
    "growth": 6,
    "branching": 7,
    "routing": 8,
    "squashed": 10,
    "expanded": 11,
    "map-reduce": 12,
    "squashed-concurrent": 13,
    "expanded-concurrent": 14,
    "per-step": 15,
    "nested": 20,
    "diagram": 21,
    "realistic": 25,
}


def scenario_number(text):
    """A scenario's number from its number, a row of it ("14b") or its name."""
    text = text.strip().lower()
    if text in SCENARIO_NAMES:
        return SCENARIO_NAMES[text]
    digits = text.rstrip("abcdefg")
    if digits.isdigit() and int(digits) in SCENARIOS:
        return int(digits)
    known = ", ".join([*map(str, SCENARIOS), *SCENARIO_NAMES])
    raise argparse.ArgumentTypeError(f"unknown scenario {text!r} (known: {known})")


# --- report --------------------------------------------------------------------------------------


def git_revision():
    try:
        out = subprocess.run(
            ["git", "-C", str(BENCH_DIR.parent), "rev-parse", "--short", "HEAD"],
            capture_output=True,
            text=True,
            timeout=10,
        )
        if out.returncode == 0:
            dirty = subprocess.run(
                ["git", "-C", str(BENCH_DIR.parent), "status", "--porcelain", "--untracked-files=no"],
                capture_output=True,
                text=True,
                timeout=10,
            ).stdout.strip()
            return out.stdout.strip() + ("+changes" if dirty else "")
    except (OSError, subprocess.SubprocessError):
        pass
    return None


def machine_info():
    def version(name):
        try:
            return metadata.version(name)
        except metadata.PackageNotFoundError:
            return None

    return {
        "cpu_count": os.cpu_count(),
        "python": platform.python_version(),
        "implementation": platform.python_implementation(),
        "platform": platform.platform(),
        "langgraph": version("langgraph"),
        "langchain_core": version("langchain-core"),
        "zorvik_pipeline": version("zorvik_pipeline"),
        "revision": git_revision(),
        "date": time.strftime("%Y-%m-%d %H:%M:%S %Z"),
    }


def fmt(value, unit):
    if value is None:
        return "—"
    if unit == "MB":
        return f"{value:.2f}"
    if abs(value) >= 100:
        return f"{value:.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def cell(summary, unit):
    if summary is None:
        return "—"
    if summary["n"] == 1:
        return fmt(summary["median"], unit)
    if summary["n"] < 8:  # too few for quartiles: show the range
        return f"{fmt(summary['median'], unit)} [{fmt(summary['min'], unit)}–{fmt(summary['max'], unit)}]"
    return f"{fmt(summary['median'], unit)} [{fmt(summary['p25'], unit)}–{fmt(summary['p75'], unit)}]"


def target_text(entry):
    if entry["target_max"] is not None:
        return f"< {entry['target_max']:g} {entry['unit']}"
    if entry["target_ratio"] is None:
        return "—"
    text = f"≤ {entry['target_ratio']:.2f}×"
    if entry.get("goal_ratio"):
        text += f" (goal {entry['goal_ratio']:.2f})"
    return text


def status_text(entry):
    if entry["meets_target"] is None:
        return "info"
    text = "ok" if entry["meets_target"] else "MISS"
    if entry["meets_target"] and entry.get("meets_goal") is False:
        text = "ok, goal missed"
    ci, target = entry.get("paired_ratio_ci95"), entry.get("target_ratio")
    if ci and target is not None and ci[0] <= target <= ci[1]:
        text += " (marginal: target inside the 95% CI)"
    return text


def render_table(info, entries):
    header = [
        "#",
        "scenario",
        "unit",
        "ours median [IQR]",
        "LG our shape median [IQR]",
        "LG user form median [IQR]",
        "runnable median [IQR]",
        "ours/LG shape",
        "paired [95% CI]",
        "ours/LG user",
        "paired vs user [95% CI]",
        "target",
        "status",
    ]

    def ratio_text(value, same):
        return "—" if value is None else ("= " if same else "") + f"{value:.3f}"

    def paired_text(value, ci, same):
        if value is None:
            return "—"
        text = ratio_text(value, same)
        if ci:
            text += f" [{ci[0]:.3f}–{ci[1]:.3f}]"
        return text

    rows = []
    for e in entries:
        same = e.get("user_form_is_our_shape", False)
        rows.append(
            [
                e["scenario"],
                e["metric"],
                e["unit"],
                cell(e["ours"], e["unit"]),
                cell(e["langgraph"], e["unit"]),
                "= our shape" if same else cell(e.get("user"), e["unit"]),
                cell(e["runnable"], e["unit"]),
                ratio_text(e["ratio"], False),
                paired_text(e.get("paired_ratio"), e.get("paired_ratio_ci95"), False),
                ratio_text(e.get("ratio_user"), same),
                paired_text(e.get("paired_ratio_user"), e.get("paired_ratio_user_ci95"), same),
                target_text(e),
                status_text(e),
            ]
        )
    lines = [
        f"zorvik_pipeline {info['zorvik_pipeline']} ({info['revision'] or 'unknown revision'}) — "
        f"{info['cpu_count']} cores, Python {info['python']}, LangGraph {info['langgraph']}, "
        f"langchain-core {info['langchain_core']}, {info['platform']}",
        "",
        "| " + " | ".join(header) + " |",
        "|" + "|".join("---" for _ in header) + "|",
    ]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    lines += ["", "'= ': a LangGraph user would write the graph of our shape here, so its figures are repeated."]
    notes = [e for e in entries if e.get("note")]
    if notes:
        lines.append("")
        lines += [f"{e['scenario']}: {e['note']}" for e in notes]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a fast smoke run with few iterations")
    parser.add_argument(
        "--scenario",
        action="append",
        metavar="N|NAME",
        help="run only this scenario: a number (7), a row (14b, runs all of 14), a name (realistic), or several "
        "separated by commas; repeatable. Names: " + ", ".join(f"{n}={k}" for n, k in SCENARIO_NAMES.items()),
    )
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT, help=f"JSON results file (default {DEFAULT_OUT})")
    # Internal: child processes of scenarios 5, 6 and 7.
    parser.add_argument("--child-peak", choices=workloads.SIDES, help=argparse.SUPPRESS)
    parser.add_argument("--child-growth", choices=workloads.SIDES, help=argparse.SUPPRESS)
    parser.add_argument("--concurrency", type=int, default=1000, help=argparse.SUPPRESS)
    parser.add_argument(
        "--peak-workload", default="append3", choices=sorted(workloads.CHILD_WORKLOADS), help=argparse.SUPPRESS
    )
    parser.add_argument("--calls", type=int, default=20_000, help=argparse.SUPPRESS)
    parser.add_argument("--from-call", type=int, default=1_000, help=argparse.SUPPRESS)
    parser.add_argument("--workload", choices=sorted(GROWTH_WORKLOADS), default="retrieval", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.child_peak:
        print(json.dumps(child_peak(args.child_peak, args.concurrency, args.peak_workload)))
        return 0
    if args.child_growth:
        print(json.dumps(child_growth(args.child_growth, args.calls, args.from_call, args.workload)))
        return 0

    mode = "quick" if args.quick else "full"
    cfg = SETTINGS[mode]
    try:
        picked = {scenario_number(part) for arg in args.scenario or () for part in arg.split(",") if part.strip()}
    except argparse.ArgumentTypeError as error:
        parser.error(str(error))
    chosen = sorted(picked) if args.scenario else sorted(SCENARIOS)
    info = machine_info()
    print(
        f"zorvik_pipeline benchmarks ({mode}): {info['cpu_count']} cores, Python {info['python']}, "
        f"LangGraph {info['langgraph']}",
        file=sys.stderr,
        flush=True,
    )

    entries = []
    started = time.perf_counter()
    for number in chosen:
        t0 = time.perf_counter()
        print(f"  scenario {number} ...", end="", file=sys.stderr, flush=True)
        entries += SCENARIOS[number](cfg)
        print(f" {time.perf_counter() - t0:.1f} s", file=sys.stderr, flush=True)
    elapsed = time.perf_counter() - started

    table = render_table(info, entries)
    print()
    print(table)
    print()
    print(f"total {elapsed:.0f} s ({mode} run)")

    out = args.out.resolve()
    out.parent.mkdir(parents=True, exist_ok=True)
    document = {"machine": info, "mode": mode, "settings": cfg, "elapsed_s": elapsed, "results": entries}
    out.write_text(json.dumps(document, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    print(f"results written to {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
