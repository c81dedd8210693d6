#!/usr/bin/env python3
"""The reference transcription the tests compare ours with: the same published
Whisper checkpoint run by the hub's own library (transformers on PyTorch),
greedy, on a 16 kHz mono 16-bit WAV. Prints the text as UTF-8, one line.
"""
import argparse
import sys
import wave

import numpy as np
import torch
from transformers import WhisperForConditionalGeneration, WhisperProcessor


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--model", required=True, help="folder with the checkpoint's files")
    parser.add_argument("--audio", required=True)
    parser.add_argument("--language", required=True, help="en, tr, ...")
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()

    torch.set_num_threads(args.threads)
    with wave.open(args.audio, "rb") as w:
        if w.getframerate() != 16000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise SystemExit(f"{args.audio}: expected 16 kHz mono 16-bit")
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0

    processor = WhisperProcessor.from_pretrained(args.model)
    model = WhisperForConditionalGeneration.from_pretrained(args.model)
    model.eval()
    features = processor(samples, sampling_rate=16000, return_tensors="pt").input_features
    with torch.no_grad():
        ids = model.generate(features, language=args.language, task="transcribe", num_beams=1, do_sample=False)
    text = processor.batch_decode(ids, skip_special_tokens=True)[0].strip()
    sys.stdout.buffer.write(text.encode("utf-8") + b"\n")


if __name__ == "__main__":
    main()
