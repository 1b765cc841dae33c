"""The safetensors format, read and written with our own code: an 8-byte little-endian header
length, a JSON header naming each tensor's dtype, shape and [begin, end) byte offsets in the data
block that follows, then the raw little-endian tensor bytes.

Reads take only the bytes they need: a slice of rows is one contiguous byte range, so a rank
loads just its shard of a tensor-parallel weight.
"""

import json
import os
import struct
from typing import Dict, Optional

import torch

DTYPES = {
    "F64": torch.float64, "F32": torch.float32, "F16": torch.float16, "BF16": torch.bfloat16,
    "I64": torch.int64, "I32": torch.int32, "I16": torch.int16, "I8": torch.int8, "U8": torch.uint8,
    "BOOL": torch.bool,
}
NAMES = {dtype: name for name, dtype in DTYPES.items()}
MAX_HEADER = 100 * 2**20


class SafetensorsError(ValueError):
    pass


def _element_size(dtype: torch.dtype) -> int:
    return torch.empty((), dtype=dtype).element_size()


class SafetensorsFile:
    def __init__(self, path: str):
        self.path = path
        try:
            self.size = os.path.getsize(path)
            with open(path, "rb") as source:
                head = source.read(8)
                if len(head) < 8:
                    raise SafetensorsError(f"{path}: too short for a safetensors file")
                (length,) = struct.unpack("<Q", head)
                if length > MAX_HEADER or 8 + length > self.size:
                    raise SafetensorsError(f"{path}: header length {length} does not fit the file ({self.size} bytes)")
                raw = source.read(length)
        except OSError as error:
            raise SafetensorsError(f"cannot read {path}: {error.strerror}") from None
        try:
            header = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            raise SafetensorsError(f"{path}: header is not valid JSON ({error})") from None
        if not isinstance(header, dict):
            raise SafetensorsError(f"{path}: header is not a JSON object")
        self.metadata = header.pop("__metadata__", {}) or {}
        self.data_start = 8 + length
        self.entries = {}
        data_size = self.size - self.data_start
        spans = []
        for name, entry in header.items():
            try:
                dtype = DTYPES[entry["dtype"]]
                shape = [int(d) for d in entry["shape"]]
                begin, end = (int(o) for o in entry["data_offsets"])
            except (KeyError, TypeError, ValueError):
                raise SafetensorsError(f"{path}: tensor {name!r} has a malformed entry {entry!r}") from None
            count = 1
            for d in shape:
                if d < 0:
                    raise SafetensorsError(f"{path}: tensor {name!r} has a negative dimension")
                count *= d
            if not 0 <= begin <= end <= data_size or end - begin != count * _element_size(dtype):
                raise SafetensorsError(f"{path}: tensor {name!r} spans bytes {begin}..{end}, which does not match "
                                       f"its shape {shape} of {entry['dtype']} inside {data_size} data bytes")
            spans.append((begin, end, name))
            self.entries[name] = (dtype, shape, begin)
        spans.sort()
        for (b1, e1, n1), (b2, _e2, n2) in zip(spans, spans[1:]):
            if b2 < e1:
                raise SafetensorsError(f"{path}: tensors {n1!r} and {n2!r} overlap")

    def keys(self):
        return list(self.entries)

    def shape(self, name: str):
        return list(self.entries[name][1])

    def _read(self, offset: int, count: int, dtype: torch.dtype) -> torch.Tensor:
        nbytes = count * _element_size(dtype)
        buffer = bytearray(nbytes)
        with open(self.path, "rb") as source:
            source.seek(self.data_start + offset)
            if source.readinto(buffer) != nbytes:
                raise SafetensorsError(f"{self.path}: file ended inside a tensor")
        if nbytes == 0:
            return torch.empty(0, dtype=dtype)
        return torch.frombuffer(buffer, dtype=dtype)

    def tensor(self, name: str, dim: Optional[int] = None, start: int = 0, stop: Optional[int] = None) -> torch.Tensor:
        """The whole tensor, or the slice [start, stop) along dim."""
        if name not in self.entries:
            raise SafetensorsError(f"{self.path}: no tensor named {name!r}")
        dtype, shape, begin = self.entries[name]
        if dim is None:
            count = 1
            for d in shape:
                count *= d
            return self._read(begin, count, dtype).reshape(shape)
        stop = shape[dim] if stop is None else stop
        if not 0 <= start <= stop <= shape[dim]:
            raise SafetensorsError(f"{self.path}: slice {start}:{stop} outside dimension {dim} of {name!r} {shape}")
        if dim == 0:
            row = 1
            for d in shape[1:]:
                row *= d
            return self._read(begin + start * row * _element_size(dtype), (stop - start) * row,
                              dtype).reshape([stop - start] + shape[1:])
        return self.tensor(name).narrow(dim, start, stop - start).contiguous()


def write(path: str, tensors: Dict[str, torch.Tensor], metadata: Optional[Dict[str, str]] = None) -> None:
    """Writes under a temporary name and renames when complete."""
    header = {}
    offset = 0
    ordered = sorted(tensors.items())
    for name, tensor in ordered:
        if tensor.dtype not in NAMES:
            raise SafetensorsError(f"cannot store {name!r}: dtype {tensor.dtype} has no safetensors name")
        nbytes = tensor.numel() * tensor.element_size()
        header[name] = {"dtype": NAMES[tensor.dtype], "shape": list(tensor.shape), "data_offsets": [offset, offset + nbytes]}
        offset += nbytes
    if metadata:
        header["__metadata__"] = {str(k): str(v) for k, v in metadata.items()}
    raw = json.dumps(header, separators=(",", ":")).encode("utf-8")
    raw += b" " * (-len(raw) % 8)  # keeps the data block 8-byte aligned
    temporary = f"{path}.partial"
    with open(temporary, "wb") as out:
        out.write(struct.pack("<Q", len(raw)))
        out.write(raw)
        for _name, tensor in ordered:
            flat = tensor.detach().to("cpu").contiguous().reshape(-1)
            if flat.numel():
                out.write(flat.view(torch.uint8).numpy().tobytes() if flat.dtype != torch.bool
                          else flat.to(torch.uint8).numpy().tobytes())
        out.flush()
        os.fsync(out.fileno())
    os.replace(temporary, path)
