#!/usr/bin/env python3
"""Turns the "bench.key value" lines bench/run collected into one Markdown table."""

import argparse
import sys


def load(path):
    figures = {}
    with open(path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            key, _, value = line.strip().partition(" ")
            if not key:
                continue
            try:
                figures[key] = float(value)
            except ValueError:
                figures[key] = value
    return figures


def number(value, digits=0):
    return f"{value:,.{digits}f}"


class Table:
    def __init__(self, figures):
        self.f = figures
        self.rows = []

    def get(self, key):
        value = self.f.get(key)
        return value if isinstance(value, float) else None

    def why_missing(self, bench, prefix):
        if f"{bench}.{prefix}.failed" in self.f:
            return f"n/a: a contestant failed (see {bench}.log)"
        error = self.f.get(f"{bench}.error")
        if isinstance(error, str) and error:
            return f"n/a: {error}"
        if f"{bench}.error" in self.f:
            return f"n/a: {bench} failed (see {bench}.log)"
        return f"n/a: not measured (see {bench}.log)"

    def add(self, figure, value, anchor, ratio, goal, met):
        mark = "" if met is None else ("" if met else "✗")
        if met is None and value.startswith("n/a"):
            mark = "?"
        self.rows.append((figure, value, anchor, ratio, goal, mark))

    def speed_row(self, figure, bench, key, anchor_name, goal, threshold, cpu_threshold=None):
        value = self.get(f"{bench}.{key}.value")
        anchor = self.get(f"{bench}.{key}.anchor")
        ratio = self.get(f"{bench}.{key}.ratio")
        if value is None or anchor is None or ratio is None:
            self.add(figure, self.why_missing(bench, key), anchor_name, "", goal, None)
            return
        ratio_text = f"{ratio:.2f}"
        met = ratio >= threshold
        if cpu_threshold is not None:
            cpu = self.get(f"{bench}.{key}.cpuratio")
            if cpu is not None:
                ratio_text += f", CPU {cpu:.2f}"
                met = met and cpu <= cpu_threshold
        self.add(figure, f"{number(value)} MB/s", f"{anchor_name}: {number(anchor)} MB/s", ratio_text, goal, met)

    def time_row(self, figure, bench, key, anchor_name, goal, limit, digits=1):
        value = self.get(f"{bench}.{key}.value")
        anchor = self.get(f"{bench}.{key}.anchor")
        ratio = self.get(f"{bench}.{key}.ratio")
        if value is None or anchor is None or ratio is None:
            self.add(figure, self.why_missing(bench, key), anchor_name, "", goal, None)
            return
        self.add(figure, f"{number(value, digits)} ms", f"{anchor_name}: {number(anchor, digits)} ms", f"{ratio:.2f}",
                 goal, ratio <= limit)

    def plain_row(self, figure, bench, key, unit, goal, limit, digits=1):
        value = self.get(f"{bench}.{key}")
        if value is None:
            self.add(figure, self.why_missing(bench, key.split(".")[0]), "—", "", goal, None)
            return
        self.add(figure, f"{number(value, digits)} {unit}", "—", "", goal, value <= limit)

    def markdown(self):
        out = ["| Figure | Measured | Anchor (same run) | Ratio | Goal | Missed |", "|---|---|---|---|---|---|"]
        for row in self.rows:
            out.append("| " + " | ".join(row) + " |")
        return "\n".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("figures")
    parser.add_argument("--title", default="bench/run")
    parser.add_argument("--machine", default="")
    parser.add_argument("--quick", type=int, default=0)
    args = parser.parse_args()
    f = load(args.figures)
    t = Table(f)

    size = "128 MiB" if args.quick else "1 GiB"
    t.speed_row(f"read {size}, one data link, 16 reads in flight", "fileio", "read16", "nginx HTTPS, one connection",
                "≥ 1.2, at ≤ 0.8 × nginx's CPU per GiB", 1.2, 0.8)
    t.speed_row(f"read {size}, one data link, one read in flight", "fileio", "read1",
                "the OpenSSL floor of the same framing", "≥ 1.0", 1.0)
    t.speed_row(f"five data links reading five files ({size} each) at once", "fileio", "parallel",
                "nginx, five connections at once", "≥ 1.0", 1.0)
    t.speed_row(f"write {size} through one data link (16 in flight)", "fileio", "write", "the 16-in-flight read",
                "≥ 0.9", 0.9)
    t.speed_row(f"download {size} through the gateway and relay (browser path)", "service", "gwdown",
                "nginx HTTPS direct", "≥ 0.6", 0.6)
    t.speed_row(f"upload {size} through the gateway and relay (8 MiB slices)", "service", "gwup", "the gateway download",
                "≥ 0.8", 0.8)
    entries = f.get("listing.listing.entries")
    entries_text = f"{int(entries):,}" if isinstance(entries, float) else "10,000"
    t.time_row(f"list a folder of {entries_text} files with children", "listing", "listing", "`ls -l` of it",
               "≤ 3 ×", 3.0)
    large = f.get("listing.large.entries")
    large_text = f"{int(large):,}" if isinstance(large, float) else "100,000"
    t.time_row(f"list a folder of {large_text} files", "listing", "large",
               f"the {entries_text} figure scaled up", "≤ 1.2 × (cost grows linearly)", 1.2)
    t.plain_row("heap held per listed entry", "listing", "heap.value", "bytes", "≤ 600 bytes", 600, 0)
    files = f.get("preview.grid.files")
    files_text = f"{int(files)}" if isinstance(files, float) else "100"
    t.time_row(f"getIcon=256 for a folder of {files_text} camera JPEGs (6000 × 4000), five links at once", "preview",
               "grid", "vipsthumbnail, two at a time", "≤ 0.4 ×", 0.4, 0)
    t.plain_row("service start until it answers a status request", "service", "start.value", "ms", "≤ 150 ms", 150)
    connections = f.get("service.idle.connections")
    links_text = f" ({int(connections)} connections to the relay)" if isinstance(connections, float) else ""
    t.plain_row(f"resident memory of an idle service with five data links up{links_text}", "service", "idle.value",
                "MiB", "≤ 48 MiB", 48)
    t.plain_row(f"memory growth of the serving process during the {size} read (16 in flight)", "fileio",
                "read16.mem", "MiB", "≤ 16 MiB", 16)
    t.plain_row(f"memory growth of the cloud process (gateway and relay) relaying the {size} download", "service",
                "gwdown.mem", "MiB", "≤ 16 MiB", 16)

    print(f"### {args.title}\n")
    if args.machine:
        print(f"Machine: {args.machine}.")
    print("Ratios are medians of the per-round ratios; MB = 10^6 bytes; ✗ marks a missed goal.\n")
    print(t.markdown())
    return 0


if __name__ == "__main__":
    sys.exit(main())
