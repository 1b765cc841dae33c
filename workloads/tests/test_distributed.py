"""Multi-node tests over loopback: ranks that meet, split a model, agree, and fail together."""

import pytest

from conftest import run_nodes, run_workload

FAST = {"ZARVO_WORKLOAD_SCALE": "0.5"}


@pytest.mark.parametrize("test_id, nodes, layout", [
    # Two ranks split the model tensor-parallel; three cannot split two KV heads, so they serve as
    # replicas (inference) or average their gradients (training).
    ("inference.llama31_8b.multi_node", 2, {"tensor_parallel": 2, "replicas": 1}),
    ("training.llama2_70b_lora.multi_node", 3, {"tensor_parallel": 1, "data_parallel": 3}),
])
def test_ranks_over_loopback_pass_together(folder, test_id, nodes, layout):
    verdicts = run_nodes(folder, test_id, nodes, **FAST)
    for verdict in verdicts:
        assert verdict["status"] == "PASSED", verdict["error_message"]
        for key, value in layout.items():
            assert verdict["metrics"][key] == value, verdict["metrics"]
        assert verdict["metrics"]["world_size"] == nodes
    # Every node reports the same run-wide throughput.
    assert len({v["metrics"]["tokens_per_second"] for v in verdicts}) == 1


@pytest.mark.parametrize("test_id, figure", [
    ("inference.mixtral_8x7b.single_node", "generated_tokens_crc32"),
    ("training.llama2_70b_lora.single_node", "loss_final"),
])
def test_a_split_model_computes_what_one_rank_computes(folder, test_id, figure):
    """The same seeded model split over two ranks generates the same tokens, and trains to the same
    loss, as on one rank: the split's all-reduces and gradients are right."""
    split = run_workload(folder, test_id, ZARVO_LOCAL_RANKS=2, **FAST)
    whole = run_workload(folder, test_id, **FAST)
    assert split["metrics"]["tensor_parallel"] == 2 and whole["metrics"]["tensor_parallel"] == 1
    assert split["metrics"][figure] == pytest.approx(whole["metrics"][figure], abs=1e-3)


def test_a_rank_that_dies_fails_the_others_fast(folder):
    limit = 90
    verdicts = run_nodes(folder, "training.llama31_8b.multi_node", 2, ZARVO_INJECT_FAILURE="rank_crash",
                         ZARVO_TIMEOUT_SECONDS=limit, **FAST)
    assert [v["status"] for v in verdicts] == ["FAILED", "FAILED"]
    assert "exited with code 17" in verdicts[1]["error_message"]
    assert "rank 1" in verdicts[0]["error_message"], verdicts[0]["error_message"]
    assert verdicts[0]["_wall"] < limit / 2


def test_a_node_that_never_joins_fails_within_the_time_limit(folder):
    limit = 12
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
