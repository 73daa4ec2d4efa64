// The machine-readable result of a benchmark, shared by every program in
// bench/ and read by scripts/bench-table.py into one table.
//
// A benchmark that writes its report to RESULT-FILE also writes its figures,
// one JSON object per line, to RESULT-FILE with ".jsonl" in place of a final
// ".txt" (or appended): out/bench/proxy_bench.txt -> out/bench/proxy_bench.jsonl.
// Each line:
//
//   {"measure":"proxy.up_gbps.aes-256-gcm","label":"Proxied upload, aes-256-gcm",
//    "value":2.41,"unit":"Gbit/s","baseline":2.10,"baseline_name":"ss-tunnel",
//    "better":"higher","bench":"proxy_bench","note":""}
//
// measure: a stable id, lower case, dot-separated (bench area, figure, then
// the variant); value: ours; baseline: the same figure of the baseline run
// side by side in the same run, or null when there is none; better: "higher"
// or "lower"; label, note: free text (note may be empty). The table's ratio
// is value / baseline. The ids the table always lists (as "not run" when no
// file carries them) are in scripts/bench-table.py; any other id is listed
// after them.
//
// Header-only, over base/json (string escapes). One thread.
#pragma once

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vantik::bench {

struct Measure {
  std::string measure;  // "proxy.up_gbps.aes-256-gcm"
  std::string label;    // "Proxied upload, aes-256-gcm"
  double value = 0;
  std::string unit;                // "Gbit/s"
  std::optional<double> baseline;  // none: no baseline in this run
  std::string baselineName;        // "ss-tunnel"
  bool lowerIsBetter = false;
  std::string note;
};

// RESULT-FILE's machine-readable companion.
inline std::string resultJsonPath(std::string_view resultFile) {
  std::string p(resultFile);
  if (p.size() > 4 && p.ends_with(".txt")) p.resize(p.size() - 4);
  return p + ".jsonl";
}

inline std::string jsonText(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

inline std::string jsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

// One line of the format above, without the newline.
inline std::string resultLine(const Measure& m, std::string_view bench) {
  return "{\"measure\":" + jsonText(m.measure) + ",\"label\":" + jsonText(m.label) +
         ",\"value\":" + jsonNumber(m.value) + ",\"unit\":" + jsonText(m.unit) +
         ",\"baseline\":" + (m.baseline ? jsonNumber(*m.baseline) : std::string("null")) +
         ",\"baseline_name\":" + jsonText(m.baselineName) +
         ",\"better\":" + jsonText(m.lowerIsBetter ? "lower" : "higher") +
         ",\"bench\":" + jsonText(bench) + ",\"note\":" + jsonText(m.note) + "}";
}

// Writes the lines of one benchmark program; the file is created empty at
// construction (so a run that measures nothing leaves no stale figures) and
// each add() is on disk when it returns.
class ResultWriter {
 public:
  ResultWriter(std::string_view resultFile, std::string bench)
      : out_(resultJsonPath(resultFile), std::ios::trunc), bench_(std::move(bench)) {}
  void add(const Measure& m) { out_ << resultLine(m, bench_) << '\n' << std::flush; }
  bool ok() const { return static_cast<bool>(out_); }

 private:
  std::ofstream out_;
  std::string bench_;
};

}  // namespace vantik::bench
