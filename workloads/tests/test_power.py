"""Power, clocks and throttle reasons from the vendor tools, and the verdicts they lead to."""

import os
import stat

import pytest

from conftest import run_workload
from ostrane_workloads import smi, stress_power

NVIDIA_ROW = "{i}, NVIDIA H100 80GB HBM3, {power}, 700.00, 1980, 71, Not Active, {thermal}, {brake}, Not Active"


def nvidia_text(power=650.0, thermal="Not Active", brake="Not Active", gpus=2):
    return "\n".join(NVIDIA_ROW.format(i=i, power=power, thermal=thermal, brake=brake) for i in range(gpus)) + "\n"


def test_nvidia_readings_parse_and_unknown_fields_stay_unknown():
    [first] = smi.nvidia_samples(nvidia_text(gpus=1))
    assert (first.power_w, first.power_limit_w, first.sm_clock_mhz, first.temperature_c) == (650.0, 700.0, 1980.0, 71.0)
    assert first.throttle_known and first.throttle == []
    [shim] = smi.nvidia_samples("0, NVIDIA H100 80GB HBM3, 71.5, 700, [N/A], 33, [N/A], [N/A], [N/A], [N/A]\n")
    assert shim.sm_clock_mhz is None and not shim.throttle_known


def test_amd_blocks_parse():
    text = ("GPU: 0\n    POWER:\n        SOCKET_POWER: 640 W\n        POWER_LIMIT: 750 W\n"
            "    TEMPERATURE:\n        HOTSPOT: 70 C\n    THROTTLE:\n        THERMAL_VIOLATION: 12 %\n"
            "GPU: 1\n    POWER:\n        SOCKET_POWER: 600 W\n")
    first, second = smi.amd_samples(text)
    assert (first.power_w, first.power_limit_w, first.temperature_c) == (640.0, 750.0, 70.0)
    assert first.throttle == ["thermal_violation"]
    assert second.power_w == 600.0 and second.power_limit_w is None


@pytest.mark.parametrize("rows, on_gpus, failure", [
    (nvidia_text(), True, None),
    (nvidia_text(brake="Active"), True, "HW power brake"),
    (nvidia_text(thermal="Active"), False, "HW thermal slowdown"),
    (nvidia_text(power=120.0), True, "drew 120 W under full load, 17% of its 700 W limit"),
    (nvidia_text(power=120.0), False, None),  # the load ran elsewhere: the draw is not judged
])
def test_power_judgement(rows, on_gpus, failure):
    rounds = [smi.nvidia_samples(rows) for _ in range(4)]
    metrics, failures, notes = stress_power.judge(rounds, on_gpus, 0.5, "nvidia-smi")
    if failure is None:
        assert failures == []
    else:
        assert failure in failures[0]
    assert metrics["power_limit_w"] == 700.0 and metrics["samples"] == 4


def _fake_tool(folder, text):
    tools = os.path.join(folder, "tools")
    os.makedirs(tools, exist_ok=True)
    path = os.path.join(tools, "nvidia-smi")
    with open(path, "w") as out:
        out.write("#!/bin/sh\ncat <<'EOF'\n" + text + "EOF\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)
    return tools


def test_power_brake_reported_by_the_tool_fails_the_run(folder):
    tools = _fake_tool(folder, nvidia_text(brake="Active"))
    verdict = run_workload(folder, "stress.power", PATH=tools + ":/usr/bin:/bin", ZARVO_WORKLOAD_SCALE=0.5)
    assert verdict["status"] == "FAILED"
    assert "GPU 0 throttled under load: HW power brake" in verdict["error_message"]
    assert verdict["metrics"]["power_w_avg"] == 650.0 and verdict["metrics"]["load_tflops_avg"] > 0
