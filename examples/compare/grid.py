#!/usr/bin/python3
"""Summarises WYRLTune searches of one grid on several sets as a Markdown
table: for every value of every list (-D, -l, -S), the best cross-validated
mean that a setting with that value reaches, in points against the set's
best (0.00 marks a value of the set's best setting), then each set's best
setting and its mean, and the lowest mean of each lambda.

  grid.py NAME=TUNELOG ...
"""
import sys


def ranking(path):
    """The rows of a log's ranking: (mean, {option: value text})."""
    rows, inside = [], False
    with open(path) as f:
        for line in f:
            if line.startswith("Rank "):
                inside = True
                continue
            if inside and not line.strip():
                break
            if inside:
                words = line.split()
                setting = dict(zip(words[3::2], words[4::2]))
                rows.append((float(words[1]), {"-D": setting["-D"], "-l": setting["-lW"],
                                               "-S": setting["-S"]}))
    return rows


def main(arguments):
    names, searches = [], []
    for argument in arguments:
        name, path = argument.split("=", 1)
        names.append(name)
        searches.append(ranking(path))
    print("| List value | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for option, label in (("-D", "depth"), ("-l", "λ"), ("-S", "Sigma")):
        values = sorted({s[option] for rows in searches for _, s in rows}, key=float,
                        reverse=option == "-l")
        for value in values:
            cells = []
            for rows in searches:
                best = rows[0][0]
                reached = [m for m, s in rows if s[option] == value]
                cells.append("%+.2f" % (max(reached) - best) if reached else "")
            print("| %s %s | %s |" % (label, value, " | ".join(cells)))
    print("| best setting | " + " | ".join(
        "D %s, λ %s, Sigma %s" % (rows[0][1]["-D"], rows[0][1]["-l"], rows[0][1]["-S"])
        for rows in searches) + " |")
    print("| its mean (%) | " + " | ".join("%.2f" % rows[0][0] for rows in searches) + " |")
    lambdas = sorted({s["-l"] for rows in searches for _, s in rows}, key=float, reverse=True)
    for value in lambdas:
        cells = []
        for rows in searches:
            reached = [m for m, s in rows if s["-l"] == value]
            cells.append("%.2f" % min(reached) if reached else "")
        print("| lowest mean at λ %s (%%) | %s |" % (value, " | ".join(cells)))


if __name__ == "__main__":
    main(sys.argv[1:])
