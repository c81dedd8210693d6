#!/usr/bin/env python3
"""Writes tiny BLIP captioning models with the published checkpoint's tensor
names and file set, random weights from a fixed seed, one folder per variant:

  plain/    random weights
  endless/  the LM head's bias favours the word "car" so much that decoding
            never meets [SEP] and runs to its token limit
  stop/     the bias favours [SEP]: decoding ends at the first new token

Also writes two test pictures as binary PPM: image40x24.ppm (resized by the
processor) and image32.ppm (already the fixture's input size).

usage: make_blip_fixture.py OUT_DIR
"""
import json
import os
import struct
import sys

import torch

VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "a", "detailed", "picture", "of", "red", "car",
         "parked", "on", "street", "the", "in", "paris", "dog", "sitting", "##s", "##ing", ".", ",", "with",
         "blue", "sky", "man", "woman", "and", "is"]
VISION = dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=4, image_size=32,
              patch_size=16, layer_norm_eps=1e-5, hidden_act="gelu")
TEXT = dict(vocab_size=len(VOCAB) + 2, hidden_size=32, encoder_hidden_size=32, intermediate_size=64,
            num_hidden_layers=2, num_attention_heads=4, max_position_embeddings=64, layer_norm_eps=1e-12,
            hidden_act="gelu", bos_token_id=len(VOCAB), sep_token_id=3, pad_token_id=0, eos_token_id=2)


