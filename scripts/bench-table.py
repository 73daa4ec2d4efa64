#!/usr/bin/env python3
"""bench-table.py [DIR]: merges the benchmarks' results in DIR (default
out/bench) into one table, DIR/table.md and DIR/table.json.

Reads every DIR/*.jsonl (one JSON object per line, the format of
bench/result.h) and DIR/runs.txt (written by scripts/bench.sh: a line
"NAME EXIT-CODE SECONDS" per benchmark it started). The measures listed in
ROWS below always appear, as "not run" (or "failed") when no file carries
them; any other measure follows them. The ratio is value / baseline; the
"better" column says which way is good for that measure.
"""
import json
import os
import platform
import sys
import time

# The headline rows, in order: (measure id, label, bench that makes it).
# A bench adds its measure under the same id to fill the row.
METHODS = ("aes-256-gcm", "chacha20-ietf-poly1305")
ROWS = [
    ("dnsonly.qps.dnsdist", "DNS-only queries/s (DoH server dnsdist) vs dnsdist forwarder", "dnsonly_bench"),
    ("dnsonly.qps.unbound", "DNS-only queries/s (DoH server unbound) vs dnsdist forwarder", "dnsonly_bench"),
    ("dnsonly.p99_us.dnsdist", "DNS-only p99 latency (DoH server dnsdist)", "dnsonly_bench"),
]
for m in METHODS:
    ROWS += [
        (f"proxy.up_gbps.{m}", f"Proxied upload, {m}, vs ss-tunnel", "proxy_bench"),
        (f"proxy.down_gbps.{m}", f"Proxied download, {m}, vs ss-tunnel", "proxy_bench"),
        (f"proxy.up_cpu_s_per_gb.{m}", f"CPU per GB uploaded, {m}, vs ss-tunnel", "proxy_bench"),
        (f"proxy.down_cpu_s_per_gb.{m}", f"CPU per GB downloaded, {m}, vs ss-tunnel", "proxy_bench"),
        (f"proxy.conns_per_s.{m}", f"New connections per second, {m}, vs ss-tunnel", "proxy_bench"),
        (f"proxy.rss_idle_mib.{m}", f"Resident memory idle, {m}, vs ss-tunnel", "proxy_bench"),
        (f"proxy.rss_loaded_mib.{m}", f"Resident memory with 1000 connections, {m}, vs ss-tunnel", "proxy_bench"),
    ]
ROWS += [
    ("vless.down_gbps.vision", "VLESS + Vision download vs plain TUN path", "vless_bench"),
    ("vless.down_cpu_s_per_gb.vision", "Core CPU per GB, VLESS + Vision download, vs plain TUN path", "vless_bench"),
    ("vless.down_gbps.none", "VLESS (no flow) download vs plain TUN path", "vless_bench"),
    ("vless.handshakes_per_s", "VLESS over REALITY handshakes per second", "vless_bench"),
    ("tls13.handshakes_per_s.x25519", "TLS 1.3 handshakes/s, X25519, vs openssl s_time", "tls13_bench"),
    ("tls13.handshakes_per_s.chrome", "TLS 1.3 handshakes/s, Chromium layout, vs openssl s_time", "tls13_bench"),
    ("idle.wakeups_per_s.disconnected.engine", "Wake-ups per second idle, engine disconnected", "idle_bench"),
    ("idle.wakeups_per_s.dnsonly.engine", "Wake-ups per second idle, engine in DNS-only mode", "idle_bench"),
    ("idle.wakeups_per_s.proxied.engine", "Wake-ups per second idle, engine connected (proxied)", "idle_bench"),
    ("idle.wakeups_per_s.proxied.core", "Wake-ups per second idle, core child", "idle_bench"),
    ("idle.rss_mib.disconnected.engine", "Resident memory idle, engine disconnected", "idle_bench"),
    ("idle.rss_mib.proxied.core", "Resident memory idle, core child", "idle_bench"),
]


