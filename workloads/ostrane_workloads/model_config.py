"""Model architectures: the published hyperparameters of the three models, their reduced forms for
CPU runs, and the config.json form that checkpoints carry (LlamaForCausalLM / MixtralForCausalLM)."""

import json
from dataclasses import asdict, dataclass, field, replace
from typing import Optional

from .verdict import WorkloadFailure


@dataclass(frozen=True)
class ModelConfig:
    name: str
    hidden_size: int
    num_layers: int
    num_heads: int
    num_kv_heads: int
    intermediate_size: int
    vocab_size: int
    rope_theta: float = 10000.0
    rms_norm_eps: float = 1e-5
    max_position: int = 4096
    num_experts: int = 0  # 0: dense MLP; otherwise a mixture of experts
    experts_per_token: int = 0
    tie_embeddings: bool = False
    rope_scaling: Optional[dict] = field(default=None, compare=False)

    @property
    def head_dim(self) -> int:
        return self.hidden_size // self.num_heads

    def parameter_count(self) -> int:
        d, kv = self.hidden_size, self.num_kv_heads * self.head_dim
        attention = d * d * 2 + d * kv * 2
        mlp = 3 * d * self.intermediate_size * max(1, self.num_experts) + d * self.num_experts
        per_layer = attention + mlp + 2 * d
        head = 0 if self.tie_embeddings else self.vocab_size * d
        return self.vocab_size * d + self.num_layers * per_layer + d + head

    def active_parameter_count(self) -> int:
        """Parameters a token passes through (one embedding row aside): all but the unchosen experts."""
        total = self.parameter_count() - self.vocab_size * self.hidden_size
        if self.num_experts:
            unused = self.num_experts - self.experts_per_token
            total -= self.num_layers * unused * 3 * self.hidden_size * self.intermediate_size
        if self.tie_embeddings:
            total += self.vocab_size * self.hidden_size
        return total

    def to_hf(self) -> dict:
        doc = {
            "architectures": ["MixtralForCausalLM" if self.num_experts else "LlamaForCausalLM"],
            "model_type": "mixtral" if self.num_experts else "llama",
            "hidden_size": self.hidden_size, "num_hidden_layers": self.num_layers,
            "num_attention_heads": self.num_heads, "num_key_value_heads": self.num_kv_heads,
            "intermediate_size": self.intermediate_size, "vocab_size": self.vocab_size,
            "rope_theta": self.rope_theta, "rms_norm_eps": self.rms_norm_eps,
            "max_position_embeddings": self.max_position, "tie_word_embeddings": self.tie_embeddings,
            "hidden_act": "silu", "torch_dtype": "bfloat16",
        }
        if self.num_experts:
            doc["num_local_experts"] = self.num_experts
            doc["num_experts_per_tok"] = self.experts_per_token
        if self.rope_scaling:
            doc["rope_scaling"] = dict(self.rope_scaling)
        return doc


BUILTIN = {
    # Llama 3.1 8B: 32 layers, GQA 32/8, 128k vocabulary, llama3 RoPE scaling.
    "llama31_8b": ModelConfig("llama31_8b", 4096, 32, 32, 8, 14336, 128256, 500000.0, 1e-5, 131072,
                              rope_scaling={"rope_type": "llama3", "factor": 8.0, "low_freq_factor": 1.0,
                                            "high_freq_factor": 4.0, "original_max_position_embeddings": 8192}),
    # Llama 2 70B: 80 layers, GQA 64/8.
    "llama2_70b": ModelConfig("llama2_70b", 8192, 80, 64, 8, 28672, 32000, 10000.0, 1e-5, 4096),
    # Mixtral 8x7B: 32 layers, GQA 32/8, 8 experts, 2 per token.
    "mixtral_8x7b": ModelConfig("mixtral_8x7b", 4096, 32, 32, 8, 14336, 32000, 1000000.0, 1e-5, 32768,
                                num_experts=8, experts_per_token=2),
}
# The LoRA test adapts the Llama 2 70B base model.
BUILTIN["llama2_70b_lora"] = replace(BUILTIN["llama2_70b"], name="llama2_70b_lora")

CPU_HEAD_DIM = 16
CPU_KV_HEADS = 2
CPU_VOCAB = 512


def reduced(config: ModelConfig, scale: float = 1.0) -> ModelConfig:
    """The same architecture at a size a CPU runs in about a second: the GQA ratio, the
    intermediate-to-hidden ratio, the experts and their routing, RoPE and the norms are kept;
    heads, width, depth and vocabulary shrink. `scale` grows depth and width together."""
    group = config.num_heads // config.num_kv_heads
    width_factor = max(1, round(scale ** 0.5))
    kv = CPU_KV_HEADS * width_factor
    heads = kv * group
    hidden = heads * CPU_HEAD_DIM
    ratio = config.intermediate_size / config.hidden_size
    intermediate = int(round(hidden * ratio / (2 * kv))) * 2 * kv  # divisible by the kv heads' ranks
    layers = max(2, round(2 * scale ** 0.5))
    return replace(config, hidden_size=hidden, num_layers=layers, num_heads=heads, num_kv_heads=kv,
                   intermediate_size=intermediate, vocab_size=CPU_VOCAB * width_factor, max_position=4096)


def from_hf(doc: dict, name: str, where: str) -> ModelConfig:
    def need(key, kind=int):
        value = doc.get(key)
        if isinstance(value, bool) or not isinstance(value, kind if kind is not float else (int, float)):
            raise WorkloadFailure(f"{where}: config.json lacks a valid {key!r}")
        return value

    hidden, heads = need("hidden_size"), need("num_attention_heads")
    if hidden % heads:
        raise WorkloadFailure(f"{where}: hidden_size {hidden} is not a multiple of num_attention_heads {heads}")
    kv = doc.get("num_key_value_heads", heads)
    if not isinstance(kv, int) or kv <= 0 or heads % kv:
        raise WorkloadFailure(f"{where}: num_key_value_heads {kv!r} does not divide num_attention_heads {heads}")
    experts = doc.get("num_local_experts", 0) or 0
    scaling = doc.get("rope_scaling")
    if scaling is not None and (not isinstance(scaling, dict) or
                                scaling.get("rope_type", scaling.get("type")) not in ("llama3", "linear", "default")):
        raise WorkloadFailure(f"{where}: unsupported rope_scaling {scaling!r}")
    return ModelConfig(
        name=name, hidden_size=hidden, num_layers=need("num_hidden_layers"), num_heads=heads, num_kv_heads=kv,
        intermediate_size=need("intermediate_size"), vocab_size=need("vocab_size"),
        rope_theta=float(doc.get("rope_theta", 10000.0)), rms_norm_eps=float(doc.get("rms_norm_eps", 1e-5)),
        max_position=int(doc.get("max_position_embeddings", 4096)), num_experts=int(experts),
        experts_per_token=int(doc.get("num_experts_per_tok", 2 if experts else 0)),
        tie_embeddings=bool(doc.get("tie_word_embeddings", False)), rope_scaling=scaling)


def read_config(path: str, name: str) -> ModelConfig:
    try:
        with open(path, encoding="utf-8") as source:
            doc = json.load(source)
    except OSError as error:
        raise WorkloadFailure(f"cannot read {path}: {error.strerror}") from None
    except ValueError as error:
        raise WorkloadFailure(f"{path} is not valid JSON: {error}") from None
    if not isinstance(doc, dict):
        raise WorkloadFailure(f"{path} does not hold a JSON object")
    return from_hf(doc, name, path)


def describe(config: ModelConfig) -> dict:
    return {k: v for k, v in asdict(config).items() if k != "rope_scaling"}
