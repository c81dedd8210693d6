#!/usr/bin/env python3
"""Writes the same small tensors as a safetensors file (by hand: an 8-byte
header length, the JSON header, the raw bytes), as a PyTorch zip checkpoint
and as an older single-stream PyTorch checkpoint, and the values every
reader must give back in expected.json."""
import argparse
import collections
import json
import os
import struct

import torch

parser = argparse.ArgumentParser()
parser.add_argument("--out", required=True)
out = parser.parse_args().out
os.makedirs(out, exist_ok=True)
torch.manual_seed(7)

base = torch.randn(6, 4)
shared = torch.arange(20, dtype=torch.float32)
tensors = collections.OrderedDict()
tensors["encoder.weight"] = base
tensors["encoder.weight_t"] = base.t()  # a strided view of another storage
tensors["half"] = torch.tensor([[0.5, -2.25, 65504.0], [1e-4, 0.0, -0.0]], dtype=torch.float16)
tensors["brain"] = torch.tensor([1.5, -3.0, 1e20, 7.0], dtype=torch.bfloat16)
tensors["position_ids"] = torch.arange(5, dtype=torch.int64).unsqueeze(0)
tensors["tail"] = shared[12:17]  # offset into a storage shared with "head"
tensors["head"] = shared[:3]
tensors["scalar"] = torch.tensor(3.25)
tensors["flags"] = torch.tensor([True, False, True])

names = {torch.float32: "F32", torch.float16: "F16", torch.bfloat16: "BF16", torch.int64: "I64", torch.bool: "BOOL"}
expected = []
for name, t in tensors.items():
    expected.append({"name": name, "dtype": names[t.dtype], "shape": list(t.shape),
                     "values": [float(v) for v in t.to(torch.float64).flatten().tolist()]})
with open(os.path.join(out, "expected.json"), "w") as f:
    json.dump(expected, f)

state = collections.OrderedDict((k, torch.nn.Parameter(v, requires_grad=False) if k == "encoder.weight" else v)
                                for k, v in tensors.items())
torch.save(state, os.path.join(out, "weights_zip.bin"))
torch.save(state, os.path.join(out, "weights_legacy.bin"), _use_new_zipfile_serialization=False)

header = {"__metadata__": {"format": "pt"}}
blob = b""
for name, t in tensors.items():
    raw = t.contiguous().view(torch.uint8).numpy().tobytes() if t.dim() > 0 else t.reshape(1).view(torch.uint8).numpy().tobytes()
    header[name] = {"dtype": names[t.dtype], "shape": list(t.shape), "data_offsets": [len(blob), len(blob) + len(raw)]}
    blob += raw
text = json.dumps(header).encode()
text += b" " * (-len(text) % 8)
with open(os.path.join(out, "weights.safetensors"), "wb") as f:
    f.write(struct.pack("<Q", len(text)) + text + blob)
