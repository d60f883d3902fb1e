#!/usr/bin/python3
"""The tables of bench/tune_vs_svm.sh from its raw.tsv.

  tune_vs_svm.py RAW CORES

RAW's lines: set, side, round, seconds, load average before the run,
single-model test accuracy, ensemble test accuracy, ensemble search seconds,
the stamped WYRLTune log ("-" where a field does not apply). Prints
Markdown: per set and side the median tuning seconds with their range and
the loads, and the test accuracies; per halving run of the first round its
rungs; per halving plan its standing against the aims (time: at most the
SVM search on sets of 1,000 points or more, at most twice it on the
smaller, the checkerboard in at most 60 s; accuracy: single and ensemble
on average within 0.3 points of the exhaustive search, none more than 1
point below it). CV loss: the exhaustive search's best cross-validated
mean less that of the setting halving chose, both from the exhaustive run.
"""
import re
import statistics
import sys

LARGE = 1000  # points (training and test) from which WYRLTune must match the SVM


def number(text):
    return None if text == "-" else float(text)


def read(path):
    rows = []
    with open(path) as f:
        for line in f:
            s, side, rnd, secs, load, a1, a5, s5, log = line.rstrip("\n").split("\t")
            rows.append(dict(set=s, side=side, round=int(rnd), secs=float(secs), load=float(load),
                             acc1=number(a1), acc5=number(a5), secs5=number(s5), log=log))
    return rows


def points(set_name, rows):
    """Training and test points of the set, read from a halving log's header."""
    for r in rows:
        if r["set"] == set_name and r["log"] != "-":
            with open(r["log"]) as f:
                for line in f:
                    m = re.match(r"[\d.]+ Points : (\d+)", line)
                    if m:
                        train = int(m.group(1))
                        return train, round(train / 0.7)
    return 0, 0


def rungs(log):
    """Stamped lines into rung records: -I, settings (base and extension),
    jobs, wall seconds, the jobs' seconds added up, the longest setting's
    mean job; and the seconds before the first rung and of the final model."""
    stamped = []
    with open(log) as f:
        for line in f:
            t, _, text = line.rstrip("\n").partition(" ")
            stamped.append((float(t), text))
    folds = ensemble = 1
    out, final, start, end = [], None, None, stamped[-1][0]
    current = None
    for t, text in stamped:
        if text.startswith("Folds : "):
            folds = int(text.split()[2])
        elif text.startswith("Ensemble : "):
            ensemble = int(text.split()[2])
        elif text.startswith("Rung "):
            if current:
                current["end"] = t
            m = re.match(r"Rung \d+ of \d+ : -I (\d+)", text)
            current = dict(iterations=int(m.group(1)), start=t, base=0, extra=0, extended_at=None,
                           job_ms=0.0, longest=0.0, end=None)
            out.append(current)
            if start is None:
                start = t
        elif text.startswith("Extension ") and not text.startswith("Extension stops"):
            if current["extended_at"] is None:
                current["extended_at"] = t
        elif text.startswith("[") and current:
            m = re.search(r": ([\d.]+) (ms|s)(,|$)", text)
            ms = float(m.group(1)) * (1 if m.group(2) == "ms" else 1000) if m else 0.0
            current["job_ms"] += ms
            current["longest"] = max(current["longest"], ms / folds)
            current["extra" if current["extended_at"] is not None else "base"] += 1
        elif text.startswith("Rank ") and current:
            current["end"] = t
            current = None
        elif text.startswith("Training the final models"):
            final = end - t
    for r in out:
        r["settings"] = r["base"] + r["extra"]
        r["jobs"] = r["settings"] * folds * ensemble
        r["wall"] = r["end"] - r["start"]
    return out, start or 0.0, final, end


def chosen(log):
    """The best setting's WYRLTrain options, its -I apart, and that -I (None
    without halving)."""
    with open(log) as f:
        for line in f:
            m = re.match(r"[\d.]+ Best setting : (.*?)(?: -I (\d+))? \(mean", line)
            if m:
                return m.group(1), int(m.group(2)) if m.group(2) else None
    return None, None


def ranking(log):
    """The exhaustive search's ranked settings: options to mean accuracy."""
    means = {}
    with open(log) as f:
        for line in f:
            m = re.match(r"[\d.]+ +\d+ +([\d.]+) +[\d.]+  (-D .*)$", line)
            if m:
                means[m.group(2)] = float(m.group(1))
    return means


def regret(plan_log, exhaustive_log):
    """How far below the exhaustive search's best cross-validated mean the
    setting that halving chose stands, both at the full -I from the
    exhaustive run (the same folds and seeds give the same figures): the
    search's own loss, free of the test part's few points."""
    setting, iterations = chosen(plan_log)
    means = ranking(exhaustive_log)
    if setting is None or setting not in means or not means:
        return "-"
    text = "%.2f" % (max(means.values()) - means[setting])
    return text + (" (picked at -I %d)" % iterations if iterations and iterations < 15000 else "")


def span(values, digits):
    med = statistics.median(values)
    return "%.*f (%.*f-%.*f)" % (digits, med, digits, min(values), digits, max(values))


