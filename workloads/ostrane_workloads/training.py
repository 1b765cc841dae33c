"""training.{model}.{scope}: a fixed number of optimizer steps, full fine-tuning (llama31_8b) or LoRA
adapters on the attention's q and v projections of the frozen 70B base (llama2_70b_lora).

Each node's ranks split one replica tensor-parallel (a replica of an 8B model with its optimizer
state, or of the 70B base, does not fit one 80 GB device); the nodes are data-parallel replicas
whose gradients are averaged every step. The corpus is a fixed set of learnable sequences
(arithmetic progressions over the vocabulary), so a healthy run's loss must fall within the
run. Fails when the loss is non-finite or does not fall, or when replicas end with different
weights.
"""

import struct
import time
import zlib
from contextlib import nullcontext

import torch
import torch.distributed as dist
import torch.nn.functional as F

from . import model_setup, thresholds
from .devices import peak_memory_mb, synchronize
from .distributed import agree, max_over_ranks
from .verdict import Outcome, WorkloadFailure

SIZES = {"cuda": {"batch": 1, "seq": 2048, "steps": 20}, "cpu": {"batch": 4, "seq": 32, "steps": 6}}
LEARNING_RATE = {"full": 3e-4, "lora": 2e-3}
LORA_RANK, LORA_ALPHA = 16, 32
MIN_LOSS_DROP = 0.01  # the last steps' loss must be at least 1 % below the first step's
PROGRESSION_SPAN = 256  # tokens the progressions cycle through: learnable within a few steps


def sizes(kind: str, scale: float) -> dict:
    base = dict(SIZES[kind])
    base["steps"] = max(4, round(base["steps"] * scale))
    return base


def corpus(batch: int, seq: int, vocab: int, seed: int) -> torch.Tensor:
    generator = torch.Generator().manual_seed(seed)
    span = min(vocab, PROGRESSION_SPAN)
    starts = torch.randint(0, span, (batch, 1), generator=generator)
    strides = torch.randint(1, 8, (batch, 1), generator=generator)
    return (starts + strides * torch.arange(seq).unsqueeze(0)) % span


def flops_per_token(config, seq: int, lora: bool) -> float:
    """Model FLOPs of one trained token: 6 per weight (forward, input and weight gradients), 4 when the
    weights are frozen (LoRA: no weight gradients), plus attention's 12 x layers x width x sequence."""
    per_weight = 4.0 if lora else 6.0
    return per_weight * config.active_parameter_count() + 12.0 * config.num_layers * config.hidden_size * seq


def _average_gradients(parameters, group, size: int) -> None:
    grads = [p.grad for p in parameters if p.grad is not None]
    if size == 1 or not grads:
        return
    flat = torch.cat([g.reshape(-1).float() for g in grads])
    dist.all_reduce(flat, group=group)
    flat /= size
    offset = 0
    for g in grads:
        g.copy_(flat[offset:offset + g.numel()].view_as(g))
        offset += g.numel()


def _weights_fingerprint(parameters) -> int:
    total = squares = 0.0
    for p in parameters:
        d = p.detach().double()
        total += float(d.sum())
        squares += float((d * d).sum())
    return zlib.crc32(struct.pack("<dd", total, squares))


def _matmul_tflops(device, dtype, n: int) -> float:
    a = torch.randn(n, n, device=device).to(dtype)
    b = torch.randn(n, n, device=device).to(dtype)
    torch.matmul(a, b)
    synchronize(device)
    start, done = time.perf_counter(), 0
    while time.perf_counter() - start < 0.1:
        torch.matmul(a, b)
        done += 1
    synchronize(device)
    return 2.0 * n ** 3 * done / (time.perf_counter() - start) / 1e12


def measured_peak_tflops(device) -> float:
    """The device's best matrix-multiply rate, for devices without a datasheet peak: on a CPU the
    faster of float32 and bfloat16, whichever the model itself ran in."""
    if device.type == "cuda":
        return _matmul_tflops(device, torch.bfloat16, 4096)
    rates = [_matmul_tflops(device, torch.float32, 1024)]
    try:
        rates.append(_matmul_tflops(device, torch.bfloat16, 1024))
    except RuntimeError:
        pass
    return max(rates)


