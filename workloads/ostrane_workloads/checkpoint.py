"""Checkpoints in the model folders the application fills on every node:
{models root}/{model}/config.json plus *.safetensors, found under the same folder names (and
aliases) the application uses when it copies them."""

import json
import os
from typing import Dict, List, Optional, Tuple

import torch

from . import safetensors_io
from .llama import CausalLM, RMSNorm, sharded_weights
from .model_config import ModelConfig, read_config
from .verdict import WorkloadFailure, write_atomic

FOLDER_NAMES = {
    "llama31_8b": ["llama31_8b", "llama-3.1-8b"],
    "llama2_70b": ["llama2_70b", "llama2-70b"],
    "mixtral_8x7b": ["mixtral_8x7b"],
    # LoRA adapts the 70B base model, which the application distributes as llama2_70b.
    "llama2_70b_lora": ["llama2_70b_lora", "llama2_70b", "llama2-70b"],
}
SEARCH_DEPTH = 2  # the application's presence check looks no deeper for weights


def _candidates(folder: str, depth: int = SEARCH_DEPTH):
    yield folder
    if depth == 0:
        return
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return
    for name in names:
        path = os.path.join(folder, name)
        if not name.startswith(".") and os.path.isdir(path):
            yield from _candidates(path, depth - 1)


def find_checkpoint(models_dir: str, model: str) -> Tuple[str, List[str]]:
    """The folder holding config.json and the safetensors files, and those files."""
    tried = []
    for name in FOLDER_NAMES.get(model, [model]):
        root = os.path.join(models_dir, name)
        tried.append(root)
        if not os.path.isdir(root):
            continue
        for folder in _candidates(root):
            files = sorted(f for f in os.listdir(folder) if f.endswith(".safetensors"))
            if files and os.path.isfile(os.path.join(folder, "config.json")):
                return folder, [os.path.join(folder, f) for f in files]
        others = [f for f in os.listdir(root) if f.endswith((".bin", ".pt", ".pth", ".gguf"))]
        if others:
            raise WorkloadFailure(f"{root} holds weights only in formats this image does not load ({others[0]}); "
                                  "it needs config.json and *.safetensors")
    raise WorkloadFailure(f"no checkpoint (config.json and *.safetensors) for {model} in {' or '.join(tried)}")


def load_config(models_dir: str, model: str) -> Tuple[ModelConfig, str, List[str]]:
    folder, files = find_checkpoint(models_dir, model)
    return read_config(os.path.join(folder, "config.json"), model), folder, files


def _index(files: List[str]) -> Dict[str, safetensors_io.SafetensorsFile]:
    where = {}
    for path in files:
        try:
            opened = safetensors_io.SafetensorsFile(path)
        except safetensors_io.SafetensorsError as error:
            raise WorkloadFailure(f"checkpoint load error: {error}") from None
        for key in opened.keys():
            where[key] = opened
    return where


@torch.no_grad()
def load_into(model: CausalLM, files: List[str]) -> int:
    """Fills every weight of the model (this rank's slice of it) from the checkpoint; returns the
    bytes read."""
    where = _index(files)
    loaded = 0
    for name, module in sharded_weights(model):
        source = where.get(name)
        if source is None:
            raise WorkloadFailure(f"checkpoint load error: no tensor {name!r} in {os.path.dirname(files[0])}")
        full = getattr(module, "full", list(module.weight.shape))
        if source.shape(name) != list(full):
            raise WorkloadFailure(f"checkpoint load error: {name!r} has shape {source.shape(name)}, the config "
                                  f"implies {list(full)}")
        try:
            if isinstance(module, RMSNorm) or module.dim is None:
                tensor = source.tensor(name)
            else:
                tensor = source.tensor(name, module.dim, module.start, module.stop)
        except safetensors_io.SafetensorsError as error:
            raise WorkloadFailure(f"checkpoint load error: {error}") from None
        module.weight.copy_(tensor.to(module.weight.dtype))
        loaded += tensor.numel() * tensor.element_size()
    return loaded


def save(model: CausalLM, folder: str, dtype: Optional[torch.dtype] = None) -> List[str]:
    """Writes config.json and model.safetensors of a model held whole (one rank)."""
    if model.tp.size != 1:
        raise ValueError("save a model that one rank holds whole")
    os.makedirs(folder, exist_ok=True)
    tensors = {}
    for name, module in sharded_weights(model):
        weight = module.weight.detach()
        tensors[name] = weight.to(dtype) if dtype is not None else weight
    path = os.path.join(folder, "model.safetensors")
    safetensors_io.write(path, tensors, {"format": "pt"})
    write_atomic(os.path.join(folder, "config.json"), json.dumps(model.config.to_hf(), indent=2) + "\n")
    return [path]
