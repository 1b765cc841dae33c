"""stress.ecc_delta: ECC/RAS error counters before and after a burst of compute and memory traffic.
Uncorrectable errors that appear during the burst fail the test; corrected ones are reported.

Counters come from the vendor tool for GPUs, or from the kernel's EDAC counters of the host memory
on a CPU node."""

import glob
import os

from . import smi, stress_bandwidth, stress_gemm
from .devices import compute_dtype
from .verdict import Outcome

BURST_S = {"cuda": 60.0, "cpu": 0.6}


def edac_counts(root: str = "/sys/devices/system/edac/mc"):
    counts = []
    for index, folder in enumerate(sorted(glob.glob(os.path.join(root, "mc*")))):
        try:
            with open(os.path.join(folder, "ce_count")) as ce, open(os.path.join(folder, "ue_count")) as ue:
                counts.append(smi.EccCount(index, int(ce.read().strip()), int(ue.read().strip())))
        except (OSError, ValueError):
            continue
    return counts


def read_counters(job):
    """(source, reader) of the first counter source with readable counts, or (None, reason)."""
    tool = smi.find_tool(job.request.vendor)
    reasons = []
    if tool:
        try:
            counts = smi.ecc_counts(tool)
            if counts and all(c.uncorrected is not None for c in counts):
                return tool, lambda: smi.ecc_counts(tool)
            reasons.append(f"{tool} reports no ECC counters")
        except smi.SmiError as error:
            reasons.append(str(error))
    elif job.info.is_gpu:
        reasons.append("no nvidia-smi or amd-smi on this node")
    if not job.info.is_gpu:
        if edac_counts():
            return "EDAC", edac_counts
        reasons.append("the kernel exposes no EDAC memory controller counters")
    return None, "; ".join(reasons)


def rank_main(ctx, params):
    dtype = compute_dtype(ctx.device.type)
    gemm = stress_gemm.gemm_load(ctx.device, dtype, params["n"], params["seconds"] / 2, ctx.deadline)
    copy = stress_bandwidth.copy_bandwidth(ctx.device, int(params["buffer_mb"] * 2**20), params["seconds"] / 2,
                                           ctx.deadline)
    return {"tflops": gemm["tflops"], "bandwidth_gbps": copy["bandwidth_gbps"], "mismatches": gemm["mismatches"]}


def run(job) -> Outcome:
    source, reader = read_counters(job)
    if source is None:
        return Outcome("SKIPPED", error_message=f"no ECC/RAS counters to compare: {reader}")
    before = {c.index: c for c in reader()}
    kind = job.info.kind
    params = {"n": stress_gemm.SIZES[kind]["n"], "buffer_mb": stress_bandwidth.SIZES[kind]["buffer_mb"],
              "seconds": BURST_S[kind] * job.scale}
    ranks = job.launcher.run("stress_ecc", "per_device", params)
    after = {c.index: c for c in reader()}
    grown_ue, grown_ce = {}, 0
    for index, now in after.items():
        then = before.get(index)
        if then is None or now.uncorrected is None or then.uncorrected is None:
            continue
        if now.uncorrected > then.uncorrected:
            grown_ue[index] = now.uncorrected - then.uncorrected
        if now.corrected is not None and then.corrected is not None:
            grown_ce += max(0, now.corrected - then.corrected)
    metrics = {"ecc_uncorrectable_delta": sum(grown_ue.values()), "ecc_corrected_delta": grown_ce,
               "burst_tflops_avg": sum(r["tflops"] for r in ranks) / len(ranks), "devices_checked": len(after)}
    notes = [f"counters read from {source}"]
    if grown_ce:
        notes.append(f"{grown_ce} corrected errors appeared during the burst")
    if grown_ue:
        where = ", ".join(f"{i}: +{n}" for i, n in sorted(grown_ue.items()))
        return Outcome("FAILED", metrics, f"stress.ecc_delta: uncorrectable ECC errors grew during the burst ({where})",
                       notes)
    return Outcome("PASSED", metrics, "", notes)
