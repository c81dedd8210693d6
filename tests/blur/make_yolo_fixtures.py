#!/usr/bin/python3
"""Writes two tiny ONNX graphs shaped like the YOLOv8n exports the blurring
tool runs: a pose model (input "images" 1 x 3 x 640 x 640, output "output0"
1 x 56 x 8400) and a detection model (the same input, output 1 x 84 x 8400).

Like the real heads, each output is the concatenation of three strided
convolution maps (80 x 80, 40 x 40 and 20 x 20 anchors). Here their weights
are zero and a constant is added, so the outputs are exactly the candidate
boxes listed below, in network (letterboxed) coordinates: the tests know what
decoding, suppression and the mapping back to the image must give. They prove
the code path, never the quality of the real models.

Usage: make_yolo_fixtures.py POSE.onnx DETECT.onnx
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ANCHORS = 80 * 80 + 40 * 40 + 20 * 20
HIDDEN = 0.1  # keypoint confidence of a point the model did not find

# Pose candidates: score, box (cx, cy, w, h), head keypoints {index: (x, y)}
# with high confidence; every other keypoint sits at (50, 60), not found.
POSES = [
    # Nose and left eye 5 network pixels apart, level: 10 image pixels in a
    # 1280 x 720 frame (gain 0.5, 140 pixels of padding above).
    (0.90, (320, 320, 200, 300), {0: (300, 240), 1: (305, 240)}),
    # The same person found again, slightly shifted: suppressed.
    (0.80, (322, 321, 200, 300), {0: (100, 200), 1: (140, 200)}),
    # Only one head keypoint: no face box.
    (0.60, (100, 300, 80, 200), {0: (100, 220)}),
    # Seen from behind: no head keypoints, shoulders only.
    (0.70, (540, 300, 80, 200), {5: (520, 260), 6: (560, 260)}),
    # Below the confidence threshold.
    (0.20, (320, 450, 60, 60), {0: (300, 440), 1: (330, 440)}),
]

# Detection candidates: class, score, box; optionally a second class score.
DETECTIONS = [
    (2, 0.90, (480, 400, 160, 80), None),       # car
    (2, 0.50, (482, 401, 160, 80), None),       # the same car again: suppressed
    (7, 0.60, (480, 400, 160, 80), None),       # a truck in the same place: kept
    (0, 0.95, (200, 250, 60, 120), (2, 0.4)),   # a person (car second best): not a vehicle
    (5, 0.30, (100, 495, 40, 20), None),        # a bus reaching into the padding: clipped
    (2, 0.20, (300, 300, 50, 50), None),        # below the threshold
]


def constant_pose():
    out = np.zeros((1, 56, ANCHORS), np.float32)
    for anchor, (score, box, head) in enumerate(POSES, start=17):
        out[0, 0:4, anchor] = box
        out[0, 4, anchor] = score
        for k in range(17):
            x, y, conf = (50, 60, HIDDEN)
            if k in head:
                x, y = head[k]
                conf = 0.95
            out[0, 5 + 3 * k:8 + 3 * k, anchor] = (x, y, conf)
    return out


def constant_detect():
    out = np.zeros((1, 84, ANCHORS), np.float32)
    for anchor, (cls, score, box, second) in enumerate(DETECTIONS, start=101):
        out[0, 0:4, anchor] = box
        out[0, 4 + cls, anchor] = score
        if second:
            out[0, 4 + second[0], anchor] = second[1]
    return out


def head_graph(name, constant):
    channels = constant.shape[1]
    nodes, inits, parts = [], [], []
    inits.append(numpy_helper.from_array(constant, "candidates"))
    inits.append(numpy_helper.from_array(np.array([1, channels, -1], np.int64), "flat"))
    for stride in (8, 16, 32):
        weight = "w%d" % stride
        inits.append(numpy_helper.from_array(np.zeros((channels, 3, stride, stride), np.float32), weight))
        nodes.append(helper.make_node("Conv", ["images", weight], ["map%d" % stride],
                                      kernel_shape=[stride, stride], strides=[stride, stride]))
        nodes.append(helper.make_node("Reshape", ["map%d" % stride, "flat"], ["flat%d" % stride]))
        parts.append("flat%d" % stride)
    nodes.append(helper.make_node("Concat", parts, ["maps"], axis=2))
    nodes.append(helper.make_node("Add", ["maps", "candidates"], ["output0"]))
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 640, 640])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, channels, ANCHORS])],
        inits)
    model = helper.make_model(graph, producer_name="bexlo-fixture", opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


onnx.save(head_graph("pose_fixture", constant_pose()), sys.argv[1])
onnx.save(head_graph("detect_fixture", constant_detect()), sys.argv[2])
