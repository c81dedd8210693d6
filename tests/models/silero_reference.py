#!/usr/bin/env python3
"""Speech probabilities of the publisher's own Silero model (the TorchScript
file of the silero-vad wheel, run by PyTorch) for each 512-sample step of a
16 kHz mono 16-bit WAV, the last step padded with zeros, as one JSON list.
The reference for our converted file run by whisper.cpp's library."""
import argparse
import io
import json
import wave
import zipfile

import numpy as np
import torch


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--wheel", required=True)
    parser.add_argument("--wav", required=True)
    args = parser.parse_args()
    with zipfile.ZipFile(args.wheel) as wheel:
        model = torch.jit.load(io.BytesIO(wheel.read("silero_vad/data/silero_vad.jit")), map_location="cpu")
    model.eval()
    with wave.open(args.wav) as w:
        if w.getframerate() != 16000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise SystemExit(f"{args.wav}: not 16 kHz mono 16-bit")
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
    step = 512
    padded = np.zeros(((len(samples) + step - 1) // step) * step, dtype=np.float32)
    padded[: len(samples)] = samples
    model.reset_states()
    probs = []
    with torch.no_grad():
        for start in range(0, len(padded), step):
            probs.append(float(model(torch.from_numpy(padded[start : start + step]), 16000).item()))
    print(json.dumps(probs))


if __name__ == "__main__":
    main()
