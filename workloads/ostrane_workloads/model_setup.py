"""Builds the model of an inference or training test on a rank: its configuration (published
architecture, reduced on a CPU, or the checkpoint's config.json), its split over the ranks, and
its weights (seeded random, or the checkpoint the application distributed)."""

import time
from dataclasses import dataclass

import torch.distributed as dist

from . import checkpoint
from .devices import free_memory_bytes, model_dtype
from .distributed import TensorParallel, grid
from .llama import CausalLM, init_random
from .model_config import BUILTIN, ModelConfig, reduced
from .verdict import WorkloadFailure

WEIGHT_SEED = 20240601
MEMORY_HEADROOM = 0.92  # of the free device memory, the rest for activations and the allocator


@dataclass
class Setup:
    model: CausalLM
    config: ModelConfig
    tp: TensorParallel
    dp_group: object
    dp_size: int
    dp_rank: int
    source: str
    load_seconds: float
    weight_bytes: int


def choose_tp(config: ModelConfig, ranks: int) -> int:
    """The most ranks, up to `ranks` and dividing it, that split every dimension evenly."""
    for tp in range(ranks, 0, -1):
        dims = (config.num_heads, config.num_kv_heads, config.intermediate_size, config.vocab_size)
        if ranks % tp == 0 and all(d % tp == 0 for d in dims):
            return tp
    return 1


def resolve_config(ctx, name: str):
    if ctx.real_llm:
        config, folder, files = checkpoint.load_config(ctx.models_dir, name)
        return config, folder, files
    config = BUILTIN[name]
    if not ctx.is_gpu:
        config = reduced(config, ctx.scale or 1.0)
    return config, None, None


def build(ctx, name: str, tp_ranks: int, bytes_per_param: float, dtype=None) -> Setup:
    """tp_ranks: how many ranks a replica may spread over (all ranks for inference, a node's ranks
    for training); bytes_per_param: device memory per weight, for the early memory check."""
    config, folder, files = resolve_config(ctx, name)
    world = dist.get_world_size() if dist.is_initialized() else 1
    tp_size = choose_tp(config, tp_ranks)
    tp, dp_group, dp_size, dp_rank = grid(world, tp_size, ctx.rank) if world > 1 else (
        TensorParallel.single(), None, 1, 0)
    dtype = dtype or model_dtype(ctx.device.type)
    needed = config.parameter_count() / tp_size * bytes_per_param
    free = free_memory_bytes(ctx.device)
    if ctx.fault("gpu_oom"):
        needed = free * 2
    if needed > free * MEMORY_HEADROOM:
        raise WorkloadFailure(
            f"out of memory: {name} needs {needed / 2**30:.1f} GiB per device over {tp_size} tensor-parallel ranks, "
            f"{free / 2**30:.1f} GiB free on {ctx.device_name}")
    start = time.perf_counter()
    model = CausalLM(config, tp, dtype, ctx.device)
    if files:
        weight_bytes = checkpoint.load_into(model, files)
        source = f"checkpoint {folder}"
    else:
        init_random(model, WEIGHT_SEED)
        weight_bytes = sum(p.numel() * p.element_size() for p in model.parameters())
        source = "seeded random weights"
    return Setup(model, config, tp, dp_group, dp_size, dp_rank, source, time.perf_counter() - start, weight_bytes)
