"""The hub's own implementation of a BERT token classifier, run on the same
model folder our hub client filled: token ids, raw logits and the entities of
the token-classification pipeline with "simple" aggregation, one record per
input line. Offsets are given in UTF-8 bytes, as ours are.

Usage: bert_reference.py MODEL_DIR SENTENCES_TXT OUT_JSON [--threads N] [--bench REPS]
"""
import argparse
import json
import sys
import time

import torch
from transformers import AutoModelForTokenClassification, AutoTokenizer, pipeline


def byte_offset(text, index):
    return len(text[:index].encode("utf-8"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("sentences")
    ap.add_argument("out")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--bench", type=int, default=0,
                    help="also time REPS passes over all sentences (forward only)")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)

    with open(args.sentences, encoding="utf-8") as f:
        sentences = [line.rstrip("\n") for line in f if line.strip()]
    tokenizer = AutoTokenizer.from_pretrained(args.model)
    model = AutoModelForTokenClassification.from_pretrained(args.model)
    model.eval()
    ner = pipeline("token-classification", model=model, tokenizer=tokenizer, aggregation_strategy="simple",
                   device=-1)

    records = []
    encodings = []
    with torch.inference_mode():
        for s in sentences:
            enc = tokenizer(s, return_tensors="pt")
            encodings.append(enc)
            logits = model(**enc).logits[0]
            entities = [{
                "group": e["entity_group"],
                "score": float(e["score"]),
                "begin": byte_offset(s, e["start"]),
                "end": byte_offset(s, e["end"]),
            } for e in ner(s)]
            records.append({
                "text": s,
                "ids": enc["input_ids"][0].tolist(),
                "logits": [float(v) for v in logits.reshape(-1)],
                "entities": entities,
            })
        seconds = None
        if args.bench > 0:
            model(**encodings[0])  # warm
            best = None
            for _ in range(args.bench):
                start = time.perf_counter()
                for enc in encodings:
                    model(**enc)
                elapsed = time.perf_counter() - start
                best = elapsed if best is None else min(best, elapsed)
            seconds = best
    out = {"labels": [model.config.id2label[i] for i in range(len(model.config.id2label))],
           "threads": args.threads, "records": records}
    if seconds is not None:
        out["forward_seconds"] = seconds
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
