#!/usr/bin/env python3
"""Writes a tiny TensorFlow frozen graph shaped like EDSR x4 for the tests.

Input placeholder (NHWC, 3 channels) -> 3x3 convolution to 48 channels ->
bias -> depth-to-space with block 4 -> 3 channels at four times the size.
The weights copy each input channel into all 16 sub-pixels, so the network
enlarges by repeating pixels: the tests can predict every output pixel.
The protobuf wire format is written by hand (GraphDef, NodeDef, AttrValue,
TensorProto), so nothing beyond Python itself is needed.

Usage: make_edsr_fixture.py OUTPUT.pb
"""
import struct
import sys

DT_FLOAT = 1
SCALE = 4
CHANNELS = 3


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field_bytes(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def shape(dims):
    # TensorShapeProto: repeated Dim dim = 2; Dim: int64 size = 1 (-1 unknown)
    return b"".join(field_bytes(2, field_varint(1, d & 0xFFFFFFFFFFFFFFFF)) for d in dims)


def attr_type(t):
    return field_varint(6, t)


def attr_string(text):
    return field_bytes(2, text.encode())


def attr_int(value):
    return field_varint(3, value)


def attr_ints(values):
    # ListValue: repeated int64 i = 3 (packed)
    packed = b"".join(varint(v) for v in values)
    return field_bytes(1, field_bytes(3, packed))


def attr_shape(dims):
    return field_bytes(7, shape(dims))


def attr_tensor(dims, floats):
    # TensorProto: dtype = 1, tensor_shape = 2, tensor_content = 4
    content = struct.pack("<%df" % len(floats), *floats)
    tensor = field_varint(1, DT_FLOAT) + field_bytes(2, shape(dims)) + field_bytes(4, content)
    return field_bytes(8, tensor)


def node(name, op, inputs=(), attrs=None):
    out = field_bytes(1, name.encode()) + field_bytes(2, op.encode())
    for i in inputs:
        out += field_bytes(3, i.encode())
    for key, value in (attrs or {}).items():
        # map<string, AttrValue> attr = 5: entries with key = 1, value = 2
        out += field_bytes(5, field_bytes(1, key.encode()) + field_bytes(2, value))
    return field_bytes(1, out)  # GraphDef: repeated NodeDef node = 1


def main():
    depth = CHANNELS * SCALE * SCALE
    # Conv2D filter layout HWIO; depth-to-space (NHWC) takes output channel
    # (block_index * CHANNELS + c) to sub-pixel block_index of colour c.
    weights = [0.0] * (3 * 3 * CHANNELS * depth)
    for c in range(CHANNELS):
        for block in range(SCALE * SCALE):
            o = block * CHANNELS + c
            weights[((1 * 3 + 1) * CHANNELS + c) * depth + o] = 1.0
    graph = b"".join([
        node("IteratorGetNext", "Placeholder", attrs={"dtype": attr_type(DT_FLOAT),
                                                      "shape": attr_shape([1, -1, -1, CHANNELS])}),
        node("conv/weights", "Const", attrs={"dtype": attr_type(DT_FLOAT),
                                             "value": attr_tensor([3, 3, CHANNELS, depth], weights)}),
        node("conv/bias", "Const", attrs={"dtype": attr_type(DT_FLOAT),
                                          "value": attr_tensor([depth], [0.0] * depth)}),
        node("conv/Conv2D", "Conv2D", ["IteratorGetNext", "conv/weights"],
             {"T": attr_type(DT_FLOAT), "strides": attr_ints([1, 1, 1, 1]), "padding": attr_string("SAME"),
              "data_format": attr_string("NHWC")}),
        node("conv/BiasAdd", "BiasAdd", ["conv/Conv2D", "conv/bias"],
             {"T": attr_type(DT_FLOAT), "data_format": attr_string("NHWC")}),
        node("NCHW_output", "DepthToSpace", ["conv/BiasAdd"],
             {"T": attr_type(DT_FLOAT), "block_size": attr_int(SCALE), "data_format": attr_string("NHWC")}),
    ])
    with open(sys.argv[1], "wb") as out:
        out.write(graph)


if __name__ == "__main__":
    main()
