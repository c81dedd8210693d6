#!/usr/bin/env python3
"""Independent reference for the tiny BLIP fixture: plain tensor operations
on the weights read straight from model.safetensors, the whole sequence
recomputed at every decoding step (no cache). Writes the expected outputs
the C++ tests compare against.

usage: blip_reference.py FIXTURE_DIR OUT_JSON
"""
import json
import math
import struct
import sys

import torch
import torch.nn.functional as F


def read_safetensors(path):
    with open(path, "rb") as f:
        size = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(size))
        data = f.read()
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        dtype = {"F32": torch.float32, "I64": torch.int64}[info["dtype"]]
        out[name] = torch.frombuffer(bytearray(data[begin:end]), dtype=dtype).reshape(info["shape"])
    return out


def read_ppm(path):
    with open(path, "rb") as f:
        raw = f.read()
    parts = raw.split(maxsplit=4)
    width, height = int(parts[1]), int(parts[2])
    pixels = torch.frombuffer(bytearray(parts[4][: width * height * 3]), dtype=torch.uint8)
    return pixels.reshape(height, width, 3)


def gelu(x):
    return 0.5 * x * (1.0 + torch.erf(x / math.sqrt(2.0)))


def layer_norm(x, w, b, eps):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + eps) * w + b


def linear(x, t, name):
    return x @ t[name + ".weight"].T + t[name + ".bias"]


def attention(q, k, v, heads, causal):
    n, width = q.shape
    m = k.shape[0]
    d = width // heads
    q = q.reshape(n, heads, d).transpose(0, 1)
    k = k.reshape(m, heads, d).transpose(0, 1)
    v = v.reshape(m, heads, d).transpose(0, 1)
    scores = q @ k.transpose(1, 2) / math.sqrt(d)
    if causal:
        mask = torch.triu(torch.ones(n, m, dtype=torch.bool), diagonal=1)
        scores = scores.masked_fill(mask, float("-inf"))
    return (torch.softmax(scores, -1) @ v).transpose(0, 1).reshape(n, width)


def resize(image, height, width):
    x = image.permute(2, 0, 1).unsqueeze(0).to(torch.float64)
    y = F.interpolate(x, size=(height, width), mode="bicubic", align_corners=False, antialias=True)
    return torch.floor(y + 0.5).clamp(0, 255).to(torch.uint8)[0].permute(1, 2, 0)


def pixel_values(image, proc):
    x = image.to(torch.float64) * proc["rescale_factor"]
    x = (x - torch.tensor(proc["image_mean"], dtype=torch.float64)) / torch.tensor(proc["image_std"], dtype=torch.float64)
    return x.permute(2, 0, 1).to(torch.float32)


