"""The verdict: one JSON object per test run, the only thing the agent reads back."""

import json
import math
import os
from dataclasses import dataclass, field
from typing import Dict, List, Optional

STATUSES = ("PASSED", "FAILED", "SKIPPED", "ERROR")


@dataclass
class Outcome:
    """What a test concluded, before the runner adds timing and the device."""

    status: str
    metrics: Dict[str, float] = field(default_factory=dict)
    error_message: str = ""
    notes: List[str] = field(default_factory=list)

    def __post_init__(self):
        if self.status not in STATUSES:
            raise ValueError(f"unknown status {self.status!r}")


class WorkloadFailure(Exception):
    """The hardware or the workload failed the test (FAILED, not ERROR): out of memory, non-finite
    values, ranks that disagree or died, a figure below its floor."""

    def __init__(self, message: str, metrics: Optional[Dict[str, float]] = None):
        super().__init__(message)
        self.metrics = metrics or {}


def clean_metrics(metrics: Dict[str, object]) -> Dict[str, float]:
    """Metric values are numbers for the application's aggregation; a non-finite figure would not
    survive JSON, so it is dropped here and the test that produced it says so itself."""
    out = {}
    for key, value in metrics.items():
        if isinstance(value, bool):
            value = int(value)
        if isinstance(value, (int, float)) and math.isfinite(value):
            out[key] = float(f"{value:.6g}") if isinstance(value, float) else value
    return out


def build_verdict(request_test_id: str, node_id: str, outcome: Outcome, duration_s: float,
                  device: Dict[str, object]) -> Dict[str, object]:
    return {
        "status": outcome.status,
        "metrics": clean_metrics(outcome.metrics),
        "error_message": outcome.error_message,
        "duration_seconds": round(duration_s, 3),
        "device": device,
        "test_id": request_test_id,
        "node_id": node_id,
        "notes": list(outcome.notes),
    }


def write_atomic(path: str, text: str) -> None:
    """Writes under a temporary name and renames, so a reader never sees half a file."""
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    temporary = f"{path}.partial-{os.getpid()}"
    with open(temporary, "w", encoding="utf-8") as out:
        out.write(text)
        out.flush()
        os.fsync(out.fileno())
    os.replace(temporary, path)


def write_verdict(path: Optional[str], verdict: Dict[str, object]) -> str:
    text = json.dumps(verdict, sort_keys=False)
    if path:
        write_atomic(path, text + "\n")
    return text
