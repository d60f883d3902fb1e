#!/usr/bin/python3
"""Writes a generated two-class problem in the sparse text format.

    make_sparse_data.py POINTS FEATURES NONZEROS SEED OUTPUT

Every point has NONZEROS distinct features out of FEATURES (indices from 1,
increasing), the kind of data that text and click logs give: each point is
about one of 20 topics, a topic being a block of FEATURES / 20 consecutive
features; 60 % of a point's features come from its topic's block and the
rest from anywhere, with values like term weights (positive, most below 1).
The label is +1 for 10 of the topics (the same ones whatever the seed) and
-1 for the others, 3 % of the labels flipped. The same arguments write the
same bytes.
"""
import random
import sys


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    points, features, nonzeros, seed = (int(a) for a in sys.argv[1:5])
    output = sys.argv[5]
    topics = 20
    block = features // topics
    if nonzeros > features or block < 1:
        sys.exit("make_sparse_data.py: NONZEROS must not exceed FEATURES, FEATURES at least 20")
    # The topics of each class are the same for every seed, so that files
    # of different seeds are training and test files of one problem.
    positive = set(random.Random(0).sample(range(topics), topics // 2))
    rng = random.Random(seed)
    with open(output, "w") as out:
        for _ in range(points):
            topic = rng.randrange(topics)
            chosen = set()
            while len(chosen) < nonzeros:
                if rng.random() < 0.6:
                    chosen.add(topic * block + rng.randrange(block))
                else:
                    chosen.add(rng.randrange(features))
            label = 1 if topic in positive else -1
            if rng.random() < 0.03:
                label = -label
            fields = ["%d:%.4g" % (f + 1, rng.expovariate(3.0)) for f in sorted(chosen)]
            out.write("%+d %s\n" % (label, " ".join(fields)))


if __name__ == "__main__":
    main()
