"""Readings of the vendors' management tools: nvidia-smi (CSV queries) and amd-smi (text blocks).

A field the tool does not report ("[N/A]", "[Not Supported]", missing) is None, never a guess.
"""

import re
import shutil
import subprocess
from dataclasses import dataclass, field
from typing import Dict, List, Optional

CALL_LIMIT_S = 15.0

NVIDIA_THROTTLE_FIELDS = {
    "clocks_throttle_reasons.hw_slowdown": "HW slowdown",
    "clocks_throttle_reasons.hw_thermal_slowdown": "HW thermal slowdown",
    "clocks_throttle_reasons.hw_power_brake_slowdown": "HW power brake",
    "clocks_throttle_reasons.sw_thermal_slowdown": "SW thermal slowdown",
}
NVIDIA_FIELDS = ["index", "name", "power.draw", "power.limit", "clocks.sm", "temperature.gpu"] + list(
    NVIDIA_THROTTLE_FIELDS)
NVIDIA_ECC_FIELDS = ["index", "ecc.errors.corrected.volatile.total", "ecc.errors.uncorrected.volatile.total"]


class SmiError(RuntimeError):
    pass


@dataclass
class GpuSample:
    index: int
    name: str = ""
    power_w: Optional[float] = None
    power_limit_w: Optional[float] = None
    sm_clock_mhz: Optional[float] = None
    temperature_c: Optional[float] = None
    throttle: List[str] = field(default_factory=list)  # active reasons that slow the clocks
    throttle_known: bool = False


@dataclass
class EccCount:
    index: int
    corrected: Optional[int]
    uncorrected: Optional[int]


def find_tool(vendor: str = "") -> Optional[str]:
    order = ["amd-smi", "nvidia-smi"] if vendor == "amd" else ["nvidia-smi", "amd-smi"]
    for name in order:
        if shutil.which(name):
            return name
    return None


def _call(args: List[str]) -> str:
    try:
        done = subprocess.run(args, capture_output=True, text=True, timeout=CALL_LIMIT_S, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise SmiError(f"{args[0]} did not answer within {CALL_LIMIT_S:.0f} s") from None
    except OSError as error:
        raise SmiError(f"cannot run {args[0]}: {error.strerror}") from None
    if done.returncode != 0:
        raise SmiError(f"{' '.join(args[:2])} failed ({done.returncode}): {(done.stdout + done.stderr).strip()[:300]}")
    return done.stdout


def _number(text: str) -> Optional[float]:
    match = re.search(r"-?\d+(?:\.\d+)?", text or "")
    if not match or "n/a" in text.lower() or "not supported" in text.lower():
        return None
    return float(match.group())


def parse_nvidia_csv(text: str, fields: List[str]) -> List[Dict[str, str]]:
    rows = []
    for line in text.splitlines():
        if not line.strip():
            continue
        values = [v.strip() for v in line.split(",")]
        if len(values) != len(fields):
            raise SmiError(f"nvidia-smi answered {len(values)} fields where {len(fields)} were asked: {line!r}")
        rows.append(dict(zip(fields, values)))
    return rows


def nvidia_samples(text: str) -> List[GpuSample]:
    samples = []
    for row in parse_nvidia_csv(text, NVIDIA_FIELDS):
        sample = GpuSample(int(_number(row["index"]) or 0), row["name"], _number(row["power.draw"]),
                           _number(row["power.limit"]), _number(row["clocks.sm"]), _number(row["temperature.gpu"]))
        for key, words in NVIDIA_THROTTLE_FIELDS.items():
            value = row[key].lower()
            if value in ("active", "not active"):
                sample.throttle_known = True
                if value == "active":
                    sample.throttle.append(words)
        samples.append(sample)
    return samples


def amd_blocks(text: str) -> Dict[int, Dict[str, str]]:
    """amd-smi's text output: "GPU: N" starts a block of indented "KEY: value" lines."""
    blocks: Dict[int, Dict[str, str]] = {}
    current = None
    for line in text.splitlines():
        stripped = line.strip()
        head = re.match(r"^GPU:\s*(\d+)", stripped)
        if head:
            current = blocks.setdefault(int(head.group(1)), {})
            continue
        if current is not None and ":" in stripped:
            key, _, value = stripped.partition(":")
            if value.strip():
                current.setdefault(key.strip().upper(), value.strip())
    return blocks


def amd_samples(text: str) -> List[GpuSample]:
    samples = []
    for index, block in sorted(amd_blocks(text).items()):
        sample = GpuSample(index)
        sample.power_w = _number(block.get("SOCKET_POWER", block.get("AVERAGE_SOCKET_POWER", "")))
        limit = next((v for k, v in block.items() if "POWER_LIMIT" in k or "POWER_CAP" in k), "")
        sample.power_limit_w = _number(limit)
        sample.temperature_c = _number(block.get("HOTSPOT", block.get("EDGE", "")))
        sample.sm_clock_mhz = _number(next((v for k, v in block.items() if k.startswith("GFX") and "MHZ" in v.upper()), ""))
        for key, value in block.items():
            if "THROTTLE" in key or "VIOLATION" in key:
                sample.throttle_known = True
                amount = _number(value)
                if value.strip().upper() in ("ACTIVE", "TRUE") or (amount is not None and amount > 0):
                    sample.throttle.append(key.lower())
        samples.append(sample)
    return samples


def sample(tool: str) -> List[GpuSample]:
    if tool == "nvidia-smi":
        return nvidia_samples(_call([tool, "--query-gpu=" + ",".join(NVIDIA_FIELDS), "--format=csv,noheader,nounits"]))
    return amd_samples(_call([tool, "metric"]))


def ecc_counts(tool: str) -> List[EccCount]:
    if tool == "nvidia-smi":
        rows = parse_nvidia_csv(_call([tool, "--query-gpu=" + ",".join(NVIDIA_ECC_FIELDS),
                                       "--format=csv,noheader,nounits"]), NVIDIA_ECC_FIELDS)
        out = []
        for row in rows:
            corrected = _number(row[NVIDIA_ECC_FIELDS[1]])
            uncorrected = _number(row[NVIDIA_ECC_FIELDS[2]])
            out.append(EccCount(int(_number(row["index"]) or 0), None if corrected is None else int(corrected),
                                None if uncorrected is None else int(uncorrected)))
        return out
    out = []
    for index, block in sorted(amd_blocks(_call([tool, "metric", "--ecc"])).items()):
        un = next((v for k, v in block.items() if "UNCORRECTABLE" in k), "")
        co = next((v for k, v in block.items() if "CORRECTABLE" in k and "UNCORRECTABLE" not in k), "")
        un_n, co_n = _number(un), _number(co)
        out.append(EccCount(index, None if co_n is None else int(co_n), None if un_n is None else int(un_n)))
    return out
