"""Figures for bench/workloads/run: per-test wall time on this CPU, and the GEMM harness overhead."""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

# Same threading as the workload ranks get, set before torch loads its OpenMP runtime.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

WORKLOADS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "workloads")
sys.path.insert(0, WORKLOADS)

import torch  # noqa: E402

from ostrane_workloads import registry, stress_gemm  # noqa: E402
from ostrane_workloads.devices import compute_dtype, synchronize  # noqa: E402

PLAN = [
    "inference.llama2_70b.single_node", "inference.llama31_8b.single_node", "inference.llama2_70b.multi_node",
    "inference.mixtral_8x7b.single_node", "inference.mixtral_8x7b.multi_node",
    "training.llama31_8b.single_node", "training.llama31_8b.multi_node", "training.llama2_70b_lora.single_node",
    "training.llama2_70b_lora.multi_node",
    "stress.gemm", "stress.power", "stress.memory", "stress.hbm_bandwidth", "stress.nvlink_p2p_soak",
    "stress.nccl_intra", "stress.ecc_delta",
]
OVERHEAD_GOAL = 0.05


def run_test(test_id: str, folder: str) -> dict:
    result = os.path.join(folder, test_id + ".json")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZARVO_", "MASTER_"))}
    env.update(TEST_ID=test_id, NODE_ID="bench", ZARVO_RESULT_FILE=result, PYTHONPATH=WORKLOADS)
    start = time.perf_counter()
    subprocess.run([sys.executable, "-m", "ostrane_workloads"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    wall = time.perf_counter() - start
    with open(result) as source:
        verdict = json.load(source)
    verdict["wall"] = wall
    return verdict


def bare_loop(a, b, seconds: float) -> float:
    """The plain way to measure: multiply for `seconds`, count, divide."""
    n = a.shape[0]
    torch.matmul(a, b)
    synchronize(a.device)
    done, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        torch.matmul(a, b)
        done += 1
    synchronize(a.device)
    return 2.0 * n ** 3 * done / (time.perf_counter() - start) / 1e12


def gemm_overhead(seconds: float, pairs: int = 8):
    """Alternates short slices of the two loops and takes the median of the pairs' ratios, so load
    that comes and goes on a shared machine hits both sides alike."""
    torch.set_num_threads(os.cpu_count() or 1)
    device = torch.device("cpu")
    dtype = compute_dtype("cpu")
    n = stress_gemm.SIZES["cpu"]["n"]
    a, b = stress_gemm.operands(device, dtype, n)
    slice_s = max(0.2, seconds / pairs)
    harness, bare, ratios = [], [], []
    for _ in range(pairs):
        h = stress_gemm.gemm_load(device, dtype, n, slice_s, time.time() + 3600)["tflops"]
        r = bare_loop(a, b, slice_s)
        harness.append(h)
        bare.append(r)
        ratios.append(h / r)
    median = sorted(ratios)[len(ratios) // 2]
    return dtype, n, slice_s, sorted(harness)[pairs // 2], sorted(bare)[pairs // 2], median, min(ratios), max(ratios)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seconds", type=float, default=4.0, help="time of each loop in the GEMM comparison")
    parser.add_argument("--only", action="append", help="run only these test ids")
    parser.add_argument("--skip-tests", action="store_true", help="only the GEMM comparison")
    args = parser.parse_args()
    tests = args.only or PLAN
    unknown = [t for t in tests if registry.lookup(t) is None]
    if unknown:
        print(f"unknown test ids: {', '.join(unknown)}", file=sys.stderr)
        return 2
    if args.skip_tests:
        tests = []
    print(f"{'test':40} {'status':8} {'wall s':>7} {'run s':>7}  figure")
    total = 0.0
    with tempfile.TemporaryDirectory(prefix="ostrane-bench-") as folder:
        for test_id in tests:
            verdict = run_test(test_id, folder)
            total += verdict["wall"]
            m = verdict["metrics"]
            figure = next((f"{k}={m[k]:.4g}" for k in ("tflops_avg", "bandwidth_gbps", "bus_bw_avg_gbps",
                                                      "tokens_per_second", "vram_used_mb") if k in m), "")
            print(f"{test_id:40} {verdict['status']:8} {verdict['wall']:7.2f} {verdict['duration_seconds']:7.2f}  {figure}")
    print(f"{'all tests':40} {'':8} {total:7.2f}")
    dtype, n, slice_s, harness, bare, ratio, low, high = gemm_overhead(args.seconds)
    overhead = 1.0 - ratio
    print(f"\nstress.gemm loop vs bare torch.matmul loop ({n}x{n} {str(dtype).replace('torch.', '')}, "
          f"8 alternating pairs of {slice_s:.2f} s):")
    print(f"  harness {harness * 1000:.2f} GFLOPS, bare {bare * 1000:.2f} GFLOPS (medians); ratio per pair: median "
          f"{ratio:.3f}, range {low:.3f}..{high:.3f}")
    print(f"  harness overhead {overhead:+.1%} (goal: under {OVERHEAD_GOAL:.0%}) -> "
          f"{'met' if overhead < OVERHEAD_GOAL else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
