"""Acceptance floors: which entry a device gets, and a figure below its floor fails naming both."""

import json
import os

import pytest

from conftest import run_workload
from ostrane_workloads import thresholds
from ostrane_workloads.devices import cpu_name


@pytest.mark.parametrize("device, entry", [
    ("NVIDIA H100 80GB HBM3", "NVIDIA H100 SXM5 80GB"),
    ("NVIDIA H100 PCIe", "NVIDIA H100 PCIe 80GB"),
    ("NVIDIA H200", "NVIDIA H200 SXM 141GB"),
    ("NVIDIA H200 NVL", "NVIDIA H200 NVL 141GB"),
    ("NVIDIA H100 NVL", "NVIDIA H100 NVL 94GB"),
    ("NVIDIA A100-SXM4-40GB", "NVIDIA A100 SXM4 40GB"),
    ("NVIDIA A100 80GB PCIe", "NVIDIA A100 PCIe 80GB"),
    ("NVIDIA L40S", "NVIDIA L40S"),
    ("NVIDIA B200", "NVIDIA B200"),
    ("AMD Instinct MI300X", "AMD Instinct MI300X"),
    ("AMD Instinct MI250X/MI250", "AMD Instinct MI250X (one GCD)"),
    ("AMD Instinct MI325X", "AMD Instinct MI325X"),
    ("Intel(R) Xeon(R) Platinum 8480+", None),
])
def test_device_names_find_their_entry(device, entry):
    found = thresholds.lookup(device)
    assert (found.name if found else None) == entry


def test_shipped_table_is_complete_and_below_peak():
    for entry in thresholds.load():
        for key in list(thresholds.FLOOR_KEYS) + [thresholds.PEAK_KEY]:
            assert entry.floors.get(key, 0) > 0, (entry.name, key)
        assert entry.floors["gemm_tflops"] < entry.floors[thresholds.PEAK_KEY]
        assert entry.source


@pytest.mark.parametrize("figure, failed", [(500.0, True), (600.0, False)])
def test_figure_below_floor_fails_naming_the_floor(figure, failed):
    failures, notes = thresholds.check("NVIDIA H100 80GB HBM3", {"gemm_tflops": figure})
    assert bool(failures) == failed
    if failed:
        assert "500.0 TFLOPS is below the floor of 593.6 TFLOPS for NVIDIA H100 SXM5 80GB" in failures[0]


def test_unknown_device_passes_and_says_no_floor_applies():
    failures, notes = thresholds.check("Some Future Accelerator", {"gemm_tflops": 1.0})
    assert failures == [] and "no acceptance floor applies to Some Future Accelerator" in notes[0]


@pytest.mark.parametrize("doc, fragment", [
    ("not json", "not valid JSON"),
    ({"devices": {}}, "needs a list"),
    ({"devices": [{"name": "X"}]}, "match"),
    ({"devices": [{"name": "X", "match": ["x"], "gemm_tflops": -1}]}, "positive"),
])
def test_malformed_tables_are_refused(folder, doc, fragment):
    path = os.path.join(folder, "floors.json")
    with open(path, "w") as out:
        out.write(doc if isinstance(doc, str) else json.dumps(doc))
    with pytest.raises(thresholds.ThresholdsError, match=fragment):
        thresholds.load(path)


def test_floor_file_from_the_environment_fails_a_slow_device(folder):
    path = os.path.join(folder, "cpu-floors.json")
    with open(path, "w") as out:
        json.dump({"devices": [{"name": "This CPU", "match": [cpu_name()], "gemm_tflops": 1e6}]}, out)
    verdict = run_workload(folder, "stress.gemm", ZARVO_THRESHOLDS_FILE=path, ZARVO_WORKLOAD_SCALE=0.3)
    assert verdict["status"] == "FAILED"
    assert "below the floor of 1000000.0 TFLOPS for This CPU" in verdict["error_message"]
    assert verdict["metrics"]["tflops_avg"] > 0
