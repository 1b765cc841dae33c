"""A Llama-architecture decoder (RMSNorm, rotary positions, grouped-query attention, SwiGLU) and
its Mixtral variant (a mixture of SwiGLU experts with top-k routing), tensor-parallel in the
Megatron way: q/k/v, gate/up and the output head are split by output rows, o_proj and down_proj
by input columns, and one all-reduce joins the partial results of each attention and MLP block.

Parameter names are those of the published checkpoints, so a checkpoint loads by name; each
split weight knows which slice of the full tensor it holds.
"""

import math
from typing import List, Optional

import torch
import torch.nn.functional as F
from torch import nn
from torch.utils.checkpoint import checkpoint

from .distributed import TensorParallel
from .model_config import ModelConfig


class ShardedWeight(nn.Module):
    """A weight of full shape `full`, of which this rank holds [start, stop) along `dim`
    (dim None: the whole tensor, the same on every rank)."""

    def __init__(self, full, dim: Optional[int], part: Optional[range], dtype, device):
        super().__init__()
        self.full = list(full)
        self.dim = dim
        self.start, self.stop = (part.start, part.stop) if part is not None else (0, full[dim] if dim is not None else 0)
        shape = list(full)
        if dim is not None:
            shape[dim] = self.stop - self.start
        self.weight = nn.Parameter(torch.empty(shape, dtype=dtype, device=device))


def _column(tp: TensorParallel, out_features: int, in_features: int, dtype, device, what: str) -> ShardedWeight:
    return ShardedWeight((out_features, in_features), 0, tp.shard(out_features, what), dtype, device)


def _row(tp: TensorParallel, out_features: int, in_features: int, dtype, device, what: str) -> ShardedWeight:
    return ShardedWeight((out_features, in_features), 1, tp.shard(in_features, what), dtype, device)


class RMSNorm(nn.Module):
    def __init__(self, dim: int, eps: float, dtype, device):
        super().__init__()
        self.eps = eps
        self.weight = nn.Parameter(torch.ones(dim, dtype=dtype, device=device))

    def forward(self, x):
        x32 = x.float()
        x32 = x32 * torch.rsqrt(x32.pow(2).mean(-1, keepdim=True) + self.eps)
        return self.weight * x32.to(x.dtype)


def inverse_frequencies(config: ModelConfig, device) -> torch.Tensor:
    dim = config.head_dim
    inv = 1.0 / (config.rope_theta ** (torch.arange(0, dim, 2, dtype=torch.float64, device=device) / dim))
    scaling = config.rope_scaling or {}
    kind = scaling.get("rope_type", scaling.get("type"))
    if kind == "linear":
        inv = inv / float(scaling["factor"])
    elif kind == "llama3":
        # Long wavelengths are slowed by `factor`, short ones kept, the band between blended.
        factor, low, high = float(scaling["factor"]), float(scaling["low_freq_factor"]), float(scaling["high_freq_factor"])
        original = float(scaling["original_max_position_embeddings"])
        wavelength = 2 * math.pi / inv
        smooth = ((original / wavelength) - low) / (high - low)
        blended = (1 - smooth) * inv / factor + smooth * inv
        inv = torch.where(wavelength > original / low, inv / factor,
                          torch.where(wavelength < original / high, inv, blended))
    return inv.float()


def rotary_tables(config: ModelConfig, length: int, device):
    inv = inverse_frequencies(config, device)
    angles = torch.outer(torch.arange(length, dtype=torch.float32, device=device), inv)
    angles = torch.cat([angles, angles], dim=-1)
    return angles.cos(), angles.sin()


def _rotate_half(x):
    half = x.shape[-1] // 2
    return torch.cat([-x[..., half:], x[..., :half]], dim=-1)


def apply_rotary(x, cos, sin):
    # x: [batch, heads, seq, head_dim]; cos/sin: [seq, head_dim]
    return (x.float() * cos + _rotate_half(x.float()) * sin).to(x.dtype)


