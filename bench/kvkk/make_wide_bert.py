#!/usr/bin/env python3
"""A BERT token classifier at the published Turkish model's width (hidden
768, 12 layers, 12 heads, feed-forward 3072, 512 positions, a 32000-token
vocabulary, 7 labels) with random weights, as model.safetensors with its
config.json and a vocab.txt of made-up Turkish-looking pieces, for the
recogniser's throughput benchmark. About 440 MB."""
import json
import os
import struct
import sys

import numpy as np

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
H, L, I, P, V, LABELS = 768, 12, 3072, 512, 32000, ["O", "B-PER", "I-PER", "B-LOC", "I-LOC", "B-ORG", "I-ORG"]
rng = np.random.default_rng(768)

vocab = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
letters = "abcçdefgğhıijklmnoöprsştuüvyz"
seen = set(vocab)
while len(vocab) < V:
    n = int(rng.integers(1, 7))
    piece = "".join(letters[int(k)] for k in rng.integers(0, len(letters), n))
    token = piece if rng.random() < 0.6 else "##" + piece
    if token not in seen:
        seen.add(token)
        vocab.append(token)
with open(os.path.join(out, "vocab.txt"), "w", encoding="utf-8") as f:
    f.write("".join(t + "\n" for t in vocab))
with open(os.path.join(out, "config.json"), "w") as f:
    json.dump({"hidden_size": H, "num_hidden_layers": L, "num_attention_heads": 12, "intermediate_size": I,
               "max_position_embeddings": P, "type_vocab_size": 2, "vocab_size": V, "hidden_act": "gelu",
               "layer_norm_eps": 1e-12, "id2label": {str(i): l for i, l in enumerate(LABELS)}}, f)

shapes = [("bert.embeddings.word_embeddings.weight", (V, H)), ("bert.embeddings.position_embeddings.weight", (P, H)),
          ("bert.embeddings.token_type_embeddings.weight", (2, H)), ("bert.embeddings.LayerNorm.weight", (H,)),
          ("bert.embeddings.LayerNorm.bias", (H,))]
for i in range(L):
    p = f"bert.encoder.layer.{i}."
    for n in ["attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"]:
        shapes += [(p + n + ".weight", (H, H)), (p + n + ".bias", (H,))]
    shapes += [(p + "attention.output.LayerNorm.weight", (H,)), (p + "attention.output.LayerNorm.bias", (H,)),
               (p + "intermediate.dense.weight", (I, H)), (p + "intermediate.dense.bias", (I,)),
               (p + "output.dense.weight", (H, I)), (p + "output.dense.bias", (H,)),
               (p + "output.LayerNorm.weight", (H,)), (p + "output.LayerNorm.bias", (H,))]
shapes += [("classifier.weight", (len(LABELS), H)), ("classifier.bias", (len(LABELS),))]
header, offset = {}, 0
for name, shape in shapes:
    size = int(np.prod(shape)) * 4
    header[name] = {"dtype": "F32", "shape": list(shape), "data_offsets": [offset, offset + size]}
    offset += size
text = json.dumps(header).encode()
text += b" " * (-len(text) % 8)
with open(os.path.join(out, "model.safetensors"), "wb") as f:
    f.write(struct.pack("<Q", len(text)) + text)
    for name, shape in shapes:
        if "LayerNorm.weight" in name:
            values = np.ones(shape, dtype=np.float32)
        else:
            values = (rng.standard_normal(shape, dtype=np.float32) * 0.02).astype(np.float32)
        f.write(values.tobytes())
