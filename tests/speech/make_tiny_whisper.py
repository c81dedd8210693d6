#!/usr/bin/env python3
"""Writes a whisper.cpp model file of the real format with random weights.

The layout is the one whisper.cpp's loader reads (little-endian):
  magic "ggml" (0x67676d6c), eleven int32 hyper-parameters, the mel filter
  bank (n_mel, n_fft, floats), the vocabulary (count, then length-prefixed
  token bytes), then every tensor: n_dims, name length, type, the dimensions
  (innermost first), the name and the data.

The defaults are the smallest shapes that load and run: one encoder and one
decoder layer, a narrow state, a short text context, and the large-v3 token
and mel counts so that language detection and every special token exist.
The vocabulary written is small; whisper.cpp names the tokens it lacks.
--base-dims gives the width of the published base model instead, for
benchmarks. --quiet makes the decoder end every window at once, so any
input transcribes to an empty text.
"""
import argparse
import os
import struct

import numpy as np

GGML_FILE_MAGIC = 0x67676D6C
F32, F16 = 0, 1
N_FFT = 201  # 400-sample window: 400 / 2 + 1 frequency bins
EOT = 50257  # end of text in a multilingual vocabulary


def vocabulary():
    tokens = [bytes([c]) for c in range(32, 127)]
    words = "the a of and to in is it you that he was for on are with as I his they be at one have this from".split()
    tokens += [(" " + w).encode() for w in words]
    return tokens


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--state", type=int, default=32)
    parser.add_argument("--heads", type=int, default=1)
    parser.add_argument("--audio-layers", type=int, default=1)
    parser.add_argument("--text-layers", type=int, default=1)
    parser.add_argument("--text-ctx", type=int, default=64)
    parser.add_argument("--mels", type=int, default=128)
    parser.add_argument("--vocab", type=int, default=51866)
    parser.add_argument("--base-dims", action="store_true", help="state 512, 8 heads, 6 + 6 layers, 80 mels, 448 text")
    parser.add_argument("--f32", action="store_true", help="32-bit weights instead of 16-bit")
    parser.add_argument("--quiet", action="store_true", help="the decoder always ends the window")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if args.base_dims:
        args.state, args.heads, args.audio_layers, args.text_layers = 512, 8, 6, 6
        args.mels, args.text_ctx, args.vocab = 80, 448, 51865

    rng = np.random.default_rng(args.seed)
    ftype = F32 if args.f32 else F16
    n_state, n_audio_ctx = args.state, 1500
    tokens = vocabulary()

    tensors = []  # (name, ggml dims innermost first, type, numpy data)

    def add(name, dims, kind, data=None, scale=0.02):
        shape = tuple(reversed(dims))
        if data is None:
            data = rng.normal(0.0, scale, size=shape)
        data = np.asarray(data, dtype=np.float32).reshape(shape)
        tensors.append((name, dims, kind, data))

    def ones(dims):
        return np.ones(tuple(reversed(dims)))

    def zeros(dims):
        return np.zeros(tuple(reversed(dims)))

    def block(prefix, cross):
        s = n_state
        parts = [("attn", "attn_ln")] + ([("cross_attn", "cross_attn_ln")] if cross else [])
        for attn, ln in parts:
            add(f"{prefix}.{ln}.weight", [s], F32, ones([s]))
            add(f"{prefix}.{ln}.bias", [s], F32, zeros([s]))
            add(f"{prefix}.{attn}.query.weight", [s, s], ftype)
            add(f"{prefix}.{attn}.query.bias", [s], F32, zeros([s]))
            add(f"{prefix}.{attn}.key.weight", [s, s], ftype)
            add(f"{prefix}.{attn}.value.weight", [s, s], ftype)
            add(f"{prefix}.{attn}.value.bias", [s], F32, zeros([s]))
            add(f"{prefix}.{attn}.out.weight", [s, s], ftype)
            add(f"{prefix}.{attn}.out.bias", [s], F32, zeros([s]))
        add(f"{prefix}.mlp_ln.weight", [s], F32, ones([s]))
        add(f"{prefix}.mlp_ln.bias", [s], F32, zeros([s]))
        add(f"{prefix}.mlp.0.weight", [s, 4 * s], ftype)
        add(f"{prefix}.mlp.0.bias", [4 * s], F32, zeros([4 * s]))
        add(f"{prefix}.mlp.2.weight", [4 * s, s], ftype)
        add(f"{prefix}.mlp.2.bias", [s], F32, zeros([s]))

    conv = ftype  # whisper.cpp keeps the convolutions 16-bit unless everything is 32-bit
    add("encoder.positional_embedding", [n_state, n_audio_ctx], F32)
    add("encoder.conv1.weight", [3, args.mels, n_state], conv)
    add("encoder.conv1.bias", [1, n_state], F32, zeros([1, n_state]))
    add("encoder.conv2.weight", [3, n_state, n_state], conv)
    add("encoder.conv2.bias", [1, n_state], F32, zeros([1, n_state]))
    for i in range(args.audio_layers):
        block(f"encoder.blocks.{i}", cross=False)
    add("encoder.ln_post.weight", [n_state], F32, ones([n_state]))
    add("encoder.ln_post.bias", [n_state], F32, zeros([n_state]))

    add("decoder.positional_embedding", [n_state, args.text_ctx], F32)
    embedding = rng.normal(0.0, 0.02, size=(args.vocab, n_state))
    final_weight, final_bias = ones([n_state]), zeros([n_state])
    if args.quiet:
        # The last norm gives one fixed vector whatever came before, and the
        # end-of-text row is that vector scaled: every step ends the text.
        direction = np.ones(n_state) / np.sqrt(n_state)
        final_weight, final_bias = zeros([n_state]), direction
        embedding[EOT] = 50.0 * direction
    add("decoder.token_embedding.weight", [n_state, args.vocab], ftype, embedding)
    for i in range(args.text_layers):
        block(f"decoder.blocks.{i}", cross=True)
    add("decoder.ln.weight", [n_state], F32, final_weight)
    add("decoder.ln.bias", [n_state], F32, final_bias)

    tmp = args.out + ".part"
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(tmp, "wb") as f:
        f.write(struct.pack("<I", GGML_FILE_MAGIC))
        f.write(struct.pack("<11i", args.vocab, n_audio_ctx, n_state, args.heads, args.audio_layers, args.text_ctx,
                            n_state, args.heads, args.text_layers, args.mels, ftype))
        f.write(struct.pack("<2i", args.mels, N_FFT))
        f.write(rng.uniform(0.0, 0.05, size=(args.mels, N_FFT)).astype("<f4").tobytes())
        f.write(struct.pack("<i", len(tokens)))
        for token in tokens:
            f.write(struct.pack("<I", len(token)) + token)
        for name, dims, kind, data in tensors:
            encoded = name.encode()
            f.write(struct.pack(f"<3i{len(dims)}i", len(dims), len(encoded), kind, *dims))
            f.write(encoded)
            f.write(data.astype("<f2" if kind == F16 else "<f4").tobytes())
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
