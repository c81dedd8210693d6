#!/usr/bin/env python3
"""Writes a Qwen2-architecture GGUF with random weights.

The tokenizer and chat template are copied from a vocabulary-only GGUF (the
one llama.cpp keeps in its models/ folder), so prompts tokenize exactly as
with the published models; the weights are noise of the given width. Small
shapes make the test fixture, wide ones the benchmark's model.

Needs numpy and llama.cpp's gguf-py on PYTHONPATH.
"""
import argparse
import os
import sys

import numpy as np
import gguf


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--vocab", required=True, help="vocabulary-only GGUF to take the tokenizer from")
    p.add_argument("--out", required=True)
    p.add_argument("--embd", type=int, default=64)
    p.add_argument("--layers", type=int, default=2)
    p.add_argument("--ff", type=int, default=128)
    p.add_argument("--heads", type=int, default=4)
    p.add_argument("--kv-heads", type=int, default=2)
    p.add_argument("--context", type=int, default=32768)
    p.add_argument("--type", choices=["f32", "f16", "q8_0"], default="f16")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--untied-output", action="store_true",
                   help="an output matrix of its own instead of reusing the token embeddings")
    p.add_argument("--favour", action="append", default=[], metavar="TOKEN",
                   help="a token (its text in the vocabulary) the model picks whenever it may; repeatable")
    a = p.parse_args()

    if a.embd % a.heads or a.heads % a.kv_heads:
        print("make_gguf: embd must divide by heads and heads by kv-heads", file=sys.stderr)
        return 2

    vocab = gguf.GGUFReader(a.vocab)
    tokens = vocab.fields["tokenizer.ggml.tokens"]
    n_vocab = len(tokens.data)

    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    part = f"{a.out}.{os.getpid()}.part"
    w = gguf.GGUFWriter(part, arch="qwen2")
    w.add_name("bexlo-random-qwen2")
    w.add_context_length(a.context)
    w.add_embedding_length(a.embd)
    w.add_block_count(a.layers)
    w.add_feed_forward_length(a.ff)
    w.add_head_count(a.heads)
    w.add_head_count_kv(a.kv_heads)
    w.add_rope_freq_base(1000000.0)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_file_type({"f32": gguf.LlamaFileType.ALL_F32, "f16": gguf.LlamaFileType.MOSTLY_F16,
                     "q8_0": gguf.LlamaFileType.MOSTLY_Q8_0}[a.type])

    for name, field in vocab.fields.items():
        if not name.startswith("tokenizer."):
            continue
        main_type = field.types[0]
        sub_type = field.types[-1] if main_type == gguf.GGUFValueType.ARRAY else None
        w.add_key_value(name, field.contents(), main_type, sub_type)

    rng = np.random.default_rng(a.seed)
    head = a.embd // a.heads
    kv = head * a.kv_heads

    def add(name: str, shape: tuple, scale: float) -> None:
        data = (rng.standard_normal(shape, dtype=np.float32) * scale).astype(np.float32)
        if len(shape) == 1:
            w.add_tensor(name, data)
        else:
            put(name, data)

    def put(name: str, data: np.ndarray) -> None:
        if a.type == "f32":
            w.add_tensor(name, data)
        elif a.type == "f16":
            w.add_tensor(name, data.astype(np.float16))
        else:
            w.add_tensor(name, gguf.quants.quantize(data, gguf.GGMLQuantizationType.Q8_0),
                         raw_dtype=gguf.GGMLQuantizationType.Q8_0)

    def ones(name: str, n: int) -> None:
        w.add_tensor(name, np.ones(n, dtype=np.float32))

    # Scales keep activations finite through the layers, so logits vary
    # from token to token instead of collapsing onto one.
    s = 1.0 / np.sqrt(a.embd)
    favoured = []
    if a.favour:
        texts = tokens.contents()
        for text in a.favour:
            if text not in texts:
                print(f"make_gguf: no token {text!r} in the vocabulary", file=sys.stderr)
                return 2
            favoured.append(texts.index(text))
        a.untied_output = True

    embd = rng.standard_normal((n_vocab, a.embd), dtype=np.float32)
    if favoured:
        # Every token carries a large constant in its first dimension, so the
        # last hidden state points the same way whatever the text; output
        # rows that share that direction win for any input.
        embd[:, 0] = 4.0
    put("token_embd.weight", embd)
    for i in range(a.layers):
        b = f"blk.{i}."
        ones(b + "attn_norm.weight", a.embd)
        add(b + "attn_q.weight", (a.embd, a.embd), s)
        add(b + "attn_k.weight", (kv, a.embd), s)
        add(b + "attn_v.weight", (kv, a.embd), s)
        add(b + "attn_q.bias", (a.embd,), 0.02)
        add(b + "attn_k.bias", (kv,), 0.02)
        add(b + "attn_v.bias", (kv,), 0.02)
        add(b + "attn_output.weight", (a.embd, a.embd), s)
        ones(b + "ffn_norm.weight", a.embd)
        add(b + "ffn_gate.weight", (a.ff, a.embd), s)
        add(b + "ffn_up.weight", (a.ff, a.embd), s)
        add(b + "ffn_down.weight", (a.embd, a.ff), 1.0 / np.sqrt(a.ff))
    ones("output_norm.weight", a.embd)
    if a.untied_output:
        out = rng.standard_normal((n_vocab, a.embd), dtype=np.float32) * s
        for token in favoured:
            out[token, 0] = 8.0
        put("output.weight", out)

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    os.replace(part, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
