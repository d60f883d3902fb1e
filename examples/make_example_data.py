#!/usr/bin/env python3
"""Writes the bundled example data: two interleaved noisy half-moons in the
plane, a small non-linear two-class problem. Fixed seed, so the files are
reproducible: python3 make_example_data.py (run in this folder)."""
import math
import random


def moons(count, rng):
    points = []
    for i in range(count):
        label = 1 if i % 2 == 0 else -1
        angle = rng.uniform(0.0, math.pi)
        if label == 1:
            x, y = math.cos(angle), math.sin(angle)
        else:
            x, y = 1.0 - math.cos(angle), 0.5 - math.sin(angle)
        x += rng.gauss(0.0, 0.15)
        y += rng.gauss(0.0, 0.15)
        points.append((label, x, y))
    rng.shuffle(points)
    return points


def write(name, points):
    with open(name, "w") as f:
        f.write("%d 2\n" % len(points))
        for label, x, y in points:
            f.write("%d %.6f %.6f\n" % (label, x, y))


if __name__ == "__main__":
    rng = random.Random(20261222)
    write("moons.train", moons(3000, rng))
    write("moons.test", moons(2000, rng))
