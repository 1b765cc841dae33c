"""safetensors and model checkpoints: what our writer writes, our reader reads back identical; a
distributed checkpoint loads and generates exactly what the same weights generate in memory."""

import os
import struct
import time

import pytest
import torch

from conftest import run_workload
from ostrane_workloads import checkpoint, inference, model_setup, safetensors_io
from ostrane_workloads.distributed import TensorParallel
from ostrane_workloads.llama import CausalLM, init_random
from ostrane_workloads.model_config import BUILTIN, reduced
from ostrane_workloads.rank import RankContext
from ostrane_workloads.verdict import WorkloadFailure


def sample_tensors():
    g = torch.Generator().manual_seed(3)
    return {
        "f32": torch.randn(3, 5, generator=g),
        "f16": torch.randn(4, 2, 3, generator=g).half(),
        "bf16": torch.randn(6, 4, generator=g).bfloat16(),
        "i64": torch.arange(-5, 7, dtype=torch.int64).reshape(3, 4),
        "u8": torch.arange(0, 250, 7, dtype=torch.uint8),
        "flags": torch.tensor([True, False, True]),
        "empty": torch.empty(0, 4),
        "scalar": torch.tensor(2.5),
    }


def test_written_tensors_read_back_identical(folder):
    path = os.path.join(folder, "t.safetensors")
    tensors = sample_tensors()
    safetensors_io.write(path, tensors, {"purpose": "test"})
    opened = safetensors_io.SafetensorsFile(path)
    assert sorted(opened.keys()) == sorted(tensors)
    assert opened.metadata == {"purpose": "test"}
    for name, tensor in tensors.items():
        back = opened.tensor(name)
        assert back.dtype == tensor.dtype and back.shape == tensor.shape
        assert torch.equal(back, tensor), name
    # A rank's shard: rows are read alone, columns through the whole tensor.
    assert torch.equal(opened.tensor("bf16", 0, 2, 5), tensors["bf16"][2:5])
    assert torch.equal(opened.tensor("bf16", 1, 1, 3), tensors["bf16"][:, 1:3])
    assert not [f for f in os.listdir(folder) if f.endswith(".partial")]


def _raw(header: bytes, data: bytes = b"") -> bytes:
    return struct.pack("<Q", len(header)) + header + data


@pytest.mark.parametrize("content, fragment", [
    (b"\x01\x02", "too short"),
    (struct.pack("<Q", 10**9) + b"{}", "does not fit"),
    (_raw(b"not json"), "not valid JSON"),
    (_raw(b'{"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}}', b"\0" * 4), "does not match"),
    (_raw(b'{"a": {"dtype": "F32", "shape": [3], "data_offsets": [0, 8]}}', b"\0" * 8), "does not match"),
    (_raw(b'{"a": {"dtype": "Q9", "shape": [1], "data_offsets": [0, 4]}}', b"\0" * 4), "malformed"),
    (_raw(b'{"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},'
          b' "b": {"dtype": "F32", "shape": [2], "data_offsets": [4, 12]}}', b"\0" * 12), "overlap"),
])
def test_malformed_files_are_refused_with_the_reason(folder, content, fragment):
    path = os.path.join(folder, "bad.safetensors")
    with open(path, "wb") as out:
        out.write(content)
    with pytest.raises(safetensors_io.SafetensorsError, match=fragment) as caught:
        safetensors_io.SafetensorsFile(path)
    assert path in str(caught.value)


def _small(name="llama31_8b"):
    return reduced(BUILTIN[name])


@pytest.mark.parametrize("name", ["llama31_8b", "mixtral_8x7b"])
def test_saved_model_loads_back_identical(folder, name):
    model = CausalLM(_small(name), TensorParallel.single(), torch.float32, torch.device("cpu"))
    init_random(model, seed=11)
    checkpoint.save(model, os.path.join(folder, name))
    config, _folder, files = checkpoint.load_config(folder, name)
    assert config == model.config
    back = CausalLM(config, TensorParallel.single(), torch.float32, torch.device("cpu"))
    checkpoint.load_into(back, files)
    expected = dict(model.named_parameters())
    for key, value in back.named_parameters():
        assert torch.equal(value, expected[key]), key


def _context(folder, real: bool):
    spec = {"params": {}, "rank": 0, "world": 1, "local_rank": 0, "local_world": 1, "group": False, "real_llm": real,
            "models_dir": folder, "scale": None, "inject_failure": "", "deadline": time.time() + 120,
            "device_name": "cpu", "threads": 1}
    return RankContext(spec, torch.device("cpu"))


def test_distributed_checkpoint_drives_inference(folder, monkeypatch):
    """A checkpoint in the alias folder the application may use generates the tokens that the same
    weights generate in memory."""
    model = CausalLM(_small(), TensorParallel.single(), torch.float32, torch.device("cpu"))
    init_random(model, seed=5)
    checkpoint.save(model, os.path.join(folder, "models", "llama-3.1-8b", "snapshot"), dtype=torch.bfloat16)
    in_memory = CausalLM(_small(), TensorParallel.single(), torch.float32, torch.device("cpu"))
    init_random(in_memory, seed=5)
    with torch.no_grad():
        for p in in_memory.parameters():
            p.copy_(p.bfloat16().float())  # what the bfloat16 checkpoint holds
    params = inference.sizes("cpu", 0.5)
    params["model"] = "llama31_8b"
    with monkeypatch.context() as patch:
        patch.setattr(model_setup, "build", lambda *args: model_setup.Setup(
            in_memory, in_memory.config, TensorParallel.single(), None, 1, 0, "memory", 0, 0))
        expected = inference.rank_main(_context(folder, False), params)["generated_tokens_crc32"]
    verdict = run_workload(folder, "inference.llama31_8b.single_node", ZARVO_REAL_LLM_WORKLOADS=1,
                           ZARVO_MODELS_DIR=os.path.join(folder, "models"), ZARVO_WORKLOAD_SCALE=0.5)
    assert verdict["status"] == "PASSED", verdict["error_message"]
    assert verdict["metrics"]["generated_tokens_crc32"] == expected
    assert any("checkpoint" in note and "llama-3.1-8b" in note for note in verdict["notes"])


@pytest.mark.parametrize("prepare, fragment", [
    (lambda root: None, "no checkpoint"),
    (lambda root: open(os.path.join(_mk(root, "llama31_8b"), "pytorch_model.bin"), "wb").close(), "formats"),
    (lambda root: _broken(root), "checkpoint load error"),
])
def test_checkpoint_problems_fail_the_test(folder, prepare, fragment):
    root = os.path.join(folder, "models")
    os.makedirs(root)
    prepare(root)
    with pytest.raises(WorkloadFailure, match=fragment):
        model_setup.build(_context(root, True), "llama31_8b", 1, 4.0)


def _mk(root, name):
    path = os.path.join(root, name)
    os.makedirs(path, exist_ok=True)
    return path


def _broken(root):
    model = CausalLM(_small(), TensorParallel.single(), torch.float32, torch.device("cpu"))
    init_random(model, seed=1)
    target = os.path.join(root, "llama31_8b")
    checkpoint.save(model, target)
    path = os.path.join(target, "model.safetensors")
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 100)