def vision(t, cfg, pixels):
    p = cfg["patch_size"]
    v = cfg["hidden_size"]
    w = t["vision_model.embeddings.patch_embedding.weight"]
    c, hh, ww = pixels.shape
    patches = pixels.reshape(c, hh // p, p, ww // p, p).permute(1, 3, 0, 2, 4).reshape(-1, c * p * p)
    x = patches @ w.reshape(v, -1).T + t["vision_model.embeddings.patch_embedding.bias"]
    x = torch.cat([t["vision_model.embeddings.class_embedding"].reshape(1, v), x], 0)
    x = x + t["vision_model.embeddings.position_embedding"][0, : x.shape[0]]
    eps = cfg["layer_norm_eps"]
    for i in range(cfg["num_hidden_layers"]):
        pre = f"vision_model.encoder.layers.{i}"
        h = layer_norm(x, t[pre + ".layer_norm1.weight"], t[pre + ".layer_norm1.bias"], eps)
        qkv = linear(h, t, pre + ".self_attn.qkv")
        q, k, vv = qkv[:, :v], qkv[:, v : 2 * v], qkv[:, 2 * v :]
        x = x + linear(attention(q, k, vv, cfg["num_attention_heads"], False), t, pre + ".self_attn.projection")
        h = layer_norm(x, t[pre + ".layer_norm2.weight"], t[pre + ".layer_norm2.bias"], eps)
        x = x + linear(gelu(linear(h, t, pre + ".mlp.fc1")), t, pre + ".mlp.fc2")
    return layer_norm(x, t["vision_model.post_layernorm.weight"], t["vision_model.post_layernorm.bias"], eps)


def decoder_logits(t, cfg, ids, image):
    eps = cfg["layer_norm_eps"]
    heads = cfg["num_attention_heads"]
    pre = "text_decoder.bert."
    x = t[pre + "embeddings.word_embeddings.weight"][ids] + t[pre + "embeddings.position_embeddings.weight"][: len(ids)]
    x = layer_norm(x, t[pre + "embeddings.LayerNorm.weight"], t[pre + "embeddings.LayerNorm.bias"], eps)
    for i in range(cfg["num_hidden_layers"]):
        lp = f"{pre}encoder.layer.{i}."
        for part, source, causal in (("attention", None, True), ("crossattention", image, False)):
            kv = x if source is None else source
            ctx = attention(linear(x, t, lp + part + ".self.query"), linear(kv, t, lp + part + ".self.key"),
                            linear(kv, t, lp + part + ".self.value"), heads, causal)
            x = layer_norm(linear(ctx, t, lp + part + ".output.dense") + x, t[lp + part + ".output.LayerNorm.weight"],
                           t[lp + part + ".output.LayerNorm.bias"], eps)
        inter = gelu(linear(x, t, lp + "intermediate.dense"))
        x = layer_norm(linear(inter, t, lp + "output.dense") + x, t[lp + "output.LayerNorm.weight"],
                       t[lp + "output.LayerNorm.bias"], eps)
    h = gelu(linear(x[-1:], t, "text_decoder.cls.predictions.transform.dense"))
    h = layer_norm(h, t["text_decoder.cls.predictions.transform.LayerNorm.weight"],
                   t["text_decoder.cls.predictions.transform.LayerNorm.bias"], eps)
    return (h @ t["text_decoder.cls.predictions.decoder.weight"].T + t["text_decoder.cls.predictions.bias"])[0]


def decode(ids, vocab):
    words = []
    for i in ids:
        if i >= len(vocab) or vocab[i] in ("[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"):
            continue
        token = vocab[i]
        if token.startswith("##") and words:
            words[-1] += token[2:]
        else:
            words.append(token)
    text = " ".join(words)
    for mark in (".", ",", "?", "!"):
        text = text.replace(" " + mark, mark)
    return text


def caption_case(text):
    if text.lower().startswith("a detailed picture of"):
        text = text[len("a detailed picture of"):].strip()
    text = text[:1].upper() + text[1:].lower()
    return text if text.endswith(".") else text + "."


def main():
    folder, out_path = sys.argv[1], sys.argv[2]
    root = folder.rstrip("/").rsplit("/", 1)[0]
    with open(folder + "/config.json") as f:
        config = json.load(f)
    with open(folder + "/preprocessor_config.json") as f:
        proc = json.load(f)
    with open(folder + "/vocab.txt") as f:
        vocab = [line.rstrip("\n") for line in f]
    t = read_safetensors(folder + "/model.safetensors")
    tc, vc = config["text_config"], config["vision_config"]
    size = proc["size"]
    prefix = [tc["bos_token_id"]] + [vocab.index(w) for w in "a detailed picture of".split()]
    result = {"prefix_ids": prefix}
    with torch.no_grad():
        resized = resize(read_ppm(root + "/image40x24.ppm"), size["height"], size["width"])
        result["resized_pixels"] = resized.reshape(-1).tolist()
        for name, image in (("resized_40x24", resized), ("image32", read_ppm(root + "/image32.ppm"))):
            pixels = pixel_values(image, proc)
            embeds = vision(t, vc, pixels)
            ids = list(prefix)
            first_logits = None
            for _ in range(50):
                logits = decoder_logits(t, tc, torch.tensor(ids), embeds)
                if first_logits is None:
                    first_logits = logits
                token = int(torch.argmax(logits))
                ids.append(token)
                if token == tc["sep_token_id"]:
                    break
            text = decode(ids, vocab)
            result[name] = {"pixel_values_head": pixels.reshape(-1)[:16].tolist(),
                            "image_embeds_shape": list(embeds.shape), "image_embeds": embeds.reshape(-1).tolist(),
                            "first_logits": first_logits.tolist(), "ids": ids, "text": text,
                            "english": caption_case(text)}
    with open(out_path, "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
