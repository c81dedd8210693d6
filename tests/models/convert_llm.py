#!/usr/bin/env python3
"""Runs llama.cpp's own converter (convert_hf_to_gguf.py from its source tree)
on a published checkpoint, under Debian's PyTorch 1.13.

That PyTorch predates the 8-bit float types the converter names in its type
tables; they only matter for checkpoints stored in those types, so stand-ins
that equal no real type let the tables build. Everything else is the
converter's own code, untouched. The output appears under its name only when
complete.

  convert_llm.py --llama-source DIR --model DIR --out FILE [--outtype q8_0]
"""
import argparse
import os
import runpy
import sys

import torch


class _MissingType:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"torch.{self.name} (not in this PyTorch)"


for _name in ("float8_e4m3fn", "float8_e5m2"):
    if not hasattr(torch, _name):
        setattr(torch, _name, _MissingType(_name))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--llama-source", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--outtype", default="q8_0")
    args = parser.parse_args()

    tmp = args.out + ".part"
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    sys.path[:0] = [args.llama_source, os.path.join(args.llama_source, "gguf-py")]
    sys.argv = ["convert_hf_to_gguf.py", args.model, "--outtype", args.outtype, "--outfile", tmp]
    runpy.run_path(os.path.join(args.llama_source, "convert_hf_to_gguf.py"), run_name="__main__")
    with open(tmp, "rb") as f:
        if f.read(4) != b"GGUF":
            raise SystemExit(f"{tmp}: the converter wrote no GGUF file")
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
