"""stress.memory: fills most of the free device memory with patterns and verifies every byte.

Patterns: all zeros, all ones, the two alternating bit patterns, and an address-dependent
pattern that catches aliased or swapped address lines the constant patterns cannot see.
"""

import torch

from .devices import free_memory_bytes, host_memory_mb, synchronize
from .verdict import Outcome, WorkloadFailure

GPU_FILL_FRACTION = 0.9
SIZES = {"cuda": {"chunk_mb": 512, "rounds": 3}, "cpu": {"chunk_mb": 16, "target_mb": 64, "rounds": 1}}
CONSTANTS = (0, -1, 0x5555555555555555, -0x5555555555555556)  # 0x00.., 0xFF.., 0x55.., 0xAA..
GOLDEN = -0x61C8864680B583EB  # 0x9E3779B97F4A7C15 as a signed 64-bit integer


def _address_pattern(start: int, count: int, seed: int, device) -> torch.Tensor:
    index = torch.arange(start, start + count, dtype=torch.int64, device=device)
    return index * GOLDEN + seed  # wraps modulo 2**64, as intended


def _mismatched_bytes(chunk: torch.Tensor, expected: torch.Tensor) -> int:
    if torch.equal(chunk, expected):  # the common case, at copy speed
        return 0
    bad = torch.nonzero(chunk != expected).flatten()
    return int((chunk[bad].view(torch.uint8) != expected[bad].view(torch.uint8)).sum().item())


def sizes(kind: str, scale: float) -> dict:
    base = dict(SIZES[kind])
    if "target_mb" in base:
        base["target_mb"] = max(base["chunk_mb"], base["target_mb"] * scale)
    base["rounds"] = max(1, round(base["rounds"] * scale)) if kind == "cuda" else 1
    return base


def rank_main(ctx, params):
    device = ctx.device
    chunk_bytes = int(params["chunk_mb"] * 2**20)
    if device.type == "cuda":
        # Room for one chunk of expected values and the comparison's temporary.
        target = int(free_memory_bytes(device) * GPU_FILL_FRACTION) - 2 * chunk_bytes
    else:
        target = min(int(params["target_mb"] * 2**20), int(host_memory_mb() * 2**20 * 0.5))
    if target < chunk_bytes:
        raise WorkloadFailure(f"device {ctx.local_rank}: only {free_memory_bytes(device) / 2**20:.0f} MB free; "
                              "another process holds the device memory")
    words = chunk_bytes // 8
    chunks = [torch.empty(words, dtype=torch.int64, device=device) for _ in range(target // chunk_bytes)]
    tested = len(chunks) * chunk_bytes
    errors = 0
    passes = 0
    for round_index in range(params["rounds"]):
        for value in CONSTANTS:
            for chunk in chunks:
                chunk.fill_(value)
            synchronize(device)
            expected = torch.full((words,), value, dtype=torch.int64, device=device)
            for chunk in chunks:
                errors += _mismatched_bytes(chunk, expected)
            del expected
            passes += 1
        seed = 0x1234567 + round_index
        for number, chunk in enumerate(chunks):
            chunk.copy_(_address_pattern(number * words, words, seed, device))
        synchronize(device)
        for number, chunk in enumerate(chunks):
            errors += _mismatched_bytes(chunk, _address_pattern(number * words, words, seed, device))
        passes += 1
    used = torch.cuda.max_memory_allocated(device) if device.type == "cuda" else tested + 2 * chunk_bytes
    return {"tested_bytes": tested, "errors": errors, "passes": passes, "vram_used_mb": used / 2**20}


def run(job) -> Outcome:
    params = sizes(job.info.kind, job.scale)
    ranks = job.launcher.run("stress_memory", "per_device", params)
    errors = sum(r["errors"] for r in ranks)
    metrics = {
        "vram_used_mb": sum(r["vram_used_mb"] for r in ranks) / len(ranks),
        "tested_gb": sum(r["tested_bytes"] for r in ranks) / 2**30,
        "memory_errors": errors,
        "passes": ranks[0]["passes"],
        "devices": len(ranks),
    }
    if errors:
        bad = [str(i) for i, r in enumerate(ranks) if r["errors"]]
        return Outcome("FAILED", metrics, f"stress.memory: {errors} bytes read back wrong on device(s) {', '.join(bad)}")
    return Outcome("PASSED", metrics)
