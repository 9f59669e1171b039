#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bench/load_driver.h"
#include "bench/processes.h"

namespace acesso::bench {

boost::json::object ToJson(const LoadResult& result);
boost::json::object ToJson(const MemorySlope& slope);
boost::json::object ToJson(const TrickleResult& result);
boost::json::object ToJson(const HoldResult& result);
boost::json::object ToJson(const ListenCounters& counters);

// Writes `value` pretty enough to read, creating the directory. Throws Error on failure.
void WriteJson(const std::filesystem::path& file, const boost::json::value& value);

// `text` as a whole number or a decimal of T's kind; false when any of it is not one.
template <class T>
bool ParseNumber(std::string_view text, T& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// "12,345" style grouping for whole numbers; `digits` decimals otherwise.
std::string FormatNumber(double value, int digits = 0);

// One line per result: scenario, connections, requests/s, visits/s, latencies, errors.
std::string ResultHeader();
std::string ResultLine(std::string_view label, const LoadResult& result);

// The directory of the running executable, where results go by default.
std::filesystem::path ExecutableDirectory();

// The median of `values` (mean of the middle two for an even count); 0 when empty.
double Median(std::vector<double> values);

// A figure over the rounds.
struct Range {
  double median = 0, min = 0, max = 0;
};
// The range of `values`; zeros when empty.
Range RangeOfValues(const std::vector<double>& values);
boost::json::object ToJson(const Range& range);
// "33,506 [32,001-34,870]" with `digits` decimals, or the median alone when the rounds agree.
std::string ShowRange(const Range& range, int digits);

// Text cells under column heads, printed as a Markdown table with padded columns, so that it
// reads in a terminal and pastes into a document as it is.
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;  // a missing or empty cell is blank
};
std::string RenderMarkdown(const Table& table);

// One row of the bench's one summary table. A figure left unset is blank in the table and
// absent from the JSON.
struct SummaryRow {
  std::string scenario;
  std::string connections;
  std::optional<Range> requests_per_s, x_nginx, visits_per_s;
  std::optional<double> p50_ms, p99_ms, max_ms;
  std::optional<double> p50_x_nginx, p99_x_nginx;
  std::uint64_t errors = 0;
  ListenCounters listen;  // summed over the row's runs
  std::optional<double> server_busy;
  std::optional<long> peak_rss_kib;
  // The host's share of the server's CPUs while the row ran (steal time in /proc/stat).
  std::optional<double> steal;
  // The share of the server's CPUs that other processes of the machine used meanwhile.
  std::optional<double> others;
};
// The row of a figure measured in one run: its rates and latencies from `run`; the caller adds
// what the server did meanwhile (listen counts, CPU, memory).
SummaryRow OneRunRow(std::string scenario, const LoadResult& run);
// The table of `rows`; its "Steal / others" column only when a row has the steal figure.
Table SummaryTable(const std::vector<SummaryRow>& rows);
boost::json::object ToJson(const SummaryRow& row);

// A part of the report printed after the summary table, and stored in the JSON under
// "sections" by its key. A scenario that lives in a file of its own (a cluster run, say)
// hands the bench one of these with its rows for the summary table, and nothing else changes.
struct ReportSection {
  std::string key;    // JSON name
  std::string title;  // the heading line
  std::vector<std::string> lines;
  Table table;  // printed after the lines when it has columns
  boost::json::object json;
};
std::string RenderSection(const ReportSection& section);

// A guesser's run (kGuess at `user`) beside a normal flow of logins (kLogin), against that
// flow's run without it (`idle`, may be null): the answers checked and refused, the most
// checked within one window against `threshold` (the server's checks per pair and window),
// and the login's visit p50 against idle (< 2 x), as JSON.
boost::json::object GuesserJson(std::string_view user, const LoadResult& attacker,
                                const LoadResult& normal, const LoadResult* idle,
                                std::uint64_t threshold);
// The report's lines of a GuesserJson object: under `label` in a section, and as target
// lines. Throws std::exception when a figure is missing or not of its kind.
std::vector<std::string> GuesserLines(std::string_view label, const boost::json::object& guesser);
std::vector<std::string> GuesserTargetLines(std::string_view label,
                                            const boost::json::object& guesser);

// A row as ToJson(SummaryRow) wrote it. Throws Error when a figure is missing or not a number.
SummaryRow SummaryRowFromJson(const boost::json::object& row);

// What a scenario kept in a file of its own adds to the bench's report: rows at the end of the
// summary table, lines among the targets, and a section after them.
struct AddedScenario {
  std::vector<SummaryRow> rows;
  std::vector<std::string> target_lines;
  ReportSection section;
};

// The cluster bench's results (its cluster-latest.json): its rows, its targets as target lines,
// its other ratios as the lines of a section "cluster" whose JSON is the file's. Throws Error
// when the file cannot be read or is not one the cluster bench wrote.
AddedScenario ReadClusterScenario(const std::filesystem::path& file);

}  // namespace acesso::bench
