#!/usr/bin/env python3
"""Two tiny BERT token classifiers with the published checkpoint's tensor
names and layout (BertForTokenClassification: 7 labels O, B-PER, I-PER,
B-LOC, I-LOC, B-ORG, I-ORG), each a folder with config.json, vocab.txt,
tokenizer_config.json and its weights.

random/:   random weights (fixed seed) as pytorch_model.bin (torch.save) and
           model.safetensors (written by hand), and reference.json: the
           logits of a few id sequences computed here with plain tensor
           operations (embedding sums, layer norm, attention with its mask,
           erf GELU), for the C++ forward pass to agree with.
labelled/: weights made so that each known word gets a chosen label: the
           encoder layers add nothing (their output projections are zero),
           word embeddings point at their label, and the classifier reads
           that direction. Only pytorch_model.bin, as the published Turkish
           model ships.
"""
import argparse
import collections
import json
import math
import os
import struct

import torch

LABELS = ["O", "B-PER", "I-PER", "B-LOC", "I-LOC", "B-ORG", "I-ORG"]
# word -> label index for the labelled model; pieces of a word after the
# first take the matching I- label.
WORDS = {
    "Ahmet": 1, "Yılmaz": 2, "Ayşe": 1, "Kaya": 2, "Ankara": 3, "İstanbul": 3, "Aselsan": 5, "Holding": 6,
    "Mehmet": 1,
}
PIECES = {"##can": 2}  # "Mehmetcan": a name in pieces, B-PER then I-PER
PLAIN = ["ve", "ile", "bir", "gün", "de", "bugün", "geldi", "gitti", "toplantı", "için", "ın", "'", ".", ",",
         "Bu", "bu", "metin", "kişisel", "veri", "içerir", "##ler", "##de", "ş", "ı", "ğ", "ü", "ö", "ç", "a",
         "##a", "e", "##e", "1", "2", "3"]
VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"] + list(WORDS) + list(PIECES) + PLAIN

HIDDEN, LAYERS, HEADS, INTER, POSITIONS, TYPES = 32, 2, 4, 64, 40, 2
EPS = 1e-12


def config():
    return {
        "architectures": ["BertForTokenClassification"], "model_type": "bert", "hidden_size": HIDDEN,
        "num_hidden_layers": LAYERS, "num_attention_heads": HEADS, "intermediate_size": INTER,
        "max_position_embeddings": POSITIONS, "type_vocab_size": TYPES, "vocab_size": len(VOCAB),
        "hidden_act": "gelu", "layer_norm_eps": EPS,
        "id2label": {str(i): l for i, l in enumerate(LABELS)},
        "label2id": {l: i for i, l in enumerate(LABELS)},
    }


def random_state(gen):
    def r(*shape, scale=0.3):
        return torch.randn(*shape, generator=gen) * scale

    s = collections.OrderedDict()
    s["bert.embeddings.position_ids"] = torch.arange(POSITIONS).unsqueeze(0)
    s["bert.embeddings.word_embeddings.weight"] = r(len(VOCAB), HIDDEN, scale=1.0)
    s["bert.embeddings.position_embeddings.weight"] = r(POSITIONS, HIDDEN)
    s["bert.embeddings.token_type_embeddings.weight"] = r(TYPES, HIDDEN)
    s["bert.embeddings.LayerNorm.weight"] = 1 + r(HIDDEN, scale=0.1)
    s["bert.embeddings.LayerNorm.bias"] = r(HIDDEN, scale=0.1)
    for i in range(LAYERS):
        p = f"bert.encoder.layer.{i}."
        for name in ["attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"]:
            s[p + name + ".weight"] = r(HIDDEN, HIDDEN)
            s[p + name + ".bias"] = r(HIDDEN, scale=0.1)
        s[p + "attention.output.LayerNorm.weight"] = 1 + r(HIDDEN, scale=0.1)
        s[p + "attention.output.LayerNorm.bias"] = r(HIDDEN, scale=0.1)
        s[p + "intermediate.dense.weight"] = r(INTER, HIDDEN)
        s[p + "intermediate.dense.bias"] = r(INTER, scale=0.1)
        s[p + "output.dense.weight"] = r(HIDDEN, INTER)
        s[p + "output.dense.bias"] = r(HIDDEN, scale=0.1)
        s[p + "output.LayerNorm.weight"] = 1 + r(HIDDEN, scale=0.1)
        s[p + "output.LayerNorm.bias"] = r(HIDDEN, scale=0.1)
    s["classifier.weight"] = r(len(LABELS), HIDDEN)
    s["classifier.bias"] = r(len(LABELS), scale=0.1)
    return s


def labelled_state(gen):
    s = random_state(gen)
    words = torch.zeros(len(VOCAB), HIDDEN)
    for index, token in enumerate(VOCAB):
        words[index, WORDS.get(token, PIECES.get(token, 0))] = 12.0
    s["bert.embeddings.word_embeddings.weight"] = words
    s["bert.embeddings.position_embeddings.weight"] *= 0.01
    s["bert.embeddings.token_type_embeddings.weight"] *= 0.01
    s["bert.embeddings.LayerNorm.weight"] = torch.ones(HIDDEN)
    s["bert.embeddings.LayerNorm.bias"] = torch.zeros(HIDDEN)
    for i in range(LAYERS):
        p = f"bert.encoder.layer.{i}."
        for name in ["attention.output.dense", "output.dense"]:
            s[p + name + ".weight"].zero_()
            s[p + name + ".bias"].zero_()
        for name in ["attention.output.LayerNorm", "output.LayerNorm"]:
            s[p + name + ".weight"] = torch.ones(HIDDEN)
            s[p + name + ".bias"] = torch.zeros(HIDDEN)
    classifier = torch.zeros(len(LABELS), HIDDEN)
    for label in range(len(LABELS)):
        classifier[label, label] = 1.0
    s["classifier.weight"] = classifier
    s["classifier.bias"] = torch.zeros(len(LABELS))
    return s