def main():
    rows = read(sys.argv[1])
    cores = int(sys.argv[2])
    sets = list(dict.fromkeys(r["set"] for r in rows))
    sides = list(dict.fromkeys(r["side"] for r in rows))
    plans = [s for s in sides if s not in ("exhaustive", "svm")]
    rounds = max(r["round"] for r in rows)

    def of(set_name, side):
        return [r for r in rows if r["set"] == set_name and r["side"] == side]

    def first(set_name, side):
        return min(of(set_name, side), key=lambda r: r["round"])

    print("Median of %d rounds (range), wall-clock seconds on %d cores; load: the 1-minute load "
          "average before each run, median (range). Accuracy: the test part, of the -N 1 search's "
          "model and of the -N 5 search's 5-model ensemble (WYRLPredict -N 5 -E 1).\n"
          % (rounds, cores))
    print("| Set | Points (train / all) | Side | Tuning (s) | Load | vs SVM | Test accuracy, "
          "single (%) | Test accuracy, -N 5 (%) | -N 5 tuning (s) | CV loss, single / -N 5 |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    # A set still without an SVM run (a partial RAW) compares with nothing.
    svm_time = {s: statistics.median([r["secs"] for r in of(s, "svm")] or [float("nan")])
                for s in sets}
    for s in sets:
        train, total = points(s, rows)
        for side in sides:
            runs = of(s, side)
            if not runs:
                continue
            f = first(s, side)
            med = statistics.median(r["secs"] for r in runs)
            five = "%.2f" % f["acc5"] if f["acc5"] is not None else "-"
            five_secs = "%.1f" % f["secs5"] if f["secs5"] is not None else "-"
            name = "SVM GridSearchCV" if side == "svm" else (
                "WYRLTune -H 0" if side == "exhaustive" else "WYRLTune, plan %s" % side)
            loss = "-"
            if side not in ("svm", "exhaustive") and of(s, "exhaustive"):
                e = first(s, "exhaustive")["log"]
                loss = regret(f["log"], e)
                if f["secs5"] is not None:
                    loss += " / " + regret(f["log"].replace(".r1.log", ".n5.log"),
                                           e.replace(".r1.log", ".n5.log"))
            print("| %s | %d / %d | %s | %s | %s | %.2fx | %.2f | %s | %s | %s |" % (
                s, train, total, name, span([r["secs"] for r in runs], 2),
                span([r["load"] for r in runs], 1), med / svm_time[s], f["acc1"], five, five_secs,
                loss))

    print("\nRungs of the first round's -N 1 halving runs: per rung -I, settings (those that the "
          "first rung's edge extension added after +), fold jobs, wall seconds, and the jobs' "
          "seconds added up over wall x %d cores (how full the cores were); the longest setting's "
          "mean job bounds a rung's wall time from below. Then the seconds before the first rung "
          "(reading the data) and of the final model.\n" % cores)
    print("| Set | Plan | Rungs: -I, settings, jobs, wall s, cores busy, longest job s | "
          "First rung before extension (s) | Reading (s) | Final model (s) | Total (s) |")
    print("|---|---|---|---|---|---|---|")
    for s in sets:
        for plan in plans:
            if not of(s, plan):
                continue
            rs, start, final, end = rungs(first(s, plan)["log"])
            cells = []
            for r in rs:
                settings = "%d+%d" % (r["base"], r["extra"]) if r["extra"] else "%d" % r["base"]
                busy = r["job_ms"] / 1000.0 / (r["wall"] * cores) if r["wall"] > 0 else 0.0
                cells.append("%d: %s, %d, %.2f s, %.0f%%, %.2f" % (
                    r["iterations"], settings, r["jobs"], r["wall"], 100 * busy,
                    r["longest"] / 1000.0))
            before = (rs[0]["extended_at"] - rs[0]["start"]) if rs and rs[0]["extended_at"] else None
            print("| %s | %s | %s | %s | %.2f | %s | %.2f |" % (
                s, plan, "; ".join(cells), "%.2f" % before if before is not None else "-", start,
                "%.2f" % final if final is not None else "-", end))

    print("\nAims per plan: time (median) against the SVM search, accuracy against WYRLTune -H 0 "
          "(points; single / -N 5).\n")
    print("| Plan | Time aims met | Sets missing the time aim | Mean difference, single | "
          "Mean difference, -N 5 | Lowest, single | Lowest, -N 5 | Accuracy aims met |")
    print("|---|---|---|---|---|---|---|---|")
    for plan in plans:
        met, missed, d1, d5, aims = 0, [], [], [], 0
        for s in sets:
            if not of(s, plan) or not of(s, "exhaustive"):
                continue
            _, total = points(s, rows)
            med = statistics.median(r["secs"] for r in of(s, plan))
            limit = svm_time[s] * (1 if total >= LARGE else 2)
            ok = med <= limit and (s != "checkerboard" or med <= 60)
            met += ok
            if not ok:
                missed.append("%s %.2f > %.2f" % (s, med, limit))
            f, e = first(s, plan), first(s, "exhaustive")
            d1.append(f["acc1"] - e["acc1"])
            if f["acc5"] is not None and e["acc5"] is not None:
                d5.append(f["acc5"] - e["acc5"])
        if not d1:
            continue
        mean1 = statistics.mean(d1)
        mean5 = statistics.mean(d5) if d5 else float("nan")
        low1, low5 = min(d1), (min(d5) if d5 else float("nan"))
        aims = (mean1 >= -0.3) + (low1 >= -1) + (bool(d5) and mean5 >= -0.3) + (bool(d5) and low5 >= -1)
        def signed(value):
            return "-" if value != value else "%+.2f" % value  # nan: no ensemble runs
        print("| %s | %d of %d | %s | %s | %s | %s | %s | %d of %d |" % (
            plan, met, len(d1), ", ".join(missed) or "-", signed(mean1), signed(mean5),
            signed(low1), signed(low5), aims, 4 if d5 else 2))


if __name__ == "__main__":
    main()
