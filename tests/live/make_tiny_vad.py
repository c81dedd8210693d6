#!/usr/bin/env python3
"""Writes a Silero voice-activity model in whisper.cpp's ggml layout with
random weights, the published network's shapes and file header.

Layout (little-endian int32 unless said): magic "ggml", the model type as a
length-prefixed string ("silero-16k"), the version (three numbers), window
and context sizes, the encoder's layer count and each layer's
(in, out, kernel), the LSTM's input and hidden sizes, the final
convolution's (in, out), then each tensor: n_dims, name length, type
(0 f32, 1 f16), the dimensions innermost first, the name and the data.

--speech sets the final bias so every frame reads as speech; the weights are
otherwise random, so this proves loading and the code path only.
"""
import argparse
import struct

import numpy as np

ENCODER = [(129, 128), (128, 64), (64, 64), (64, 128)]
KERNEL = 3
HIDDEN = 128


def tensor(out, name, data, half):
    data = np.ascontiguousarray(data, dtype=np.float16 if half else np.float32)
    dims = list(reversed(data.shape))
    out.write(struct.pack("<iii", len(dims), len(name.encode()), 1 if half else 0))
    for d in dims:
        out.write(struct.pack("<i", d))
    out.write(name.encode())
    out.write(data.tobytes())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--speech", action="store_true")
    parser.add_argument("--seed", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)

    with open(args.out, "wb") as out:
        out.write(struct.pack("<i", 0x67676D6C))
        kind = b"silero-16k"
        out.write(struct.pack("<i", len(kind)) + kind)
        out.write(struct.pack("<iii", 5, 1, 2))
        out.write(struct.pack("<ii", 512, 64))
        out.write(struct.pack("<i", len(ENCODER)))
        for cin, cout in ENCODER:
            out.write(struct.pack("<iii", cin, cout, KERNEL))
        out.write(struct.pack("<ii", HIDDEN, HIDDEN))
        out.write(struct.pack("<ii", HIDDEN, 1))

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
