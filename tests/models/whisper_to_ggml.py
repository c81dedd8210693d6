#!/usr/bin/env python3
"""Converts a published Whisper checkpoint in the hub's transformers layout
(config.json, model.safetensors, vocab.json, preprocessor_config.json) into
the single-file format whisper.cpp's command-line program loads.

The file (little-endian):
  magic 0x67676d6c, eleven int32 hyper-parameters (vocabulary, audio context,
  audio state, audio heads, audio layers, text context, text state, text
  heads, text layers, mel bins, weight type), the mel filter bank (n_mel,
  n_fft, then n_mel x n_fft floats), the ordinary vocabulary as raw bytes
  (count, then length-prefixed tokens, in id order; whisper.cpp names the
  special tokens itself), then every tensor: n_dims, name length, type,
  dimensions innermost first, the name, the data.

Matrices are written 16-bit (the published ggml files are), vectors, biases
and the positional embeddings 32-bit. The output appears under its name only
when complete.
"""
import argparse
import json
import os
import struct
import sys

import numpy as np
from safetensors.numpy import load_file

MAGIC = 0x67676D6C
F32, F16 = 0, 1


def byte_decoder():
    """The byte-level BPE alphabet: each printable stand-in back to its byte."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(
        range(ord("®"), ord("ÿ") + 1))
    codes = printable[:]
    extra = 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            codes.append(256 + extra)
            extra += 1
    return {chr(c): b for b, c in zip(printable, codes)}


# transformers name (after "model.") -> whisper.cpp name
LAYER_PARTS = {
    "self_attn.q_proj": "attn.query",
    "self_attn.k_proj": "attn.key",
    "self_attn.v_proj": "attn.value",
    "self_attn.out_proj": "attn.out",
    "self_attn_layer_norm": "attn_ln",
    "encoder_attn.q_proj": "cross_attn.query",
    "encoder_attn.k_proj": "cross_attn.key",
    "encoder_attn.v_proj": "cross_attn.value",
    "encoder_attn.out_proj": "cross_attn.out",
    "encoder_attn_layer_norm": "cross_attn_ln",
    "fc1": "mlp.0",
    "fc2": "mlp.2",
    "final_layer_norm": "mlp_ln",
}
TOP_PARTS = {
    "encoder.conv1": "encoder.conv1",
    "encoder.conv2": "encoder.conv2",
    "encoder.embed_positions": "encoder.positional_embedding",
    "encoder.layer_norm": "encoder.ln_post",
    "decoder.embed_tokens": "decoder.token_embedding",
    "decoder.embed_positions": "decoder.positional_embedding",
    "decoder.layer_norm": "decoder.ln",
}


def ggml_name(name):
    if name.startswith("model."):
        name = name[len("model."):]
    stem, _, leaf = name.rpartition(".")
    parts = stem.split(".")
    if len(parts) >= 3 and parts[1] == "layers":
        rest = ".".join(parts[3:])
        if rest not in LAYER_PARTS:
            raise SystemExit(f"unexpected tensor {name}")
        stem = f"{parts[0]}.blocks.{parts[2]}.{LAYER_PARTS[rest]}"
    elif stem in TOP_PARTS:
        stem = TOP_PARTS[stem]
    else:
        raise SystemExit(f"unexpected tensor {name}")
    if stem.endswith("positional_embedding"):
        return stem  # a plain tensor in whisper.cpp, no ".weight"
    return f"{stem}.{leaf}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", required=True, help="folder with the checkpoint's files")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    def read_json(name):
        with open(os.path.join(args.model, name), encoding="utf-8") as f:
            return json.load(f)

    config = read_json("config.json")
    features = read_json("preprocessor_config.json")
    vocab = read_json("vocab.json")
    try:
        weights = load_file(os.path.join(args.model, "model.safetensors"))
    except Exception as e:  # a cut or foreign file: say which
        raise SystemExit(f"{os.path.join(args.model, 'model.safetensors')} is not a readable safetensors file: {e}")

    n_mels = config["num_mel_bins"]
    filters = np.asarray(features["mel_filters"], dtype=np.float32)
    if filters.shape[0] != n_mels:
        filters = filters.T  # older exports keep frequency bins first
    if filters.shape[0] != n_mels:
        raise SystemExit(f"mel filters of shape {filters.shape} do not fit {n_mels} mel bins")

    # Ordinary tokens are the ids below the first special one, in order.
    first_special = min(i for t, i in vocab.items() if t == "<|endoftext|>")
    by_id = {i: t for t, i in vocab.items()}
    decode = byte_decoder()
    tokens = []
    for i in range(first_special):
        if i not in by_id:
            raise SystemExit(f"vocab.json lacks token {i}")
        tokens.append(bytes(decode[c] for c in by_id[i]))

    hparams = [
        config["vocab_size"], config["max_source_positions"], config["d_model"], config["encoder_attention_heads"],
        config["encoder_layers"], config["max_target_positions"], config["d_model"], config["decoder_attention_heads"],
        config["decoder_layers"], n_mels, F16,
    ]

    tmp = args.out + ".part"
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    written = 0
    with open(tmp, "wb") as f:
        f.write(struct.pack("<I", MAGIC))
        f.write(struct.pack("<11i", *hparams))
        f.write(struct.pack("<2i", filters.shape[0], filters.shape[1]))
        f.write(filters.astype("<f4").tobytes())
        f.write(struct.pack("<i", len(tokens)))
        for token in tokens:
            f.write(struct.pack("<I", len(token)) + token)
        for name in sorted(weights):
            if name == "proj_out.weight":
                continue  # the output projection is the token embedding itself
            data = weights[name].astype(np.float32)
            target = ggml_name(name)
            if target in ("encoder.conv1.bias", "encoder.conv2.bias"):
                data = data.reshape(-1, 1)  # whisper.cpp holds these as [1, n_state]
            kind = F16 if data.ndim >= 2 and "positional_embedding" not in target and not target.endswith(".bias") else F32
            dims = list(reversed(data.shape))
            encoded = target.encode()
            f.write(struct.pack(f"<3i{len(dims)}i", len(dims), len(encoded), kind, *dims))
            f.write(encoded)
            f.write(data.astype("<f2" if kind == F16 else "<f4").tobytes())
            written += 1
    os.replace(tmp, args.out)
    print(f"{args.out}: {written} tensors, {len(tokens)} tokens", file=sys.stderr)


if __name__ == "__main__":
    main()