def reference_logits(s, ids, mask):
    """Plain tensor operations, written from BERT's definition."""
    ids = torch.tensor(ids)
    mask = torch.tensor(mask, dtype=torch.float64)
    d = {k: v.to(torch.float64) for k, v in s.items()}
    batch, length = ids.shape

    def norm(x, p):
        mean = x.mean(-1, keepdim=True)
        var = ((x - mean) ** 2).mean(-1, keepdim=True)
        return (x - mean) / torch.sqrt(var + EPS) * d[p + ".weight"] + d[p + ".bias"]

    def lin(x, p):
        return x @ d[p + ".weight"].T + d[p + ".bias"]

    x = d["bert.embeddings.word_embeddings.weight"][ids]
    x = x + d["bert.embeddings.position_embeddings.weight"][:length] + d["bert.embeddings.token_type_embeddings.weight"][0]
    x = norm(x, "bert.embeddings.LayerNorm")
    size = HIDDEN // HEADS
    for i in range(LAYERS):
        p = f"bert.encoder.layer.{i}."

        def heads(t):
            return t.reshape(batch, length, HEADS, size).permute(0, 2, 1, 3)

        q, k, v = (heads(lin(x, p + "attention.self." + n)) for n in ("query", "key", "value"))
        scores = q @ k.transpose(-1, -2) / math.sqrt(size)
        scores = scores.masked_fill(mask[:, None, None, :] == 0, float("-inf"))
        weights = torch.exp(scores - scores.max(-1, keepdim=True).values)
        weights = weights / weights.sum(-1, keepdim=True)
        context = (weights @ v).permute(0, 2, 1, 3).reshape(batch, length, HIDDEN)
        x = norm(lin(context, p + "attention.output.dense") + x, p + "attention.output.LayerNorm")
        h = lin(x, p + "intermediate.dense")
        h = 0.5 * h * (1 + torch.erf(h / math.sqrt(2)))
        x = norm(lin(h, p + "output.dense") + x, p + "output.LayerNorm")
    return lin(x, "classifier")


def write_safetensors(path, state):
    header, blob = {}, b""
    for name, t in state.items():
        t = t.contiguous()
        dtype = {torch.float32: "F32", torch.int64: "I64"}[t.dtype]
        raw = t.numpy().tobytes()
        header[name] = {"dtype": dtype, "shape": list(t.shape), "data_offsets": [len(blob), len(blob) + len(raw)]}
        blob += raw
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + blob)


def write_common(folder):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config(), f, ensure_ascii=False, indent=1)
    with open(os.path.join(folder, "vocab.txt"), "w", encoding="utf-8") as f:
        f.write("".join(t + "\n" for t in VOCAB))
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"do_lower_case": False, "strip_accents": None, "model_max_length": POSITIONS}, f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--check", help="committed reference.json that this run's logits must match")
    args = parser.parse_args()
    out = args.out

    gen = torch.Generator().manual_seed(1313)
    state = random_state(gen)
    folder = os.path.join(out, "random")
    write_common(folder)
    torch.save(state, os.path.join(folder, "pytorch_model.bin"))
    write_safetensors(os.path.join(folder, "model.safetensors"), state)
    v = {t: i for i, t in enumerate(VOCAB)}
    full = [v["[CLS]"], v["Ahmet"], v["Yılmaz"], v["Ankara"], v["'"], v["[UNK]"], v["gitti"],
            v["."], v["[SEP]"]]
    short = [v["[CLS]"], v["Ayşe"], v["Kaya"], v["[SEP]"]]
    cases = []
    cases.append({"ids": [full], "mask": [[1] * len(full)]})
    padded = short + [v["[PAD]"]] * (len(full) - len(short))
    cases.append({"ids": [full, padded], "mask": [[1] * len(full), [1] * len(short) + [0] * (len(full) - len(short))]})
    longest = [v["[CLS]"]] + [v["bir"], v["gün"]] * ((POSITIONS - 2) // 2) + [v["[SEP]"]]
    cases.append({"ids": [longest], "mask": [[1] * len(longest)]})
    for case in cases:
        case["logits"] = reference_logits(state, case["ids"], case["mask"]).flatten().tolist()
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump(cases, f)
    if args.check:
        # The weights are made afresh by each run: a PyTorch whose random
        # numbers changed would make them differ from the committed outputs.
        with open(args.check) as f:
            committed = json.load(f)
        for mine, theirs in zip(cases, committed, strict=True):
            assert mine["ids"] == theirs["ids"] and mine["mask"] == theirs["mask"], "reference inputs differ"
            worst = max(abs(a - b) for a, b in zip(mine["logits"], theirs["logits"], strict=True))
            assert worst < 1e-6, f"the fixture's weights differ from the committed reference's ({worst})"

    folder = os.path.join(out, "labelled")
    write_common(folder)
    torch.save(labelled_state(torch.Generator().manual_seed(1314)), os.path.join(folder, "pytorch_model.bin"))


if __name__ == "__main__":
    main()