def rank_main(ctx, params):
    lora = params["model"].endswith("_lora")
    gpu = ctx.is_gpu
    local = ctx.local_world if ctx.group else 1
    if lora:
        setup = model_setup.build(ctx, params["model"], local, 2.0 if gpu else 4.0)
    else:
        # Full fine-tuning keeps float32 weights (with bfloat16 compute on GPUs) and AdamW's two
        # float32 moments: 16 bytes per weight with its gradient.
        setup = model_setup.build(ctx, params["model"], local, 16.0, dtype=torch.float32)
    model, config = setup.model, setup.config
    if lora:
        for p in model.parameters():
            p.requires_grad_(False)
        model.add_lora(LORA_RANK, LORA_ALPHA, seed=77)
    model.recompute = True
    trainable = [p for p in model.parameters() if p.requires_grad]
    optimizer = torch.optim.AdamW(trainable, lr=LEARNING_RATE["lora" if lora else "full"], betas=(0.9, 0.95),
                                  weight_decay=0.0)
    tokens = corpus(params["batch"], params["seq"], config.vocab_size, 500 + setup.dp_rank).to(ctx.device)
    autocast = torch.autocast("cuda", dtype=torch.bfloat16) if gpu else nullcontext()
    losses, step_times = [], []
    for step in range(params["steps"]):
        synchronize(ctx.device)
        begin = time.perf_counter()
        with autocast:
            logits = model(tokens)
        loss = F.cross_entropy(logits[:, :-1].reshape(-1, config.vocab_size).float(), tokens[:, 1:].reshape(-1))
        if ctx.fault("training_nan") and step == params["steps"] // 2:
            loss = loss * float("nan")
        loss.backward()
        _average_gradients(trainable, setup.dp_group, setup.dp_size)
        optimizer.step()
        optimizer.zero_grad(set_to_none=True)
        value = loss.detach().float().reshape(1)
        if setup.dp_size > 1:
            dist.all_reduce(value, group=setup.dp_group)
            value /= setup.dp_size
        value = float(value.item())
        synchronize(ctx.device)
        step_times.append(time.perf_counter() - begin)
        losses.append(value)
        if value != value or value in (float("inf"), float("-inf")):
            raise WorkloadFailure(f"non-finite loss ({value}) at step {step} of {params['model']}")
        if step == 0:
            ctx.crash_point()
        if time.time() > ctx.deadline:
            raise WorkloadFailure(f"only {step + 1} of {params['steps']} steps fit in the time limit")
    first, final = losses[0], sum(losses[-2:]) / len(losses[-2:])
    if not final < first * (1.0 - MIN_LOSS_DROP):
        raise WorkloadFailure(f"loss did not fall over {len(losses)} steps: {first:.4f} at the first step, "
                              f"{final:.4f} at the last (needs at least {MIN_LOSS_DROP:.0%} less)")
    if setup.dp_size > 1:
        agree(_weights_fingerprint(trainable), "the trained weights of their replicas", setup.dp_group)
    timed = step_times[1:] if len(step_times) >= 3 else step_times
    elapsed = max_over_ranks(sum(timed), ctx.device)
    world = dist.get_world_size() if dist.is_initialized() else 1
    tokens_per_second = params["batch"] * params["seq"] * setup.dp_size * len(timed) / elapsed
    model_tflops = flops_per_token(config, params["seq"], lora) * tokens_per_second / 1e12
    result = {
        "tokens_per_second": tokens_per_second,
        "model_tflops": model_tflops, "world": world,
        "loss_first": first, "loss_final": final, "steps": len(losses),
        "tensor_parallel": setup.tp.size, "data_parallel": setup.dp_size,
        "trainable_params": sum(p.numel() for p in trainable),
        "vram_used_mb": peak_memory_mb(ctx.device, setup.weight_bytes + 16 * sum(p.numel() for p in trainable)),
        "source": setup.source, "layers": config.num_layers, "hidden_size": config.hidden_size,
    }
    if params.get("measure_peak") and ctx.local_rank == 0:
        result["measured_peak_tflops"] = measured_peak_tflops(ctx.device)
    return result


def run(job) -> Outcome:
    params = sizes(job.info.kind, job.scale)
    params["model"] = job.params["model"]
    peak = thresholds.peak_tflops(job.info.name, job.request.thresholds_file)
    params["measure_peak"] = peak is None
    ranks = job.launcher.run("training", "test_group", params)
    first = ranks[0]
    per_device = first["model_tflops"] / first["world"]
    notes = [f"{params['model']}: {first['layers']} layers, hidden {first['hidden_size']}, from {first['source']}, "
             f"{first['tensor_parallel']}-way tensor parallel x {first['data_parallel']} data-parallel replica(s), "
             f"{first['trainable_params']} trainable weights"]
    if peak is None:
        peak = first["measured_peak_tflops"]
        notes.append(f"MFU is taken against a measured matrix-multiply rate of {peak:.3f} TFLOPS: "
                     f"{job.info.name} has no datasheet peak in the thresholds table")
    metrics = {
        "tokens_per_second": first["tokens_per_second"], "mfu": per_device / peak if peak > 0 else 0.0,
        "tflops_avg": per_device, "loss_first": first["loss_first"], "loss_final": first["loss_final"],
        "steps": first["steps"], "tensor_parallel": first["tensor_parallel"],
        "data_parallel": first["data_parallel"], "vram_used_mb": sum(r["vram_used_mb"] for r in ranks),
        "world_size": job.request.world_size,
    }
    return Outcome("PASSED", metrics, "", notes)
