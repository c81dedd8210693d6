"""The hub's own BLIP captioning on the model folder our hub client filled:
for each picture (PNG files holding exactly the RGB pixels our side decoded)
the processor's pixel values' summary, the greedy caption's ids and text
after the prompt, as the image-description tool asks for it.

Usage: blip_reference.py MODEL_DIR OUT_JSON PROMPT MAX_NEW_TOKENS PICTURE... [--threads N]
"""
import argparse
import json
import sys
import time

import torch
from PIL import Image
from transformers import BlipForConditionalGeneration, BlipProcessor


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("out")
    ap.add_argument("prompt")
    ap.add_argument("max_new_tokens", type=int)
    ap.add_argument("pictures", nargs="+")
    ap.add_argument("--threads", type=int, default=1)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    processor = BlipProcessor.from_pretrained(args.model)
    model = BlipForConditionalGeneration.from_pretrained(args.model)
    model.eval()
    records = []
    with torch.inference_mode():
        for path in args.pictures:
            image = Image.open(path).convert("RGB")
            inputs = processor(images=image, text=args.prompt, return_tensors="pt")
            start = time.perf_counter()
            out = model.generate(**inputs, max_new_tokens=args.max_new_tokens, num_beams=1, do_sample=False)
            seconds = time.perf_counter() - start
            ids = out[0].tolist()
            records.append({
                "picture": path,
                "ids": ids,
                "caption": processor.decode(ids, skip_special_tokens=True),
                "pixel_mean": float(inputs["pixel_values"].mean()),
                "seconds": seconds,
            })
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump({"threads": args.threads, "records": records}, f, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