class LoRA(nn.Module):
    """A low-rank update B·A of a column-split weight: A (rank x in) whole on every rank, B split by
    rows like the weight it adapts. A's input is the block input before the tensor-parallel copy,
    and A's output passes the copy, so A's gradient is summed over the ranks exactly once."""

    def __init__(self, target: ShardedWeight, rank: int, alpha: float, device, generator_seed: int):
        super().__init__()
        out_local, in_features = target.weight.shape
        self.scaling = alpha / rank
        g = torch.Generator(device="cpu").manual_seed(generator_seed)
        self.A = nn.Parameter((torch.randn(rank, in_features, generator=g) / math.sqrt(in_features)).to(device))
        self.B = nn.Parameter(torch.zeros(out_local, rank, device=device))

    def forward(self, x_whole, tp: TensorParallel):
        hidden = tp.copy_in(F.linear(x_whole.to(self.A.dtype), self.A))
        return F.linear(hidden, self.B) * self.scaling


class Attention(nn.Module):
    def __init__(self, config: ModelConfig, tp: TensorParallel, dtype, device):
        super().__init__()
        d, hd = config.hidden_size, config.head_dim
        self.tp = tp
        self.heads = config.num_heads // tp.size
        self.kv_heads = config.num_kv_heads // tp.size
        self.head_dim = hd
        self.q_proj = _column(tp, config.num_heads * hd, d, dtype, device, "attention heads")
        self.k_proj = _column(tp, config.num_kv_heads * hd, d, dtype, device, "key/value heads")
        self.v_proj = _column(tp, config.num_kv_heads * hd, d, dtype, device, "key/value heads")
        self.o_proj = _row(tp, d, config.num_heads * hd, dtype, device, "attention heads")
        self.lora = nn.ModuleDict()

    def forward(self, x, cos, sin, cache=None, position: int = 0):
        b, s, _ = x.shape
        xc = self.tp.copy_in(x)
        q = F.linear(xc, self.q_proj.weight)
        k = F.linear(xc, self.k_proj.weight)
        v = F.linear(xc, self.v_proj.weight)
        if "q_proj" in self.lora:
            q = q + self.lora["q_proj"](x, self.tp).to(q.dtype)
        if "v_proj" in self.lora:
            v = v + self.lora["v_proj"](x, self.tp).to(v.dtype)
        q = q.view(b, s, self.heads, self.head_dim).transpose(1, 2)
        k = k.view(b, s, self.kv_heads, self.head_dim).transpose(1, 2)
        v = v.view(b, s, self.kv_heads, self.head_dim).transpose(1, 2)
        q = apply_rotary(q, cos[position:position + s], sin[position:position + s])
        k = apply_rotary(k, cos[position:position + s], sin[position:position + s])
        if cache is not None:
            cache.k[:, :, position:position + s] = k
            cache.v[:, :, position:position + s] = v
            k = cache.k[:, :, :position + s]
            v = cache.v[:, :, :position + s]
        group = self.heads // self.kv_heads
        if group > 1:
            k = k.repeat_interleave(group, dim=1)
            v = v.repeat_interleave(group, dim=1)
        scores = torch.matmul(q, k.transpose(-1, -2)).float() / math.sqrt(self.head_dim)
        total = k.shape[2]
        if s > 1:
            # Query i (at absolute position position+i) sees keys up to its own position.
            mask = torch.ones(s, total, dtype=torch.bool, device=x.device).tril(diagonal=total - s)
            scores = scores.masked_fill(~mask, float("-inf"))
        attention = torch.matmul(scores.softmax(dim=-1).to(v.dtype), v)
        attention = attention.transpose(1, 2).reshape(b, s, self.heads * self.head_dim)
        return self.tp.reduce_out(F.linear(attention, self.o_proj.weight))


