"""Every test of the plan's workload steps runs on this CPU and answers with a verdict carrying the
metric keys the application aggregates."""

import os

import pytest

from conftest import VERDICT_KEYS, run_workload

# test id -> (status on a CPU node with no GPU tools, metric keys the application reads; all are
# figures above zero except the error counts)
PLAN = {
    "inference.llama2_70b.single_node": ("PASSED", {"tokens_per_second", "throughput_tokens_per_sec", "vram_used_mb"}),
    "inference.llama31_8b.single_node": ("PASSED", {"tokens_per_second", "throughput_tokens_per_sec", "vram_used_mb"}),
    "inference.llama2_70b.multi_node": ("PASSED", {"tokens_per_second", "throughput_tokens_per_sec", "vram_used_mb"}),
    "inference.mixtral_8x7b.single_node": ("PASSED", {"tokens_per_second", "throughput_tokens_per_sec", "vram_used_mb"}),
    "inference.mixtral_8x7b.multi_node": ("PASSED", {"tokens_per_second", "throughput_tokens_per_sec", "vram_used_mb"}),
    "training.llama31_8b.single_node": ("PASSED", {"tokens_per_second", "mfu", "tflops_avg"}),
    "training.llama31_8b.multi_node": ("PASSED", {"tokens_per_second", "mfu", "tflops_avg"}),
    "training.llama2_70b_lora.single_node": ("PASSED", {"tokens_per_second", "mfu", "tflops_avg"}),
    "training.llama2_70b_lora.multi_node": ("PASSED", {"tokens_per_second", "mfu", "tflops_avg"}),
    "stress.gemm": ("PASSED", {"tflops_avg", "tflops", "tflops_min"}),
    "stress.power": ("SKIPPED", set()),
    "stress.memory": ("PASSED", {"vram_used_mb", "memory_errors"}),
    "stress.hbm_bandwidth": ("PASSED", {"bandwidth_gbps"}),
    "stress.nvlink_p2p_soak": ("SKIPPED", set()),
    "stress.nccl_intra": ("SKIPPED", set()),
    "stress.ecc_delta": ("SKIPPED" if not os.path.isdir("/sys/devices/system/edac/mc/mc0") else "PASSED", set()),
}


@pytest.mark.parametrize("test_id", sorted(PLAN))
def test_plan_test_answers_with_a_verdict(folder, test_id):
    status, keys = PLAN[test_id]
    verdict = run_workload(folder, test_id, ZARVO_WORKLOAD_SCALE=0.5)
    assert VERDICT_KEYS <= set(verdict), verdict
    assert verdict["status"] == status, verdict["error_message"] or verdict
    assert keys <= set(verdict["metrics"]), verdict["metrics"]
    for key in keys:
        if key.endswith("_errors"):
            assert verdict["metrics"][key] == 0, verdict["metrics"]
        else:
            assert verdict["metrics"][key] > 0, (key, verdict["metrics"])
    if status == "SKIPPED":
        assert verdict["error_message"], "a skipped test says why"
    assert verdict["device"]["kind"] == "cpu"
    assert 0 < verdict["duration_seconds"] < 120
    # The verdict is also the last line of the output, for an agent that reads no file.
    assert verdict["_output"].strip().splitlines()[-1].startswith('{"status": "' + status)
    assert not [f for f in os.listdir(folder) if ".partial" in f]
