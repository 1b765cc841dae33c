"""Multi-node tests over loopback: ranks that meet, split a model, agree, and fail together."""

import time

import pytest
import torch

from conftest import run_nodes, run_workload
from ostrane_workloads import inference, training
from ostrane_workloads.rank import RankContext

FAST = {"ZARVO_WORKLOAD_SCALE": "0.5"}


def _one_rank(module, params) -> dict:
    """The same test on one rank, in this process: the reference a split model must reproduce."""
    spec = {"params": params, "rank": 0, "world": 1, "local_rank": 0, "local_world": 1, "group": False,
            "real_llm": False, "models_dir": "", "scale": 0.5, "inject_failure": "", "deadline": time.time() + 120,
            "device_name": "cpu", "threads": 1}
    return module.rank_main(RankContext(spec, torch.device("cpu")), params)


def test_two_nodes_split_a_model_and_generate_what_one_rank_generates(folder):
    verdicts = run_nodes(folder, "inference.llama31_8b.multi_node", 2, **FAST)
    params = dict(inference.sizes("cpu", 0.5), model="llama31_8b")
    expected = _one_rank(inference, params)["generated_tokens_crc32"]
    for verdict in verdicts:
        assert verdict["status"] == "PASSED", verdict["error_message"]
        assert (verdict["metrics"]["tensor_parallel"], verdict["metrics"]["replicas"]) == (2, 1)
        assert verdict["metrics"]["generated_tokens_crc32"] == expected
        assert verdict["metrics"]["world_size"] == 2
    # Every node reports the same run-wide throughput.
    assert verdicts[0]["metrics"]["tokens_per_second"] == verdicts[1]["metrics"]["tokens_per_second"]


def test_three_nodes_train_as_data_parallel_replicas(folder):
    """Three ranks cannot split two KV heads: they train replicas and average their gradients."""
    verdicts = run_nodes(folder, "training.llama2_70b_lora.multi_node", 3, **FAST)
    for verdict in verdicts:
        assert verdict["status"] == "PASSED", verdict["error_message"]
        assert (verdict["metrics"]["tensor_parallel"], verdict["metrics"]["data_parallel"]) == (1, 3)
        assert verdict["metrics"]["loss_final"] < verdict["metrics"]["loss_first"]
    assert len({v["metrics"]["loss_final"] for v in verdicts}) == 1


@pytest.mark.parametrize("family, model, figure", [
    ("training", "llama2_70b_lora", "loss_final"),
    ("inference", "mixtral_8x7b", "generated_tokens_crc32"),
])
def test_a_model_split_over_local_ranks_computes_what_one_rank_computes(folder, family, model, figure):
    """Two local ranks split the model; LoRA training reaches one rank's loss and the mixture of
    experts generates one rank's tokens, so the split's all-reduces and gradients are right."""
    verdict = run_workload(folder, f"{family}.{model}.single_node", ZARVO_LOCAL_RANKS=2, **FAST)
    assert verdict["status"] == "PASSED", verdict["error_message"]
    assert verdict["metrics"]["tensor_parallel"] == 2
    module = training if family == "training" else inference
    expected = _one_rank(module, dict(module.sizes("cpu", 0.5), model=model))
    assert verdict["metrics"][figure] == pytest.approx(expected[figure], abs=1e-3)


def test_a_rank_that_dies_fails_the_others_fast(folder):
    limit = 90
    verdicts = run_nodes(folder, "training.llama31_8b.multi_node", 2, ZARVO_INJECT_FAILURE="rank_crash",
                         ZARVO_TIMEOUT_SECONDS=limit, **FAST)
    assert [v["status"] for v in verdicts] == ["FAILED", "FAILED"]
    assert "exited with code 17" in verdicts[1]["error_message"]
    assert "rank 1" in verdicts[0]["error_message"], verdicts[0]["error_message"]
    assert verdicts[0]["_wall"] < limit / 2


def test_a_node_that_never_joins_fails_within_the_time_limit(folder):
    limit = 15
    [verdict] = run_nodes(folder, "inference.llama31_8b.multi_node", 1, world_size=2, ZARVO_TIMEOUT_SECONDS=limit)
    assert verdict["status"] == "FAILED"
    assert "node rank 1 did not join" in verdict["error_message"]
    assert verdict["duration_seconds"] < limit


@pytest.mark.parametrize("fault, test_id, expected", [
    ("training_nan", "training.llama31_8b.single_node", "non-finite loss"),
    ("inference_nan", "inference.llama31_8b.single_node", "non-finite logits"),
    ("gpu_oom", "inference.llama2_70b.single_node", "out of memory"),
])
def test_injected_faults_fail_the_test(folder, fault, test_id, expected):
    verdict = run_workload(folder, test_id, ZARVO_INJECT_FAILURE=fault, **FAST)
    assert verdict["status"] == "FAILED"
    assert expected in verdict["error_message"]


def test_local_ranks_all_reduce(folder):
    verdict = run_workload(folder, "stress.nccl_intra", ZARVO_LOCAL_RANKS=2)
    assert verdict["status"] == "PASSED", verdict["error_message"]
    assert verdict["metrics"]["ranks"] == 2
    assert verdict["metrics"]["bus_bw_avg_gbps"] > 0
