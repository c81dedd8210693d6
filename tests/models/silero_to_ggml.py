#!/usr/bin/env python3
"""Converts the publisher's Silero voice-activity model (the 16 kHz network
of the silero-vad package, stored as safetensors) to the ggml layout
whisper.cpp's library loads with whisper_vad_init_from_file_with_params.

The file layout is written by silero_ggml.py. The library wants the
short-time Fourier basis, the convolution kernels and the final convolution
in f16, the rest in f32.

Only the weights are read (safetensors holds data, no code), so nothing of
the package runs.
"""
import argparse
import os

from safetensors.numpy import load_file

from silero_ggml import write_header, write_tensor

# Package name -> the name the library looks up, and whether it is half.
TENSORS = [
    ("stft_conv.weight", "_model.stft.forward_basis_buffer", True),
    ("conv1.weight", "_model.encoder.0.reparam_conv.weight", True),
    ("conv1.bias", "_model.encoder.0.reparam_conv.bias", False),
    ("conv2.weight", "_model.encoder.1.reparam_conv.weight", True),
    ("conv2.bias", "_model.encoder.1.reparam_conv.bias", False),
    ("conv3.weight", "_model.encoder.2.reparam_conv.weight", True),
    ("conv3.bias", "_model.encoder.2.reparam_conv.bias", False),
    ("conv4.weight", "_model.encoder.3.reparam_conv.weight", True),
    ("conv4.bias", "_model.encoder.3.reparam_conv.bias", False),
    ("lstm_cell.weight_ih", "_model.decoder.rnn.weight_ih", False),
    ("lstm_cell.weight_hh", "_model.decoder.rnn.weight_hh", False),
    ("lstm_cell.bias_ih", "_model.decoder.rnn.bias_ih", False),
    ("lstm_cell.bias_hh", "_model.decoder.rnn.bias_hh", False),
    ("final_conv.weight", "_model.decoder.decoder.2.weight", True),
    ("final_conv.bias", "_model.decoder.decoder.2.bias", False),
]
WINDOW = 512  # samples per step at 16 kHz
CONTEXT = 64  # samples of the previous step each step sees


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--weights", required=True, help="silero_vad_16k.safetensors of the silero-vad package")
    parser.add_argument("--version", required=True, help="the package's version, e.g. 6.2.1")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    weights = load_file(args.weights)
    missing = [src for src, _, _ in TENSORS if src not in weights]
    if missing:
        raise SystemExit(f"{args.weights}: not the Silero 16 kHz network (missing {', '.join(missing)})")
    convs = [weights[f"conv{i}.weight"] for i in range(1, 5)]
    hidden = weights["lstm_cell.weight_hh"].shape[1]
    if weights["stft_conv.weight"].shape != (258, 1, 256) or weights["lstm_cell.weight_ih"].shape != (4 * hidden, hidden):
        raise SystemExit(f"{args.weights}: shapes differ from the network the library runs")
    version = [int(part) for part in (args.version.split(".") + ["0", "0"])[:3]]

    part = args.out + ".part"
    with open(part, "wb") as out:
        final = weights["final_conv.weight"]
        encoder = [(cin, cout, kernel) for cout, cin, kernel in (conv.shape for conv in convs)]
        write_header(out, version, WINDOW, CONTEXT, encoder, convs[-1].shape[0], hidden, final.shape[1], final.shape[0])
        for src, name, half in TENSORS:
            data = weights[src]
            if src == "final_conv.weight":
                data = data.reshape(final.shape[0], final.shape[1])
            write_tensor(out, name, data, half)
    os.replace(part, args.out)


if __name__ == "__main__":
    main()
