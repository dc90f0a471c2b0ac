#!/usr/bin/python3
"""Writes the ONNX models of the detection tests and benchmarks into one folder (never into git).

    make_models.py OUT_DIR

No weights can be fetched, so every model is made here, opset 11, every Conv with its kernel_shape:

- family-shaped nets with fixed-seed weights: picodet_s.onnx (eight outputs at 416),
  ppyoloe_plus_s.onnx ([1,8400,84] at 640), yolox_416.onnx and yolox_640.onnx ([1,N,85]);
- controlled-output nets: GlobalAveragePool, a 1x1 Conv with zero weights whose bias is the wanted
  output, then Reshape, so that every output value is known in advance whatever the frame:
  picodet_controlled.onnx and ppyoloe_controlled.onnx (64x64), ppyoloe_controlled_640.onnx (the same
  rows at the built-in PP-YOLOE+ input of 640x640), declared_order.onnx (outputs declared
  c, a, b, made a, b, c), labels_int64.onnx and labels_fraction.onnx (a labels output declared int64);
- second-input nets whose boxes come from their second input: orig_target_sizes.onnx (int64 [1,2]
  w, h -> boxes w/4, h/4, w/2, h/2) and scale_factor.onnx (float [1,2] -> boxes from the two factors
  twice);
- yolox_controlled.onnx: the YOLOX rows of CONTROLLED["yolox"] at 416 ([1,3549,85]), every other row 0;
- red-object nets at 416: yolox_red.onnx, one stride-32 convolution whose objectness is the cell's
  mean of R - G - B and whose class is "car" (strides 8 and 16 all zero), and yolox_red_84.onnx, the
  same ending in 84 values a row; yolox_red_640.onnx, the same net at the 640 input of yolox_s;
- plane_means.onnx: GlobalAveragePool then Flatten, the mean of each input plane;
- element types the engine does not give: uint8_input.onnx (a uint8 image, cast to float) and
  double_output.onnx (plane means cast to double);
- refused forms: conv_no_kernel_shape.onnx, reducesum_opset13.onnx, and junk.onnx (not a model).
The values of the controlled nets are listed in CONTROLLED below; the tests expect exactly them.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11
CLASSES = 80


def save(folder, name, graph, opset=OPSET):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], producer_name="corvane-tests")
    model.ir_version = 6
    path = os.path.join(folder, name)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(model.SerializeToString())
    os.replace(tmp, path)


def image_input(size, name="image"):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 3, size, size])


class Net:
    """Collects nodes and initializers with unique names."""

    def __init__(self, seed=7):
        self.nodes = []
        self.inits = []
        self.count = 0
        self.rng = np.random.default_rng(seed)

    def name(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def const(self, stem, array):
        n = self.name(stem)
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def conv(self, x, cin, cout, kernel, stride, pad, bias=None, zero=False, out=None, scale=0.2):
        w = (
            np.zeros((cout, cin, kernel, kernel), np.float32)
            if zero
            else (self.rng.standard_normal((cout, cin, kernel, kernel)) * scale).astype(np.float32)
        )
        b = np.zeros(cout, np.float32) if bias is None else np.asarray(bias, np.float32).reshape(cout)
        y = out or self.name("conv")
        self.nodes.append(
            helper.make_node(
                "Conv",
                [x, self.const("w", w), self.const("b", b)],
                [y],
                kernel_shape=[kernel, kernel],
                strides=[stride, stride],
                pads=[pad] * 4,
            )
        )
        return y

    def op(self, kind, inputs, out=None, **attrs):
        y = out or self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [y], **attrs))
        return y

    def reshape(self, x, shape, out=None):
        return self.op("Reshape", [x, self.const("shape", np.array(shape, np.int64))], out)

    def to_rows(self, x, channels, cells, out=None):
        """[1,C,h,w] -> [1,cells,C]."""
        flat = self.reshape(x, [1, channels, cells])
        return self.op("Transpose", [flat], out, perm=[0, 2, 1])

    def constant_output(self, x, values, shape, out):
        """GlobalAveragePool, a zero-weight 1x1 Conv whose bias is `values`, Reshape to `shape`."""
        values = np.asarray(values, np.float32).reshape(-1)
        pooled = self.op("GlobalAveragePool", [x])
        conv = self.conv(pooled, 3, values.size, 1, 1, 0, bias=values, zero=True)
        return self.reshape(conv, shape, out)


def write_picodet_s(folder):
    net = Net(seed=11)
    x = net.op("Relu", [net.conv("image", 3, 16, 8, 8, 0)])  # 52x52
    outputs_cls, outputs_dist = [], []
    size = 52
    for level in range(4):
        if level:
            x = net.op("Relu", [net.conv(x, 16, 16, 3, 2, 1)])
            size = (size + 1) // 2
        cells = size * size
        cls = net.op("Sigmoid", [net.conv(x, 16, CLASSES, 1, 1, 0, bias=np.full(CLASSES, -4.0), scale=0.02)])
        outputs_cls.append(net.to_rows(cls, CLASSES, cells, out=f"cls_{level}"))
        dist = net.conv(x, 16, 32, 1, 1, 0)
        outputs_dist.append(net.to_rows(dist, 32, cells, out=f"dist_{level}"))
    sizes = [52, 26, 13, 7]
    outs = [
        helper.make_tensor_value_info(f"cls_{i}", TensorProto.FLOAT, [1, s * s, CLASSES]) for i, s in enumerate(sizes)
    ]
    outs += [helper.make_tensor_value_info(f"dist_{i}", TensorProto.FLOAT, [1, s * s, 32]) for i, s in enumerate(sizes)]
    save(folder, "picodet_s.onnx", helper.make_graph(net.nodes, "picodet_s", [image_input(416)], outs, net.inits))


def dense_rows(net, size, strides, width, boxes_first):
    """A backbone with one output of `width` values per cell of every stride, concatenated: [1,N,width]."""
    x = net.op("Relu", [net.conv("image", 3, 16, strides[0], strides[0], 0)])
    parts = []
    cells_total = 0
    for i, stride in enumerate(strides):
        if i:
            x = net.op("Relu", [net.conv(x, 16, 16, 3, 2, 1)])
        side = size // stride
        bias = np.zeros(width, np.float32)
        bias[boxes_first:] = -4.0
        head = net.conv(x, 16, width, 1, 1, 0, bias=bias)
        parts.append(net.reshape(head, [1, width, side * side]))
        cells_total += side * side
    joined = net.op("Concat", parts, axis=2)
    return joined, cells_total


def write_ppyoloe_plus_s(folder):
    net = Net(seed=12)
    joined, cells = dense_rows(net, 640, [8, 16, 32], 84, 4)
    net.op("Transpose", [joined], "output", perm=[0, 2, 1])
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, cells, 84])
    save(
        folder,
        "ppyoloe_plus_s.onnx",
        helper.make_graph(net.nodes, "ppyoloe_plus_s", [image_input(640)], [out], net.inits),
    )


def write_yolox(folder, size):
    net = Net(seed=13 + size)
    joined, cells = dense_rows(net, size, [8, 16, 32], 85, 4)
    net.op("Transpose", [joined], "output", perm=[0, 2, 1])
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, cells, 85])
    save(
        folder,
        f"yolox_{size}.onnx",
        helper.make_graph(net.nodes, f"yolox_{size}", [image_input(size)], [out], net.inits),
    )


# The controlled nets' outputs. PicoDet at 64x64 with strides 8, 16, 32, 64 (64, 16, 4 and 1 cells,
# reg_max 7): every class value 0 and every distance bin -1000 unless listed; a listed cell has one
# class value and one bin per side at 0, so that each side's distance is exactly bin x stride.
CONTROLLED = {
    # level, cell, class, score, bins (left, top, right, bottom)
    "picodet": [
        (0, 9, 0, 0.9, (1, 1, 1, 1)),  # person at col 1 row 1 of stride 8: centre (12, 12)
        (0, 10, 0, 0.8, (1, 1, 1, 1)),  # person beside it, IoU 1/3 with the first: kept
        (0, 11, 0, 0.05, (1, 1, 1, 1)),  # below the threshold 0.1
        (1, 5, 2, 0.7, (2, 1, 0, 3)),  # car at col 1 row 1 of stride 16: centre (24, 24)
        (1, 6, 2, 0.6, (2, 1, 0, 3)),  # car one cell right: IoU 0.4 with the first, kept
        (3, 0, 7, 0.4, (7, 7, 7, 7)),  # truck at stride 64, centre (32, 32): the whole input
        (2, 0, 7, 0.35, (1, 1, 1, 1)),  # truck at stride 32, col 0 row 0: (0, 0, 48, 48), IoU 0.5625: dropped
    ],
    # PP-YOLOE+ rows at 64x64: x1, y1, x2, y2 in input pixels, then one class value (others 0).
    "ppyoloe": [
        ((0, 0, 32, 64), 0, 0.5),
        ((0, 0, 64, 64), 0, 0.9),  # IoU with the first row 0.5 exactly: both kept
        ((0, 0, 64, 32.64), 0, 0.3),  # IoU 0.51 with the second: dropped
        ((0, 0, 64, 32.64), 1, 0.3),  # another class: kept
        ((-8, 16, 80, 48), 15, 0.2),  # cat, clamped to [0, 1]
        ((8, 8, 16, 16), 3, 0.09),  # below the threshold
    ],
    # YOLOX rows at 416 (strides 8, 16, 32: 2704, 676 and 169 cells): row, raw x, y, log w, log h
    # (a cell's units), objectness, class, class score. Every other row is 0, objectness included.
    "yolox": [
        (540, 0.5, 0.5, np.log(4), np.log(4), 0.9, 0, 1.0),  # person, stride 8 gx 20 gy 10: centre (164, 84), 32 wide
        (541, 0.5, 0.5, np.log(4), np.log(4), 0.8, 0, 1.0),  # person one cell right, IoU 0.6: dropped
        (2873, 0.0, 0.0, np.log(2), np.log(2), 0.8, 2, 0.5),  # car, stride 16 gx 13 gy 6: centre (208, 96), 0.4
        (3500, 0.5, 0.5, 0.0, 0.0, 1.0, 7, 0.7),  # truck, stride 32 gx 3 gy 9: centre (112, 304)
        (100, 0.5, 0.5, 0.0, 0.0, 0.5, 0, 0.1),  # score 0.05: below the threshold
        (3548, 0.5, 0.5, 0.0, 0.0, 0.0, 1, 1.0),  # objectness 0
    ],
}

YOLOX_STRIDES = (8, 16, 32)


def write_yolox_controlled(folder, size=416):
    net = Net()
    cells = sum((size // s) ** 2 for s in YOLOX_STRIDES)
    rows = np.zeros((cells, 5 + CLASSES), np.float32)
    for row, x, y, w, h, objectness, klass, score in CONTROLLED["yolox"]:
        rows[row, :5] = (x, y, w, h, objectness)
        rows[row, 5 + klass] = score
    net.constant_output("image", rows, [1, cells, 5 + CLASSES], "output")
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, cells, 5 + CLASSES])
    save(
        folder,
        "yolox_controlled.onnx",
        helper.make_graph(net.nodes, "yolox_controlled", [image_input(size)], [out], net.inits),
    )


def write_yolox_red(folder, width, name, size=416):
    """Rows of `width` values: strides 8 and 16 all zero; at stride 32 raw x, y 0.5 (the cell's
    centre), a box 8 cells wide and high, objectness the cell's mean of R - G - B (planes in 0..1,
    so a red cell gives 1 and a grey one about -0.5) and the class score of "car" 1."""
    net = Net()
    parts = []
    cells_total = 0
    for stride in YOLOX_STRIDES:
        side = size // stride
        if stride < 32:
            head = net.conv("image", 3, width, stride, stride, 0, zero=True)
        else:
            w = np.zeros((width, 3, stride, stride), np.float32)
            w[4, 0], w[4, 1], w[4, 2] = 1.0 / stride**2, -1.0 / stride**2, -1.0 / stride**2
            b = np.zeros(width, np.float32)
            b[0:4] = (0.5, 0.5, np.log(8), np.log(8))
            b[5 + 2] = 1.0
            head = net.name("conv")
            net.nodes.append(
                helper.make_node(
                    "Conv",
                    ["image", net.const("w", w), net.const("b", b)],
                    [head],
                    kernel_shape=[stride, stride],
                    strides=[stride, stride],
                    pads=[0] * 4,
                )
            )
        parts.append(net.reshape(head, [1, width, side * side]))
        cells_total += side * side
    joined = net.op("Concat", parts, axis=2)
    net.op("Transpose", [joined], "output", perm=[0, 2, 1])
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, cells_total, width])
    save(folder, name, helper.make_graph(net.nodes, name[:-5], [image_input(size)], [out], net.inits))


def write_picodet_controlled(folder):
    net = Net()
    cells = [64, 16, 4, 1]
    cls = [np.zeros((c, CLASSES), np.float32) for c in cells]
    dist = [np.full((c, 32), -1000.0, np.float32) for c in cells]
    for level, cell, klass, score, bins in CONTROLLED["picodet"]:
        cls[level][cell, klass] = score
        for side, b in enumerate(bins):
            dist[level][cell, side * 8 + b] = 0.0
    for level, c in enumerate(cells):
        # Unlisted cells of stride 8 keep equal bins on one side: harmless, their classes are 0.
        net.constant_output("image", cls[level], [1, c, CLASSES], f"cls_{level}")
        net.constant_output("image", dist[level], [1, c, 32], f"dist_{level}")
    outs = [helper.make_tensor_value_info(f"cls_{i}", TensorProto.FLOAT, [1, c, CLASSES]) for i, c in enumerate(cells)]
    outs += [helper.make_tensor_value_info(f"dist_{i}", TensorProto.FLOAT, [1, c, 32]) for i, c in enumerate(cells)]
    save(
        folder,
        "picodet_controlled.onnx",
        helper.make_graph(net.nodes, "picodet_controlled", [image_input(64)], outs, net.inits),
    )


def write_ppyoloe_controlled(folder, size=64, name="ppyoloe_controlled.onnx"):
    """The PP-YOLOE+ rows at an input of `size` (boxes scaled from 64), so the detections are the same."""
    net = Net()
    rows = np.zeros((len(CONTROLLED["ppyoloe"]), 84), np.float32)
    for i, (box, klass, score) in enumerate(CONTROLLED["ppyoloe"]):
        rows[i, :4] = np.asarray(box, np.float32) * (size / 64)
        rows[i, 4 + klass] = score
    net.constant_output("image", rows, [1, rows.shape[0], 84], "output")
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, rows.shape[0], 84])
    save(folder, name, helper.make_graph(net.nodes, name[:-5], [image_input(size)], [out], net.inits))


def write_declared_order(folder):
    net = Net()
    for name, value in (("a", 1.0), ("b", 2.0), ("c", 3.0)):
        net.constant_output("image", [value, value + 0.5], [1, 2], name)
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 2]) for n in ("c", "a", "b")]
    save(
        folder,
        "declared_order.onnx",
        helper.make_graph(net.nodes, "declared_order", [image_input(64)], outs, net.inits),
    )


def write_labels(folder, name, labels):
    """LabelsBoxesScores outputs at 64x64: labels declared int64 (a Cast), boxes and scores floats."""
    net = Net()
    q = len(labels)
    raw = net.constant_output("image", labels, [1, q], None)
    net.op("Cast", [raw], "labels", to=TensorProto.INT64)
    boxes = np.array([[8, 8, 24, 40]] * q, np.float32)
    net.constant_output("image", boxes, [1, q, 4], "boxes")
    net.constant_output("image", [0.9] * q, [1, q], "scores")
    outs = [
        helper.make_tensor_value_info("labels", TensorProto.INT64, [1, q]),
        helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, q, 4]),
        helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, q]),
    ]
    save(folder, name, helper.make_graph(net.nodes, name[:-5], [image_input(64)], outs, net.inits))


def write_second_input(folder, name, kind):
    """LabelsBoxesScores outputs at 64x64 whose one box is computed from the second input `name`."""
    net = Net()
    if kind == TensorProto.INT64:
        sizes = net.op("Cast", [name], to=TensorProto.FLOAT)
        quarter = net.op("Mul", [sizes, net.const("quarter", np.array(0.25, np.float32))])
        half = net.op("Mul", [sizes, net.const("half", np.array(0.5, np.float32))])
        joined = net.op("Concat", [quarter, half], axis=1)
    else:
        joined = net.op("Concat", [name, name], axis=1)
    net.reshape(joined, [1, 1, 4], "boxes")
    raw = net.constant_output("image", [2], [1, 1], None)
    net.op("Cast", [raw], "labels", to=TensorProto.INT64)
    net.constant_output("image", [0.9], [1, 1], "scores")
    inputs = [image_input(64), helper.make_tensor_value_info(name, kind, [1, 2])]
    outs = [
        helper.make_tensor_value_info("labels", TensorProto.INT64, [1, 1]),
        helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, 1, 4]),
        helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 1]),
    ]
    save(folder, name + ".onnx", helper.make_graph(net.nodes, name, inputs, outs, net.inits))


def write_plane_means(folder):
    net = Net()
    pooled = net.op("GlobalAveragePool", ["image"])
    net.op("Flatten", [pooled], "means", axis=1)
    inp = helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, "height", "width"])
    out = helper.make_tensor_value_info("means", TensorProto.FLOAT, [1, 3])
    save(folder, "plane_means.onnx", helper.make_graph(net.nodes, "plane_means", [inp], [out], net.inits))


def write_other_types(folder):
    net = Net()
    image = net.op("Cast", ["image"], to=TensorProto.FLOAT)
    net.op("Flatten", [net.op("GlobalAveragePool", [image])], "means", axis=1)
    inp = helper.make_tensor_value_info("image", TensorProto.UINT8, [1, 3, 64, 64])
    out = helper.make_tensor_value_info("means", TensorProto.FLOAT, [1, 3])
    save(folder, "uint8_input.onnx", helper.make_graph(net.nodes, "uint8_input", [inp], [out], net.inits))

    net = Net()
    means = net.op("Flatten", [net.op("GlobalAveragePool", ["image"])], axis=1)
    net.op("Cast", [means], "means", to=TensorProto.DOUBLE)
    out = helper.make_tensor_value_info("means", TensorProto.DOUBLE, [1, 3])
    save(
        folder, "double_output.onnx", helper.make_graph(net.nodes, "double_output", [image_input(64)], [out], net.inits)
    )


def write_refused(folder):
    net = Net()
    w = net.const("w", np.zeros((4, 3, 3, 3), np.float32))
    net.nodes.append(helper.make_node("Conv", ["image", w], ["y"], strides=[1, 1]))
    out = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 62, 62])
    save(
        folder,
        "conv_no_kernel_shape.onnx",
        helper.make_graph(net.nodes, "refused_conv", [image_input(64)], [out], net.inits),
    )

    net = Net()
    axes = net.const("axes", np.array([2, 3], np.int64))
    net.nodes.append(helper.make_node("ReduceSum", ["image", axes], ["y"], keepdims=1))
    out = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 1, 1])
    save(
        folder,
        "reducesum_opset13.onnx",
        helper.make_graph(net.nodes, "refused_reduce", [image_input(64)], [out], net.inits),
        opset=13,
    )

    with open(os.path.join(folder, "junk.onnx"), "wb") as f:
        f.write(bytes(range(256)) * 4)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make_models.py OUT_DIR\n")
        return 2
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    write_picodet_s(folder)
    write_ppyoloe_plus_s(folder)
    write_yolox(folder, 416)
    write_yolox(folder, 640)
    write_picodet_controlled(folder)
    write_yolox_controlled(folder)
    write_yolox_red(folder, 5 + CLASSES, "yolox_red.onnx")
    write_yolox_red(folder, 4 + CLASSES, "yolox_red_84.onnx")
    write_yolox_red(folder, 5 + CLASSES, "yolox_red_640.onnx", 640)
    write_ppyoloe_controlled(folder)
    write_ppyoloe_controlled(folder, 640, "ppyoloe_controlled_640.onnx")
    write_declared_order(folder)
    write_labels(folder, "labels_int64.onnx", [0, 2, 79])
    write_labels(folder, "labels_fraction.onnx", [0, 0.5, 79])
    write_second_input(folder, "orig_target_sizes", TensorProto.INT64)
    write_second_input(folder, "scale_factor", TensorProto.FLOAT)
    write_plane_means(folder)
    write_other_types(folder)
    write_refused(folder)
    for name in sorted(os.listdir(folder)):
        if name.endswith(".onnx") and name != "junk.onnx":
            onnx.checker.check_model(onnx.load(os.path.join(folder, name)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
