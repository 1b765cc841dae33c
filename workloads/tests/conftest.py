"""Runs the workloads as the agent does: `python3 -m ostrane_workloads` with the contract in the
environment, the verdict in a result file under the test's own temporary folder."""

import json
import os
import socket
import subprocess
import sys
import time

import pytest

WORKLOADS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if WORKLOADS not in sys.path:
    sys.path.insert(0, WORKLOADS)

VERDICT_KEYS = {"status", "metrics", "error_message", "duration_seconds", "device"}


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def base_env(folder, **extra) -> dict:
    """A clean contract: no inherited workload settings, and a PATH without GPU tools unless a test
    puts its own in."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZARVO_", "MASTER_", "TEST_ID"))
           and k not in ("WORLD_SIZE", "RANK", "NODE_ID")}
    empty = os.path.join(folder, "empty-path")
    os.makedirs(empty, exist_ok=True)
    env["PATH"] = empty
    env["PYTHONPATH"] = WORKLOADS
    env["TMPDIR"] = folder  # the ranks' working files stay in the test's own folder
    env.update({k: str(v) for k, v in extra.items()})
    return env


def start(folder, name: str, test_id: str, **extra) -> tuple:
    result = os.path.join(folder, f"{name}.json")
    env = base_env(folder, TEST_ID=test_id, NODE_ID=name, ZARVO_RESULT_FILE=result, **extra)
    process = subprocess.Popen([sys.executable, "-m", "ostrane_workloads"], env=env, cwd=folder,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return process, result


def finish(process, result, limit: float = 240.0) -> dict:
    output, _ = process.communicate(timeout=limit)
    assert process.returncode == 0, output
    with open(result, encoding="utf-8") as source:
        verdict = json.load(source)
    verdict["_output"] = output
    return verdict


def run_workload(folder, test_id: str, **extra) -> dict:
    return finish(*start(str(folder), "gpu-node-01", test_id, **extra))


def run_nodes(folder, test_id: str, nodes: int, world_size=None, **extra) -> list:
    """One runner per simulated node, all meeting over loopback as a multi-node test does;
    world_size above nodes leaves the last nodes missing."""
    port = free_port()
    started = [start(str(folder), f"gpu-node-{rank + 1:02d}", test_id, MASTER_ADDR="127.0.0.1", MASTER_PORT=port,
                     WORLD_SIZE=world_size or nodes, RANK=rank, **extra) for rank in range(nodes)]
    begun = time.monotonic()
    verdicts = [finish(p, r) for p, r in started]
    for v in verdicts:
        v["_wall"] = time.monotonic() - begun
    return verdicts


@pytest.fixture
def folder(tmp_path):
    return str(tmp_path)