def load(directory):
    measures, problems = {}, []
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".jsonl"):
            continue
        with open(os.path.join(directory, name), encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                line = line.strip()
                if not line:
                    continue
                try:
                    m = json.loads(line)
                    if not isinstance(m, dict) or not isinstance(m.get("measure"), str):
                        raise ValueError("no measure")
                except ValueError as e:
                    problems.append(f"{name}:{n}: {e}")
                    continue
                m.setdefault("bench", name[: -len(".jsonl")])
                measures[m["measure"]] = m  # a later line of the same id wins
    return measures, problems


def load_runs(directory):
    runs = {}
    try:
        with open(os.path.join(directory, "runs.txt"), encoding="utf-8") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2:
                    runs[parts[0]] = {"exit": int(parts[1]),
                                      "seconds": int(parts[2]) if len(parts) > 2 else None}
    except (OSError, ValueError):
        pass
    return runs


def number(v):
    return v if isinstance(v, (int, float)) and not isinstance(v, bool) else None


def row_of(mid, label, bench, m, runs):
    if m is None:
        run = runs.get(bench)
        if run is None:
            status = "not run"
        elif run["exit"] != 0:
            status = f"failed (exit {run['exit']})"
        else:
            status = "not measured"
        return {"measure": mid, "label": label, "bench": bench, "status": status,
                "value": None, "unit": "", "baseline": None, "baseline_name": "",
                "ratio": None, "better": "", "note": ""}
    value, base = number(m.get("value")), number(m.get("baseline"))
    ratio = value / base if value is not None and base not in (None, 0) else None
    return {"measure": mid, "label": label or m.get("label") or mid,
            "bench": m.get("bench", bench), "status": "ok" if value is not None else "no value",
            "value": value, "unit": m.get("unit", ""), "baseline": base,
            "baseline_name": m.get("baseline_name", ""), "ratio": ratio,
            "better": m.get("better", "higher"), "note": m.get("note", "")}


def fmt(v):
    if v is None:
        return ""
    if v == 0 or abs(v) >= 100:
        return f"{v:,.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.3g}"


def cell(text):
    return " ".join(str(text).split()).replace("|", "/")


def markdown(rows, meta, problems):
    out = [f"# Benchmarks, {meta['date']}", "",
           f"Host {meta['host']}, {meta['cpus']} CPUs. Each ratio is ours / the baseline "
           "measured side by side in the same run; \"better\" says which way is good.", "",
           "| Measure | Ours | Baseline | Ratio | Better | Bench | Note |",
           "|---|---:|---|---:|---|---|---|"]
    for r in rows:
        if r["status"] not in ("ok",):
            out.append(f"| {cell(r['label'])} | {r['status']} | | | | {r['bench']} | |")
            continue
        ours = f"{fmt(r['value'])} {r['unit']}".strip()
        base = (f"{fmt(r['baseline'])} {r['unit']} ({r['baseline_name']})".strip()
                if r["baseline"] is not None else "none")
        ratio = f"{r['ratio']:.2f}x" if r["ratio"] is not None else ""
        note = cell(r["note"])
        out.append(f"| {cell(r['label'])} | {cell(ours)} | {cell(base)} | {ratio} | {r['better']} | "
                   f"{r['bench']} | {note} |")
    if problems:
        out += ["", "Unreadable result lines: " + "; ".join(problems)]
    return "\n".join(out) + "\n"


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "out", "bench")
    if not os.path.isdir(directory):
        sys.exit(f"bench-table: no directory {directory}")
    measures, problems = load(directory)
    runs = load_runs(directory)
    rows = []
    for mid, label, bench in ROWS:
        rows.append(row_of(mid, label, bench, measures.pop(mid, None), runs))
    for mid in sorted(measures):
        rows.append(row_of(mid, None, measures[mid].get("bench", ""), measures[mid], runs))
    meta = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
            "host": platform.node(), "cpus": os.cpu_count(), "runs": runs}
    with open(os.path.join(directory, "table.md"), "w", encoding="utf-8") as f:
        f.write(markdown(rows, meta, problems))
    with open(os.path.join(directory, "table.json"), "w", encoding="utf-8") as f:
        json.dump({"meta": meta, "rows": rows, "problems": problems}, f, indent=1)
        f.write("\n")
    print(f"table in {os.path.join(directory, 'table.md')} and table.json "
          f"({sum(r['status'] == 'ok' for r in rows)} of {len(rows)} rows measured)")


if __name__ == "__main__":
    main()
