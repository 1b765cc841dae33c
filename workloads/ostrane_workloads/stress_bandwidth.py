"""stress.hbm_bandwidth: device-memory copy bandwidth on every device at once.

A copy reads and writes every byte, so it counts twice, as the vendors' copy benchmarks do;
GB/s are decimal (10^9 bytes), as in the datasheets the floors come from.
"""

import time

import torch

from . import thresholds
from .devices import synchronize
from .verdict import Outcome, WorkloadFailure

SIZES = {"cuda": {"buffer_mb": 2048, "seconds": 10.0}, "cpu": {"buffer_mb": 64, "seconds": 0.4}}


def sizes(kind: str, scale: float) -> dict:
    base = dict(SIZES[kind])
    base["seconds"] *= scale
    return base


def copy_bandwidth(device, buffer_bytes: int, seconds: float, deadline: float) -> dict:
    source = torch.randint(0, 255, (buffer_bytes,), dtype=torch.uint8, device=device)
    target = torch.empty_like(source)
    target.copy_(source)
    synchronize(device)
    probe = time.perf_counter()
    target.copy_(source)
    synchronize(device)
    batch = max(1, min(64, int(0.05 / max(time.perf_counter() - probe, 1e-6))))
    end_by = min(time.time() + seconds, deadline)
    done = 0
    start = time.perf_counter()
    while True:
        for _ in range(batch):
            target.copy_(source)
        synchronize(device)
        done += batch
        if time.time() >= end_by:
            break
    elapsed = time.perf_counter() - start
    if not torch.equal(target, source):
        raise WorkloadFailure("a device-memory copy read back different from its source")
    return {"bandwidth_gbps": 2.0 * buffer_bytes * done / elapsed / 1e9, "copies": done, "seconds": elapsed}


def rank_main(ctx, params):
    return copy_bandwidth(ctx.device, int(params["buffer_mb"] * 2**20), params["seconds"], ctx.deadline)


def run(job) -> Outcome:
    params = sizes(job.info.kind, job.scale)
    ranks = job.launcher.run("stress_bandwidth", "per_device", params)
    rates = [r["bandwidth_gbps"] for r in ranks]
    metrics = {"bandwidth_gbps": sum(rates) / len(rates), "bandwidth_gbps_min": min(rates),
               "buffer_mb": params["buffer_mb"], "devices": len(rates)}
    failures, notes = thresholds.check(job.info.name, {"memory_bandwidth_gbps": min(rates)},
                                       job.request.thresholds_file)
    if failures:
        return Outcome("FAILED", metrics, f"stress.hbm_bandwidth: slowest device: {failures[0]}", notes)
    return Outcome("PASSED", metrics, "", notes)
