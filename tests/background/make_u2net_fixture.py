#!/usr/bin/python3
"""Writes a tiny ONNX graph shaped like the published U^2-Net background model.

Same input (1 x 3 x 320 x 320 float, "input.1") and outputs (d0 first, then
side outputs, each 1 x 1 x 320 x 320 after a sigmoid), built from the operator
types the real network uses: Conv with dilation, BatchNormalization, Relu,
MaxPool in ceil mode, bilinear Resize (by fixed scales, and to another
tensor's size through Shape and Slice), Concat and Sigmoid. The weights are
random with a fixed seed, so the file is the same on every run; it proves the
loading and the pre- and post-processing, never the model's quality.

Usage: make_u2net_fixture.py OUTPUT.onnx
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(20261221)
nodes = []
initializers = []


def tensor(name, array):
    initializers.append(numpy_helper.from_array(array.astype(np.float32), name))
    return name


def conv_bn_relu(name, x, cin, cout, dilation):
    w = tensor(name + ".w", rng.normal(0.0, 0.5, (cout, cin, 3, 3)))
    b = tensor(name + ".b", rng.normal(0.0, 0.1, (cout,)))
    nodes.append(helper.make_node("Conv", [x, w, b], [name + ".conv"], kernel_shape=[3, 3],
                                  pads=[dilation] * 4, dilations=[dilation, dilation]))
    scale = tensor(name + ".scale", rng.uniform(0.5, 1.5, (cout,)))
    shift = tensor(name + ".shift", rng.normal(0.0, 0.1, (cout,)))
    mean = tensor(name + ".mean", rng.normal(0.0, 0.1, (cout,)))
    var = tensor(name + ".var", rng.uniform(0.5, 1.5, (cout,)))
    nodes.append(helper.make_node("BatchNormalization", [name + ".conv", scale, shift, mean, var],
                                  [name + ".bn"], epsilon=1e-5))
    nodes.append(helper.make_node("Relu", [name + ".bn"], [name]))
    return name


def side(name, x, cin):
    w = tensor(name + ".w", rng.normal(0.0, 0.5, (1, cin, 3, 3)))
    b = tensor(name + ".b", rng.normal(0.0, 0.1, (1,)))
    nodes.append(helper.make_node("Conv", [x, w, b], [name], kernel_shape=[3, 3], pads=[1, 1, 1, 1]))
    return name


def pool(name, x):
    nodes.append(helper.make_node("MaxPool", [x], [name], kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1))
    return name


def upsample(name, x, factor):
    roi = tensor(name + ".roi", np.zeros((0,)))
    scales = tensor(name + ".scales", np.array([1.0, 1.0, factor, factor]))
    nodes.append(helper.make_node("Resize", [x, roi, scales], [name], mode="linear",
                                  coordinate_transformation_mode="pytorch_half_pixel"))
    return name


def upsample_like(name, x, target):
    """Resize to the target's height and width read from its shape at run
    time, the form a size-driven bilinear upsampling exports to."""
    nodes.append(helper.make_node("Shape", [x], [name + ".xshape"]))
    nodes.append(helper.make_node("Shape", [target], [name + ".tshape"]))
    for part, src, lo, hi in (("nc", name + ".xshape", 0, 2), ("hw", name + ".tshape", 2, 4)):
        lo_t = numpy_helper.from_array(np.array([lo], dtype=np.int64), name + "." + part + ".lo")
        hi_t = numpy_helper.from_array(np.array([hi], dtype=np.int64), name + "." + part + ".hi")
        initializers.extend([lo_t, hi_t])
        nodes.append(helper.make_node("Slice", [src, lo_t.name, hi_t.name], [name + "." + part]))
    nodes.append(helper.make_node("Concat", [name + ".nc", name + ".hw"], [name + ".sizes"], axis=0))
    roi = tensor(name + ".roi", np.zeros((0,)))
    scales = tensor(name + ".scales", np.zeros((0,)))
    nodes.append(helper.make_node("Resize", [x, roi, scales, name + ".sizes"], [name], mode="linear",
                                  coordinate_transformation_mode="pytorch_half_pixel"))
    return name


def concat(name, inputs):
    nodes.append(helper.make_node("Concat", inputs, [name], axis=1))
    return name


# Encoder: 320 -> 160 -> 80, dilated convolutions as in the residual U-blocks.
h1 = conv_bn_relu("enc1", "input.1", 3, 4, 1)
h2 = conv_bn_relu("enc2", pool("pool1", h1), 4, 4, 2)
h3 = conv_bn_relu("enc3", pool("pool2", h2), 4, 4, 4)
# Decoder with skip connections.
d2 = conv_bn_relu("dec2", concat("cat2", [upsample("up3", h3, 2.0), h2]), 8, 4, 1)
d1 = conv_bn_relu("dec1", concat("cat1", [upsample("up2", d2, 2.0), h1]), 8, 4, 1)
# Side outputs at full size, fused into d0.
s1 = side("side1", d1, 4)
s2 = upsample("side2.up", side("side2", d2, 4), 2.0)
s3 = upsample_like("side3.up", side("side3", h3, 4), d1)
fuse_w = tensor("fuse.w", rng.normal(0.0, 0.5, (1, 3, 1, 1)))
fuse_b = tensor("fuse.b", np.zeros((1,)))
nodes.append(helper.make_node("Conv", [concat("fuse.cat", [s1, s2, s3]), fuse_w, fuse_b], ["fuse"],
                              kernel_shape=[1, 1]))

# The published graph lists d0 first; its sigmoid also comes first.
output_names = ["d0", "d1", "d2", "d3"]
for out, src in zip(output_names, ["fuse", s1, s2, s3]):
    nodes.append(helper.make_node("Sigmoid", [src], [out]))

graph = helper.make_graph(
    nodes, "u2net_fixture",
    [helper.make_tensor_value_info("input.1", TensorProto.FLOAT, [1, 3, 320, 320])],
    [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 1, 320, 320]) for n in output_names],
    initializers)
model = helper.make_model(graph, producer_name="bexlo-fixture", opset_imports=[helper.make_opsetid("", 11)])
model.ir_version = 6
onnx.checker.check_model(model)
onnx.save(model, sys.argv[1])
