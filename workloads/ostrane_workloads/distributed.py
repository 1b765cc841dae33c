"""Collective helpers for the ranks: tensor-parallel building blocks and rank agreement checks."""

import zlib
from typing import List, Optional

import torch
import torch.distributed as dist

from .verdict import WorkloadFailure


def world() -> int:
    return dist.get_world_size() if dist.is_initialized() else 1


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


def grid_groups(node_counts: List[int], rank: int):
    """Tensor-parallel groups of the ranks of one node, data-parallel groups across nodes. Every rank
    must create every group, in the same order."""
    if len(set(node_counts)) != 1:
        raise WorkloadFailure(f"every node needs the same number of devices, got {node_counts}")
    per_node = node_counts[0]
    n_nodes = len(node_counts)
    tp = dp = None
    for node in range(n_nodes):
        members = list(range(node * per_node, (node + 1) * per_node))
        group = dist.new_group(members) if per_node > 1 else None
        if rank in members:
            tp = TensorParallel(group, rank - node * per_node, per_node)
    for local in range(per_node):
        members = [node * per_node + local for node in range(n_nodes)]
        group = dist.new_group(members) if n_nodes > 1 else None
        if rank in members:
            dp = (group, n_nodes)
    return tp, dp


def whole_world_tp(rank: int) -> TensorParallel:
    size = world()
    return TensorParallel(None, rank, size) if size > 1 else TensorParallel.single()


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
