"""stress.nvlink_p2p_soak: copies between every ordered pair of local devices, over and over.

One process sees all devices, so each copy goes straight from one device's memory to the other's
(NVLink, Infinity Fabric, or PCIe where the devices have no direct link). Every transfer is
verified at the end of the soak; a byte that arrived wrong is a link error.
"""

import time

import torch

from . import thresholds
from .verdict import Outcome

SIZES = {"cuda": {"buffer_mb": 256, "rounds": 20}}


def rank_main(ctx, params):
    count = torch.cuda.device_count()
    nbytes = int(params["buffer_mb"] * 2**20)
    sources = [torch.randint(0, 255, (nbytes,), dtype=torch.uint8, device=f"cuda:{i}") for i in range(count)]
    pairs = [(i, j) for i in range(count) for j in range(count) if i != j]
    seconds = {pair: 0.0 for pair in pairs}
    targets = {}
    for i, j in pairs:
        targets[(i, j)] = torch.empty(nbytes, dtype=torch.uint8, device=f"cuda:{j}")
        targets[(i, j)].copy_(sources[i])  # warm-up opens the peer mapping
    for d in range(count):
        torch.cuda.synchronize(d)
    for _ in range(params["rounds"]):
        for i, j in pairs:
            if time.time() > ctx.deadline:
                break
            start = time.perf_counter()
            targets[(i, j)].copy_(sources[i], non_blocking=True)
            torch.cuda.synchronize(j)
            seconds[(i, j)] += time.perf_counter() - start
    rates, errors = {}, 0
    for (i, j), spent in seconds.items():
        rates[f"{i}-{j}"] = nbytes * params["rounds"] / max(spent, 1e-9) / 1e9
        arrived = targets[(i, j)].to(f"cuda:{i}")
        errors += 0 if torch.equal(arrived, sources[i]) else int((arrived != sources[i]).sum().item())
        del arrived
    return {"rates": rates, "link_errors": errors}


def run(job) -> Outcome:
    if not job.info.is_gpu or job.info.count < 2:
        what = "a CPU" if not job.info.is_gpu else f"one {job.info.name}"
        return Outcome("SKIPPED", error_message=f"this node has {what} and no second device: no device pairs to test")
    base = SIZES["cuda"]
    params = {"buffer_mb": base["buffer_mb"], "rounds": max(1, round(base["rounds"] * job.scale))}
    result = job.launcher.run("stress_p2p", "single", params)[0]
    rates = result["rates"]
    slowest = min(rates, key=rates.get)
    metrics = {"bandwidth_gbps": sum(rates.values()) / len(rates), "bandwidth_gbps_min": rates[slowest],
               "bus_bandwidth_gbps_avg": sum(rates.values()) / len(rates), "pairs": len(rates),
               "link_errors": result["link_errors"]}
    if result["link_errors"]:
        return Outcome("FAILED", metrics, f"stress.nvlink_p2p_soak: {result['link_errors']} bytes arrived wrong")
    failures, notes = thresholds.check(job.info.name, {"pair_bandwidth_gbps": rates[slowest]},
                                       job.request.thresholds_file)
    if failures:
        return Outcome("FAILED", metrics, f"stress.nvlink_p2p_soak: pair {slowest}: {failures[0]}", notes)
    return Outcome("PASSED", metrics, "", notes)
