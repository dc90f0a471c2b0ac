#!/usr/bin/python3
"""Reference numbers of the box tracker's Kalman filter, computed with NumPy in float32.

Writes kalman_reference.inc (read by vision_tracker_test.cpp): the filter state after initiation
from a known box, one prediction, one correction with a second box, and a further prediction.
Run from this folder: /usr/bin/python3 kalman_reference.py
"""
import numpy as np

f32 = np.float32
BOX_A = (0.2, 0.3, 0.35, 0.7)
BOX_B = (0.24, 0.28, 0.4, 0.74)
MIN_SIDE = f32(0.0001)


def measure(box):
    x1, y1, x2, y2 = (f32(v) for v in box)
    w = max(x2 - x1, MIN_SIDE)
    h = max(y2 - y1, MIN_SIDE)
    return np.array([(x1 + x2) * f32(0.5), (y1 + y2) * f32(0.5), w / h, h], dtype=np.float32)


def initiate(box):
    z = measure(box)
    h = z[3]
    mean = np.concatenate([z, np.zeros(4, dtype=np.float32)])
    p, v = f32(0.1) * h, f32(0.0625) * h
    cov = np.diag(np.array([p * p, p * p, 0.0001, p * p, v * v, v * v, 1e-10, v * v], dtype=np.float32))
    return mean, cov


F = np.eye(8, dtype=np.float32)
F[:4, 4:] = np.eye(4, dtype=np.float32)
H = np.zeros((4, 8), dtype=np.float32)
H[:, :4] = np.eye(4, dtype=np.float32)


def predict(mean, cov):
    hp = max(mean[3], MIN_SIDE)
    p, v = f32(0.05) * hp, f32(0.00625) * hp
    q = np.diag(np.array([p * p, p * p, 0.0001, p * p, v * v, v * v, 1e-10, v * v], dtype=np.float32))
    return F @ mean, F @ cov @ F.T + q


def correct(mean, cov, box):
    z = measure(box)
    hu = max(mean[3], MIN_SIDE)
    r = f32(0.05) * hu
    s = H @ cov @ H.T + np.diag(np.array([r * r, r * r, 0.01, r * r], dtype=np.float32))
    k = cov @ H.T @ np.linalg.inv(s)
    return mean + k @ (z - H @ mean), cov - k @ H @ cov


def literal(value):
    """A C++ float literal that reads back as the same float32 (9 significant digits)."""
    text = "%.9g" % float(value)
    if "." not in text and "e" not in text:
        text += ".0"
    return text + "f"


def main():
    stages = []
    mean, cov = initiate(BOX_A)
    stages.append(("initiate", mean, cov))
    mean, cov = predict(mean, cov)
    stages.append(("predict", mean, cov))
    mean, cov = correct(mean, cov, BOX_B)
    stages.append(("correct", mean, cov))
    mean, cov = predict(mean, cov)
    stages.append(("predict again", mean, cov))
    for _, m, c in stages:
        assert m.dtype == np.float32 and c.dtype == np.float32
    lines = [
        "// Written by kalman_reference.py (NumPy %s, float32); do not edit." % np.__version__,
        "// Box A %s, then box B %s." % (BOX_A, BOX_B),
    ]
    for name, m, c in stages:
        lines.append('{"%s",' % name)
        lines.append(" {" + ", ".join(literal(v) for v in m) + "},")
        rows = [", ".join(literal(v) for v in row) for row in c]
        lines.append(" {" + ",\n  ".join(rows) + "}},")
    with open("kalman_reference.inc", "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