class Expert(nn.Module):
    """One expert: a SwiGLU MLP split over the ranks by its intermediate width, whose partial
    result the mixture sums before its one all-reduce. Mixtral names the weights w1 (gate),
    w3 (up) and w2 (down)."""

    def __init__(self, config: ModelConfig, tp: TensorParallel, dtype, device, names=("w1", "w3", "w2")):
        super().__init__()
        d, i = config.hidden_size, config.intermediate_size
        self.names = names
        setattr(self, names[0], _column(tp, i, d, dtype, device, "intermediate width"))
        setattr(self, names[1], _column(tp, i, d, dtype, device, "intermediate width"))
        setattr(self, names[2], _row(tp, d, i, dtype, device, "intermediate width"))

    def partial(self, xc):
        gate = F.linear(xc, getattr(self, self.names[0]).weight)
        up = F.linear(xc, getattr(self, self.names[1]).weight)
        return F.linear(F.silu(gate) * up, getattr(self, self.names[2]).weight)


class MLP(nn.Module):
    def __init__(self, config: ModelConfig, tp: TensorParallel, dtype, device):
        super().__init__()
        d, i = config.hidden_size, config.intermediate_size
        self.tp = tp
        self.gate_proj = _column(tp, i, d, dtype, device, "intermediate width")
        self.up_proj = _column(tp, i, d, dtype, device, "intermediate width")
        self.down_proj = _row(tp, d, i, dtype, device, "intermediate width")

    def forward(self, x):
        xc = self.tp.copy_in(x)
        gate = F.linear(xc, self.gate_proj.weight)
        up = F.linear(xc, self.up_proj.weight)
        return self.tp.reduce_out(F.linear(F.silu(gate) * up, self.down_proj.weight))


class MixtureOfExperts(nn.Module):
    def __init__(self, config: ModelConfig, tp: TensorParallel, dtype, device):
        super().__init__()
        self.tp = tp
        self.top_k = config.experts_per_token
        self.gate = ShardedWeight((config.num_experts, config.hidden_size), None, None, dtype, device)
        self.experts = nn.ModuleList(Expert(config, tp, dtype, device, ("w1", "w3", "w2"))
                                     for _ in range(config.num_experts))

    def forward(self, x):
        b, s, d = x.shape
        flat = x.reshape(-1, d)
        logits = F.linear(flat, self.gate.weight).float()
        weights, chosen = torch.topk(logits.softmax(dim=-1), self.top_k, dim=-1)
        weights = (weights / weights.sum(dim=-1, keepdim=True)).to(x.dtype)
        # The routing weights scale partial expert sums: their gradient is summed over the ranks.
        weights = self.tp.copy_in(weights)
        xc = self.tp.copy_in(flat)
        out = torch.zeros_like(flat)
        for index, expert in enumerate(self.experts):
            rows, slot = torch.nonzero(chosen == index, as_tuple=True)
            if rows.numel() == 0:
                continue
            contribution = expert.partial(xc[rows]) * weights[rows, slot].unsqueeze(-1)
            out = out.index_add(0, rows, contribution)
        return self.tp.reduce_out(out).view(b, s, d)


class DecoderLayer(nn.Module):
    def __init__(self, config: ModelConfig, tp: TensorParallel, dtype, device):
        super().__init__()
        self.input_layernorm = RMSNorm(config.hidden_size, config.rms_norm_eps, dtype, device)
        self.self_attn = Attention(config, tp, dtype, device)
        self.post_attention_layernorm = RMSNorm(config.hidden_size, config.rms_norm_eps, dtype, device)
        if config.num_experts:
            self.block_sparse_moe = MixtureOfExperts(config, tp, dtype, device)
        else:
            self.mlp = MLP(config, tp, dtype, device)

    def forward(self, x, cos, sin, cache=None, position=0):
        x = x + self.self_attn(self.input_layernorm(x), cos, sin, cache, position)
        feed = self.block_sparse_moe if hasattr(self, "block_sparse_moe") else self.mlp
        return x + feed(self.post_attention_layernorm(x))


