#!/usr/bin/env python3
"""Writes a TorchScript module with the LaMa network's call signature.

forward(image [1, 3, H, W] floats in 0..1, mask [1, 1, H, W] of 0 and 1)
-> [1, 3, H, W]. Inside the mask it answers the inverted image (1 - image),
so a test can check every filled pixel and the channel order; outside it
answers a fixed colour (0.2, 0.6, 1.0), which the tool's composition must
never let through. Like LaMa it wants sides that are multiples of 8 and
raises otherwise, so the tool's padding is exercised too.

Usage: make_lama_fixture.py OUTPUT.pt
"""
import sys

import torch


class LamaShaped(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("outside", torch.tensor([0.2, 0.6, 1.0]).view(1, 3, 1, 1))

    def forward(self, image: torch.Tensor, mask: torch.Tensor) -> torch.Tensor:
        if image.dim() != 4 or image.size(0) != 1 or image.size(1) != 3:
            raise RuntimeError("image must be 1 x 3 x H x W")
        if mask.dim() != 4 or mask.size(1) != 1 or mask.size(2) != image.size(2) or mask.size(3) != image.size(3):
            raise RuntimeError("mask must be 1 x 1 x H x W like the image")
        if image.size(2) % 8 != 0 or image.size(3) % 8 != 0:
            raise RuntimeError("sides must be multiples of 8")
        if bool(image.min() < 0.0) or bool(image.max() > 1.0):
            raise RuntimeError("image values must lie in 0..1")
        painted = (mask > 0.5).to(image.dtype)
        return painted * (1.0 - image) + (1.0 - painted) * self.outside


def main():
    module = torch.jit.script(LamaShaped())
    module.save(sys.argv[1])


if __name__ == "__main__":
    main()
