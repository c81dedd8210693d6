#!/usr/bin/env python3
"""Writes a Silero voice-activity model in whisper.cpp's ggml layout with
random weights, the published network's shapes and file header.

The file layout is written by tests/models/silero_ggml.py.

--speech sets the final bias so every frame reads as speech; the weights are
otherwise random, so this proves loading and the code path only.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models"))
from silero_ggml import write_header, write_tensor as tensor  # noqa: E402

ENCODER = [(129, 128), (128, 64), (64, 64), (64, 128)]
KERNEL = 3
HIDDEN = 128


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--speech", action="store_true")
    parser.add_argument("--seed", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)

    with open(args.out, "wb") as out:
        write_header(out, (5, 1, 2), 512, 64, [(cin, cout, KERNEL) for cin, cout in ENCODER], HIDDEN, HIDDEN, HIDDEN, 1)

        for i, (cin, cout) in enumerate(ENCODER):
            tensor(out, f"_model.encoder.{i}.reparam_conv.weight", rng.normal(0, 0.05, (cout, cin, KERNEL)), True)
            tensor(out, f"_model.encoder.{i}.reparam_conv.bias", rng.normal(0, 0.05, (cout,)), False)
        tensor(out, "_model.decoder.rnn.weight_ih", rng.normal(0, 0.05, (4 * HIDDEN, HIDDEN)), False)
        tensor(out, "_model.decoder.rnn.weight_hh", rng.normal(0, 0.05, (4 * HIDDEN, HIDDEN)), False)
        tensor(out, "_model.decoder.rnn.bias_ih", rng.normal(0, 0.05, (4 * HIDDEN,)), False)
        tensor(out, "_model.decoder.rnn.bias_hh", rng.normal(0, 0.05, (4 * HIDDEN,)), False)
        tensor(out, "_model.decoder.decoder.2.weight", rng.normal(0, 0.05, (HIDDEN,)), True)
        tensor(out, "_model.decoder.decoder.2.bias", np.array(20.0 if args.speech else -20.0), False)
        tensor(out, "_model.stft.forward_basis_buffer", rng.normal(0, 0.05, (258, 1, 256)), True)


if __name__ == "__main__":
    main()