class Body(nn.Module):
    def __init__(self, config: ModelConfig, tp: TensorParallel, dtype, device):
        super().__init__()
        self.embed_tokens = ShardedWeight((config.vocab_size, config.hidden_size), None, None, dtype, device)
        self.layers = nn.ModuleList(DecoderLayer(config, tp, dtype, device) for _ in range(config.num_layers))
        self.norm = RMSNorm(config.hidden_size, config.rms_norm_eps, dtype, device)


class KVCache:
    def __init__(self, batch, kv_heads, length, head_dim, dtype, device):
        self.k = torch.zeros(batch, kv_heads, length, head_dim, dtype=dtype, device=device)
        self.v = torch.zeros_like(self.k)

    @property
    def nbytes(self) -> int:
        return 2 * self.k.numel() * self.k.element_size()


class CausalLM(nn.Module):
    def __init__(self, config: ModelConfig, tp: TensorParallel, dtype, device):
        super().__init__()
        self.config, self.tp = config, tp
        self.model = Body(config, tp, dtype, device)
        if not config.tie_embeddings:
            self.lm_head = _column(tp, config.vocab_size, config.hidden_size, dtype, device, "vocabulary")
        self.rotary = None
        # Recomputing each layer's activations in the backward pass keeps the 70B model's 80 layers
        # of saved attention scores out of device memory during training.
        self.recompute = False

    def _tables(self, length, device):
        if self.rotary is None or self.rotary[0].shape[0] < length:
            self.rotary = rotary_tables(self.config, max(length, 64), device)
        return self.rotary

    def head_weight(self):
        if self.config.tie_embeddings:
            rows = self.tp.shard(self.config.vocab_size, "vocabulary")
            return self.model.embed_tokens.weight[rows.start:rows.stop]
        return self.lm_head.weight

    def forward(self, tokens, caches: Optional[List[KVCache]] = None, position: int = 0):
        cos, sin = self._tables(position + tokens.shape[1], tokens.device)
        x = F.embedding(tokens, self.model.embed_tokens.weight)
        for index, layer in enumerate(self.model.layers):
            if self.recompute and torch.is_grad_enabled() and not caches:
                x = checkpoint(layer, x, cos, sin, use_reentrant=False)
            else:
                x = layer(x, cos, sin, caches[index] if caches else None, position)
        x = self.model.norm(x)
        logits = F.linear(self.tp.copy_in(x), self.head_weight())
        return self.tp.gather_last(logits)

    def new_caches(self, batch: int, length: int) -> List[KVCache]:
        weight = self.model.embed_tokens.weight
        kv_heads = self.config.num_kv_heads // self.tp.size
        return [KVCache(batch, kv_heads, length, self.config.head_dim, weight.dtype, weight.device)
                for _ in self.model.layers]

    def add_lora(self, rank: int, alpha: float, seed: int):
        for index, layer in enumerate(self.model.layers):
            attention = layer.self_attn
            for offset, name in enumerate(("q_proj", "v_proj")):
                attention.lora[name] = LoRA(getattr(attention, name), rank, alpha, attention.q_proj.weight.device,
                                            seed + 2 * index + offset)


def sharded_weights(model: nn.Module):
    """(checkpoint name, ShardedWeight or norm module) for every weight that a checkpoint holds."""
    for name, module in model.named_modules():
        if isinstance(module, ShardedWeight) or isinstance(module, RMSNorm):
            yield f"{name}.weight", module


@torch.no_grad()
def init_random(model: CausalLM, seed: int, std: float = 0.02) -> None:
    """Seeded weights, drawn whole and then sliced, so a model is the same whatever the number of
    tensor-parallel ranks it is split over."""
    device = model.model.embed_tokens.weight.device
    for index, (name, module) in enumerate(sharded_weights(model)):
        if isinstance(module, RMSNorm):
            module.weight.fill_(1.0)
            continue
        generator = torch.Generator(device=device).manual_seed(seed * 1_000_003 + index)
        full = torch.empty(module.full, dtype=torch.float32, device=device).normal_(0.0, std, generator=generator)
        if module.dim is not None:
            full = full.narrow(module.dim, module.start, module.stop - module.start)
        module.weight.copy_(full)
        del full