def weights(seed):
    g = torch.Generator().manual_seed(seed)

    def rnd(*shape, std=0.2):
        return torch.randn(*shape, generator=g) * std

    t = {}
    v = VISION["hidden_size"]
    p = VISION["patch_size"]
    n = (VISION["image_size"] // p) ** 2 + 1
    t["vision_model.embeddings.class_embedding"] = rnd(1, 1, v, std=0.5)
    t["vision_model.embeddings.patch_embedding.weight"] = rnd(v, 3, p, p, std=0.05)
    t["vision_model.embeddings.patch_embedding.bias"] = rnd(v, std=0.1)
    t["vision_model.embeddings.position_embedding"] = rnd(1, n, v, std=0.5)

    def norm(prefix, width):
        t[prefix + ".weight"] = 1.0 + rnd(width, std=0.1)
        t[prefix + ".bias"] = rnd(width, std=0.1)

    def linear(prefix, out_f, in_f):
        t[prefix + ".weight"] = rnd(out_f, in_f, std=in_f ** -0.5)
        t[prefix + ".bias"] = rnd(out_f, std=0.1)

    for i in range(VISION["num_hidden_layers"]):
        pre = f"vision_model.encoder.layers.{i}"
        linear(pre + ".self_attn.qkv", 3 * v, v)
        linear(pre + ".self_attn.projection", v, v)
        norm(pre + ".layer_norm1", v)
        linear(pre + ".mlp.fc1", VISION["intermediate_size"], v)
        linear(pre + ".mlp.fc2", v, VISION["intermediate_size"])
        norm(pre + ".layer_norm2", v)
    norm("vision_model.post_layernorm", v)

    h = TEXT["hidden_size"]
    e = TEXT["encoder_hidden_size"]
    vocab = TEXT["vocab_size"]
    t["text_decoder.bert.embeddings.word_embeddings.weight"] = rnd(vocab, h, std=0.5)
    t["text_decoder.bert.embeddings.position_embeddings.weight"] = rnd(TEXT["max_position_embeddings"], h, std=0.5)
    norm("text_decoder.bert.embeddings.LayerNorm", h)
    t["text_decoder.bert.embeddings.position_ids"] = torch.arange(TEXT["max_position_embeddings"]).unsqueeze(0)
    for i in range(TEXT["num_hidden_layers"]):
        pre = f"text_decoder.bert.encoder.layer.{i}"
        for part, kv_width in (("attention", h), ("crossattention", e)):
            linear(f"{pre}.{part}.self.query", h, h)
            linear(f"{pre}.{part}.self.key", h, kv_width)
            linear(f"{pre}.{part}.self.value", h, kv_width)
            linear(f"{pre}.{part}.output.dense", h, h)
            norm(f"{pre}.{part}.output.LayerNorm", h)
        linear(pre + ".intermediate.dense", TEXT["intermediate_size"], h)
        linear(pre + ".output.dense", h, TEXT["intermediate_size"])
        norm(pre + ".output.LayerNorm", h)
    linear("text_decoder.cls.predictions.transform.dense", h, h)
    norm("text_decoder.cls.predictions.transform.LayerNorm", h)
    # The published checkpoint ties the decoder to the word embeddings and
    # stores its bias as cls.predictions.bias.
    t["text_decoder.cls.predictions.decoder.weight"] = t["text_decoder.bert.embeddings.word_embeddings.weight"]
    t["text_decoder.cls.predictions.bias"] = rnd(vocab, std=0.5)
    return t


def write_safetensors(path, tensors):
    header = {"__metadata__": {"format": "pt"}}
    blobs = []
    offset = 0
    for name in sorted(tensors):
        tensor = tensors[name].contiguous()
        dtype = {torch.float32: "F32", torch.int64: "I64"}[tensor.dtype]
        data = tensor.numpy().tobytes()
        header[name] = {"dtype": dtype, "shape": list(tensor.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for blob in blobs:
            out.write(blob)


def write_model(folder, tensors):
    os.makedirs(folder, exist_ok=True)
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    config = {"architectures": ["BlipForConditionalGeneration"], "model_type": "blip",
              "text_config": TEXT, "vision_config": VISION}
    with open(os.path.join(folder, "config.json"), "w") as out:
        json.dump(config, out, indent=2)
    processor = {"do_convert_rgb": True, "do_normalize": True, "do_rescale": True, "do_resize": True,
                 "image_mean": [0.48145466, 0.4578275, 0.40821073], "image_std": [0.26862954, 0.26130258, 0.27577711],
                 "image_processor_type": "BlipImageProcessor", "processor_class": "BlipProcessor", "resample": 3,
                 "rescale_factor": 0.00392156862745098, "size": {"height": 32, "width": 32}}
    with open(os.path.join(folder, "preprocessor_config.json"), "w") as out:
        json.dump(processor, out, indent=2)
    with open(os.path.join(folder, "vocab.txt"), "w") as out:
        out.write("\n".join(VOCAB) + "\n")
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as out:
        json.dump({"do_lower_case": True, "strip_accents": None, "tokenizer_class": "BertTokenizer",
                   "cls_token": "[CLS]", "sep_token": "[SEP]", "pad_token": "[PAD]", "unk_token": "[UNK]",
                   "mask_token": "[MASK]", "model_max_length": 512}, out, indent=2)
    with open(os.path.join(folder, "special_tokens_map.json"), "w") as out:
        json.dump({"bos_token": "[DEC]", "additional_special_tokens": ["[ENC]"], "cls_token": "[CLS]",
                   "sep_token": "[SEP]", "pad_token": "[PAD]", "unk_token": "[UNK]", "mask_token": "[MASK]"},
                  out, indent=2)


def write_ppm(path, width, height, seed):
    g = torch.Generator().manual_seed(seed)
    ys = torch.arange(height).view(height, 1, 1).float()
    xs = torch.arange(width).view(1, width, 1).float()
    base = torch.tensor([40.0, 120.0, 200.0]).view(1, 1, 3)
    pixels = base + 4.0 * xs - 3.0 * ys + torch.randint(0, 40, (height, width, 3), generator=g).float()
    data = pixels.clamp(0, 255).to(torch.uint8).numpy().tobytes()
    with open(path, "wb") as out:
        out.write(b"P6\n%d %d\n255\n" % (width, height))
        out.write(data)


def main():
    out = sys.argv[1]
    plain = weights(13)
    write_model(os.path.join(out, "plain"), plain)
    endless = dict(plain)
    endless["text_decoder.cls.predictions.bias"] = plain["text_decoder.cls.predictions.bias"].clone()
    endless["text_decoder.cls.predictions.bias"][VOCAB.index("car")] += 100.0
    write_model(os.path.join(out, "endless"), endless)
    stop = dict(plain)
    stop["text_decoder.cls.predictions.bias"] = plain["text_decoder.cls.predictions.bias"].clone()
    stop["text_decoder.cls.predictions.bias"][TEXT["sep_token_id"]] += 100.0
    write_model(os.path.join(out, "stop"), stop)
    write_ppm(os.path.join(out, "image40x24.ppm"), 40, 24, 5)
    write_ppm(os.path.join(out, "image32.ppm"), 32, 32, 6)


if __name__ == "__main__":
    main()
