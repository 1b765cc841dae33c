"""Collective helpers for the ranks: tensor-parallel building blocks and rank agreement checks."""

import zlib
from typing import List, Optional

import torch
import torch.distributed as dist

from .verdict import WorkloadFailure


class TensorParallel:
    """The group a layer's weights are split over. size 1 (no group) makes every helper a no-op,
    so one model code serves one device and many."""

    def __init__(self, group: Optional[object], rank: int, size: int):
        self.group = group
        self.rank = rank
        self.size = size

    @staticmethod
    def single() -> "TensorParallel":
        return TensorParallel(None, 0, 1)

    def copy_in(self, x: torch.Tensor) -> torch.Tensor:
        return _CopyIn.apply(x, self) if self.size > 1 else x

    def reduce_out(self, x: torch.Tensor) -> torch.Tensor:
        return _ReduceOut.apply(x, self) if self.size > 1 else x

    def gather_last(self, x: torch.Tensor) -> torch.Tensor:
        return _GatherLast.apply(x, self) if self.size > 1 else x

    def shard(self, total: int, what: str) -> range:
        if total % self.size:
            raise WorkloadFailure(f"{what} ({total}) does not divide over {self.size} tensor-parallel ranks")
        step = total // self.size
        return range(self.rank * step, (self.rank + 1) * step)


class _CopyIn(torch.autograd.Function):
    """Identity forward; the gradients of the ranks' partial paths are summed on the way back."""

    @staticmethod
    def forward(ctx, x, tp):
        ctx.tp = tp
        return x

    @staticmethod
    def backward(ctx, grad):
        grad = grad.contiguous()
        dist.all_reduce(grad, group=ctx.tp.group)
        return grad, None


class _ReduceOut(torch.autograd.Function):
    """Sums the ranks' partial results; the gradient passes through unchanged."""

    @staticmethod
    def forward(ctx, x, tp):
        x = x.contiguous()
        dist.all_reduce(x, group=tp.group)
        return x

    @staticmethod
    def backward(ctx, grad):
        return grad, None


class _GatherLast(torch.autograd.Function):
    """Concatenates the ranks' slices of the last dimension; the gradient keeps this rank's slice."""

    @staticmethod
    def forward(ctx, x, tp):
        ctx.tp = tp
        ctx.width = x.shape[-1]
        parts = [torch.empty_like(x) for _ in range(tp.size)]
        dist.all_gather(parts, x.contiguous(), group=tp.group)
        return torch.cat(parts, dim=-1)

    @staticmethod
    def backward(ctx, grad):
        start = ctx.tp.rank * ctx.width
        return grad[..., start:start + ctx.width].contiguous(), None


def grid(world_size: int, tp_size: int, rank: int):
    """Tensor-parallel groups of tp_size consecutive ranks (within a node when tp_size divides the
    node's ranks) and data-parallel groups of the ranks at the same place in each. Every rank
    creates every group, in the same order, as torch.distributed requires.
    Returns (TensorParallel, data-parallel group or None, data-parallel size, data-parallel rank)."""
    if world_size % tp_size:
        raise WorkloadFailure(f"{tp_size} tensor-parallel ranks do not divide {world_size} ranks")
    replicas = world_size // tp_size
    tp = TensorParallel.single()
    dp_group = None
    for block in range(replicas):
        members = list(range(block * tp_size, (block + 1) * tp_size))
        group = None if tp_size == 1 else (None if replicas == 1 else dist.new_group(members))
        if rank in members and tp_size > 1:
            tp = TensorParallel(group, rank - block * tp_size, tp_size)
    for place in range(tp_size):
        members = [block * tp_size + place for block in range(replicas)]
        group = None if replicas == 1 else (None if tp_size == 1 else dist.new_group(members))
        if rank in members:
            dp_group = group
    return tp, dp_group, replicas, rank // tp_size


def checksum(values: List[int]) -> int:
    return zlib.crc32(",".join(str(v) for v in values).encode())


def agree(value: int, what: str, group=None) -> None:
    """Fails unless every rank of the group holds the same value."""
    if not dist.is_initialized():
        return
    size = dist.get_world_size(group)
    if size == 1:
        return
    mine = torch.tensor([value], dtype=torch.int64)
    if dist.get_backend(group) == "nccl":
        mine = mine.cuda()
    parts = [torch.empty_like(mine) for _ in range(size)]
    dist.all_gather(parts, mine, group=group)
    seen = [int(p.item()) for p in parts]
    if len(set(seen)) > 1:
        raise WorkloadFailure(f"ranks disagree on {what}: {seen}")


def max_over_ranks(value: float, device: torch.device, group=None) -> float:
    if not dist.is_initialized():
        return value
    t = torch.tensor([value], dtype=torch.float64, device=device)
    dist.all_reduce(t, op=dist.ReduceOp.MAX, group=group)
    return float(t.item())


def sum_over_ranks(value: float, device: torch.device, group=None) -> float:
    if not dist.is_initialized():
        return value
    t = torch.tensor([value], dtype=torch.float64, device=device)
    dist.all_reduce(t, group=group)
    return float(t.item())
