#include "bench/report.h"

#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/src.hpp>  // Boost.JSON compiled into this one file
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>

#include "platform/core/error.h"

namespace acesso::bench {

boost::json::object ToJson(const LoadResult& r) {
  boost::json::object kinds;
  for (const auto& [kind, n] : r.error_kinds) kinds[kind] = n;
  return {
      {"scenario", std::string(ScenarioName(r.scenario))},
      {"concurrency", r.concurrency},
      {"seconds", r.seconds},
      {"requests", r.requests},
      {"visits", r.visits},
      {"errors", r.errors},
      {"requests_per_s", r.requests_per_s},
      {"visits_per_s", r.visits_per_s},
      {"p50_ms", r.p50_ms},
      {"p99_ms", r.p99_ms},
      {"max_ms", r.max_ms},
      {"visit_p50_ms", r.visit_p50_ms},
      {"visit_p99_ms", r.visit_p99_ms},
      {"visit_max_ms", r.visit_max_ms},
      {"guesses_answered", r.guesses_answered},
      {"guesses_answered_per_s", r.guesses_answered_per_s},
      {"guesses_checked", r.guesses_checked},
      {"guesses_refused", r.guesses_refused},
      {"guesses_checked_most_in_window", r.guesses_checked_most_in_window},
      {"guess_window_s", r.guess_window_s},
      {"error_kinds", std::move(kinds)},
      {"first_error", r.first_error},
      {"driver_threads", r.driver_threads},
      {"driver_busy", r.driver_busy},
      {"answered_all", r.answered_all},
      {"tls_handshakes", r.tls_handshakes},
      {"tls_resumed", r.tls_resumed},
  };
}

boost::json::object ToJson(const TrickleResult& r) {
  return {
      {"opened", r.opened},
      {"connect_failures", r.connect_failures},
      {"closed_by_server", r.closed_by_server},
      {"answered", r.answered},
      {"bytes_sent", r.bytes_sent},
      {"peak_open", r.peak_open},
      {"open_at_end", r.open_at_end},
      {"seconds", r.seconds},
      {"first_error", r.first_error},
  };
}

boost::json::object ToJson(const HoldResult& r) {
  boost::json::object answers;
  for (const auto& [code, n] : r.answers) answers[code] = n;
  return {
      {"slots", r.slots},
      {"opened", r.opened},
      {"connect_failures", r.connect_failures},
      {"closed_by_server", r.closed_by_server},
      {"answered", r.answered},
      {"answers", std::move(answers)},
      {"bytes_sent", r.bytes_sent},
      {"peak_open", r.peak_open},
      {"open_at_end", r.open_at_end},
      {"all_open_after_s", r.all_open_after_s},
      {"held_p50_s", r.held_p50_s},
      {"seconds", r.seconds},
      {"first_error", r.first_error},
  };
}

// The keys match those in a summary row's JSON, where the same two counters stand directly in the
// row.
boost::json::object ToJson(const ListenCounters& c) {
  return {{"listen_overflows", c.overflows}, {"listen_drops", c.drops}};
}

boost::json::object ToJson(const MemorySlope& s) {
  return {
      {"steps", s.steps},
      {"errors", s.errors},
      {"rss_before_kib", s.rss_before_kib},
      {"rss_after_kib", s.rss_after_kib},
      {"kib_per_step", s.kib_per_step},
      {"first_error", s.first_error},
  };
}

void WriteJson(const std::filesystem::path& file, const boost::json::value& value) {
  std::error_code ec;
  // A failure here is not reported on its own: the file then cannot be opened, and the test on the
  // stream below throws.
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file);
  out << boost::json::serialize(value) << "\n";
  if (!out) throw Error("cannot write " + file.string());
}

// With decimals the number is printed plainly, 1234.5; without, it is rounded and grouped in
// threes, 1,235 for 1234.6.
std::string FormatNumber(double value, int digits) {
  char buffer[64];
  if (digits > 0) {
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
    return buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  const std::string_view digits_text = buffer;
  // Splits off a minus sign so that it does not count as a digit. Text without digits, such as
  // "inf" or "nan", is returned as it is.
  const std::size_t sign = digits_text.find_first_of("0123456789");
  if (sign == std::string_view::npos) return std::string(digits_text);
  std::string grouped(digits_text.substr(0, sign));
  const std::string_view number = digits_text.substr(sign);
  for (std::size_t i = 0; i < number.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: for 1234567 at i = 1 (six left)
    // and i = 4 (three left), giving 1,234,567.
    if (i > 0 && (number.size() - i) % 3 == 0) grouped += ',';
    grouped += number[i];
  }
  return grouped;
}

std::string ResultHeader() {
  char line[256];
  // The column widths have to stay the same as in ResultLine, or headings and figures drift apart.
  std::snprintf(line, sizeof line, "%-15s %5s %12s %10s %9s %9s %9s %8s", "scenario", "conn",
                "requests/s", "visits/s", "p50 ms", "p99 ms", "max ms", "errors");
  return line;
}

std::string ResultLine(std::string_view label, const LoadResult& r) {
  char line[256];
  // The precision is passed because a string_view need not end in a null character. Label and
  // figures share the fixed buffer, which snprintf never overruns.
  std::snprintf(line, sizeof line, "%-15.*s %5d %12s %10s %9.2f %9.2f %9.1f %8llu",
                static_cast<int>(label.size()), label.data(), r.concurrency,
                FormatNumber(r.requests_per_s).c_str(), FormatNumber(r.visits_per_s).c_str(),
                r.p50_ms, r.p99_ms, r.max_ms, static_cast<unsigned long long>(r.errors));
  std::string text = line;
  // Appended outside the buffer, so a long error message is not cut.
  if (!r.first_error.empty() && r.errors > 0) text += "  (" + r.first_error + ")";
  return text;
}

std::filesystem::path ExecutableDirectory() {
  std::error_code ec;
  // On Linux this link names the running binary, whatever directory it was started from; the
  // current directory is the fallback when it cannot be read.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

// Takes a copy because it sorts. An even count averages the middle two: {1, 2, 3, 10} gives 2.5;
// an empty list gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Range RangeOfValues(const std::vector<double>& values) {
  // min_element on an empty vector returns end(), which must not be dereferenced.
  if (values.empty()) return {};
  return {Median(values), *std::min_element(values.begin(), values.end()),
          *std::max_element(values.begin(), values.end())};
}

boost::json::object ToJson(const Range& r) {
  return {{"median", r.median}, {"min", r.min}, {"max", r.max}};
}

std::string ShowRange(const Range& r, int digits) {
  std::string median = FormatNumber(r.median, digits);
  const std::string low = FormatNumber(r.min, digits), high = FormatNumber(r.max, digits);
  if (low == high) return median;
  return median + " [" + low + "-" + high + "]";
}

namespace {

// Display width: UTF-8 continuation bytes take no column.
std::size_t Columns(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Continuation bytes have the form 10xxxxxx. "×" is two bytes but counts as one column, so "×
    // nginx" is 7 wide, not 8.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string Optional(const std::optional<double>& value, int digits) {
  return value ? FormatNumber(*value, digits) : std::string();
}

}  // namespace

// Measures all cells first and writes afterwards, so the raw text lines up as well. The header
// fixes the number of columns: shorter rows are filled with empty cells, and extra cells are
// ignored.
std::string RenderMarkdown(const Table& table) {
  const std::size_t n = table.columns.size();
  // At least three, so the separator row has enough dashes even under a very short heading.
  std::vector<std::size_t> widths(n, 3);
  for (std::size_t c = 0; c < n; ++c) widths[c] = std::max(widths[c], Columns(table.columns[c]));
  for (const auto& row : table.rows) {
    for (std::size_t c = 0; c < n && c < row.size(); ++c) {
      widths[c] = std::max(widths[c], Columns(row[c]));
    }
  }
  std::string out;
  const auto line = [&](const std::vector<std::string>& cells) {
    out += '|';
    for (std::size_t c = 0; c < n; ++c) {
      const std::string cell = c < cells.size() ? cells[c] : std::string();
      // The subtraction is unsigned and cannot wrap, because the pass above made each width at
      // least that of its widest cell.
      out += ' ' + cell + std::string(widths[c] - Columns(cell), ' ') + " |";
    }
    out += '\n';
  };
  line(table.columns);
  out += '|';
  // Two more dashes than the width, for the blank on either side of a cell.
  for (std::size_t c = 0; c < n; ++c) out += std::string(widths[c] + 2, '-') + '|';
  out += '\n';
  for (const auto& row : table.rows) line(row);
  return out;
}

SummaryRow OneRunRow(std::string scenario, const LoadResult& run) {
  SummaryRow row;
  row.scenario = std::move(scenario);
  row.connections = std::to_string(run.concurrency);
  row.requests_per_s = Range{run.requests_per_s, run.requests_per_s, run.requests_per_s};
  row.visits_per_s = Range{run.visits_per_s, run.visits_per_s, run.visits_per_s};
  row.p50_ms = run.p50_ms;
  row.p99_ms = run.p99_ms;
  row.max_ms = run.max_ms;
  row.errors = run.errors;
  return row;
}

Table SummaryTable(const std::vector<SummaryRow>& rows) {
  Table table{{"Scenario", "Conn.", "Requests/s", "× nginx", "Visits/s", "p50 ms", "p99 ms",
               "max ms", "Errors", "Listen ovf./drops", "Server CPU", "Peak RSS MiB"},
              {}};
  for (const SummaryRow& r : rows) {
    const auto with_ratio = [](const std::optional<double>& value,
                               const std::optional<double>& ratio) {
      if (!value) return std::string();
      return FormatNumber(*value, 2) + (ratio ? " (" + FormatNumber(*ratio, 1) + "×)" : "");
    };
    table.rows.push_back({
        r.scenario,
        r.connections,
        r.requests_per_s ? ShowRange(*r.requests_per_s, 0) : "",
        r.x_nginx ? ShowRange(*r.x_nginx, 2) : "",
        r.visits_per_s ? ShowRange(*r.visits_per_s, 0) : "",
        with_ratio(r.p50_ms, r.p50_x_nginx),
        with_ratio(r.p99_ms, r.p99_x_nginx),
        Optional(r.max_ms, 1),
        FormatNumber(static_cast<double>(r.errors)),
        FormatNumber(static_cast<double>(r.listen.overflows)) + " / " +
            FormatNumber(static_cast<double>(r.listen.drops)),
        r.server_busy ? FormatNumber(100 * *r.server_busy) + "%" : "",
        r.peak_rss_kib ? FormatNumber(static_cast<double>(*r.peak_rss_kib) / 1024, 1) : "",
    });
  }
  if (std::any_of(rows.begin(), rows.end(), [](const SummaryRow& r) { return r.steal; })) {
    table.columns.emplace_back("Steal / others");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const SummaryRow& r = rows[i];
      table.rows[i].push_back(
          r.steal ? FormatNumber(100 * *r.steal, 1) + "%" +
                        (r.others ? " / " + FormatNumber(100 * *r.others) + "%" : std::string())
                  : "");
    }
  }
  return table;
}

boost::json::object ToJson(const SummaryRow& r) {
  boost::json::object o{{"scenario", r.scenario},
                        {"connections", r.connections},
                        {"errors", r.errors},
                        {"listen_overflows", r.listen.overflows},
                        {"listen_drops", r.listen.drops}};
  if (r.requests_per_s) o["requests_per_s"] = ToJson(*r.requests_per_s);
  if (r.x_nginx) o["x_nginx_requests_per_s"] = ToJson(*r.x_nginx);
  if (r.visits_per_s) o["visits_per_s"] = ToJson(*r.visits_per_s);
  if (r.p50_ms) o["p50_ms"] = *r.p50_ms;
  if (r.p99_ms) o["p99_ms"] = *r.p99_ms;
  if (r.max_ms) o["max_ms"] = *r.max_ms;
  if (r.p50_x_nginx) o["x_nginx_p50_ms"] = *r.p50_x_nginx;
  if (r.p99_x_nginx) o["x_nginx_p99_ms"] = *r.p99_x_nginx;
  if (r.server_busy) o["server_busy"] = *r.server_busy;
  if (r.peak_rss_kib) o["peak_rss_kib"] = *r.peak_rss_kib;
  if (r.steal) o["steal"] = *r.steal;
  if (r.others) o["others"] = *r.others;
  return o;
}

std::string RenderSection(const ReportSection& section) {
  std::string out = section.title + "\n";
  for (const std::string& line : section.lines) out += line + "\n";
  // A section without columns has no table, and rendering one would print stray bars.
  if (!section.table.columns.empty()) out += RenderMarkdown(section.table);
  return out;
}

namespace {

std::string Text(const boost::json::value& value) {
  return std::string(std::string_view(value.as_string()));
}

std::optional<double> OptionalNumber(const boost::json::object& o, std::string_view key) {
  const boost::json::value* value = o.if_contains(key);
  if (value == nullptr) return std::nullopt;
  // to_number accepts integers as well as floating-point values. That matters because a whole
  // number in the file, such as 5, is parsed as an integer.
  return value->to_number<double>();
}

Range RangeFromJson(const boost::json::value& value) {
  const boost::json::object& o = value.as_object();
  // All three keys are required: at() throws on a missing one, which the callers turn into an
  // Error.
  return {o.at("median").to_number<double>(), o.at("min").to_number<double>(),
          o.at("max").to_number<double>()};
}

std::optional<Range> OptionalRange(const boost::json::object& o, std::string_view key) {
  const boost::json::value* value = o.if_contains(key);
  if (value == nullptr) return std::nullopt;
  return RangeFromJson(*value);
}

}  // namespace

boost::json::object GuesserJson(std::string_view user, const LoadResult& attacker,
                                const LoadResult& normal, const LoadResult* idle,
                                std::uint64_t threshold) {
  boost::json::object kinds;
  for (const auto& [kind, n] : attacker.error_kinds) kinds[kind] = n;
  const double seconds = attacker.seconds;
  boost::json::object o{
      {"user", std::string(user)},
      {"connections", attacker.concurrency},
      {"seconds", seconds},
      {"answered", attacker.guesses_answered},
      {"checked", attacker.guesses_checked},
      {"refused", attacker.guesses_refused},
      {"errors", attacker.errors},
      {"error_kinds", std::move(kinds)},
      {"checked_per_minute",
       seconds > 0 ? static_cast<double>(attacker.guesses_checked) * 60 / seconds : 0},
      {"refused_per_s", seconds > 0 ? static_cast<double>(attacker.guesses_refused) / seconds : 0},
      {"window_s", attacker.guess_window_s},
      {"threshold", threshold},
      {"most_checked_in_window", attacker.guesses_checked_most_in_window},
      // Nothing answered at all proves nothing.
      {"checked_met",
       attacker.guesses_answered > 0 && attacker.guesses_checked_most_in_window <= threshold},
      {"login_p50_ms", normal.visit_p50_ms},
      {"login_errors", normal.errors},
  };
  if (idle != nullptr) {
    const double ratio = idle->visit_p50_ms > 0 ? normal.visit_p50_ms / idle->visit_p50_ms : 0;
    o["idle_login_p50_ms"] = idle->visit_p50_ms;
    o["login_p50_x_idle"] = ratio;
    o["login_met"] = idle->visit_p50_ms > 0 && normal.visits > 0 && ratio < 2;
  }
  return o;
}

namespace {

double Number(const boost::json::object& o, std::string_view key) {
  return o.at(key).to_number<double>();
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

std::vector<std::string> GuesserLines(std::string_view label, const boost::json::object& g) {
  std::string kinds;
  for (const auto& [kind, n] : g.at("error_kinds").as_object()) {
    kinds += (kinds.empty() ? " (" : ", ") + std::string(kind) + " " +
             FormatNumber(n.to_number<double>());
  }
  if (!kinds.empty()) kinds += ")";
  std::vector<std::string> lines{
      "  " + std::string(label) + ": " + FormatNumber(Number(g, "connections")) +
          (Number(g, "connections") == 1 ? " connection" : " connections") + " guessing \"" +
          std::string(g.at("user").as_string()) + "\" for " +
          FormatNumber(Number(g, "seconds"), 1) + " s: " + FormatNumber(Number(g, "checked")) +
          " passwords checked (\"Usuário ou senha inválidos!\"), " +
          FormatNumber(Number(g, "checked_per_minute"), 1) + "/min, at most " +
          FormatNumber(Number(g, "most_checked_in_window")) + " answered within any " +
          FormatNumber(Number(g, "window_s")) +
          " s of it (<= " + FormatNumber(Number(g, "threshold")) + " per pair and window) " +
          Verdict(g.at("checked_met").as_bool()),
      "    " + FormatNumber(Number(g, "refused")) +
          " refused unchecked (\"Muitas tentativas de login\"), " +
          FormatNumber(Number(g, "refused_per_s"), 1) + "/s; " +
          FormatNumber(Number(g, "answered")) + " answered in all; errors " +
          FormatNumber(Number(g, "errors")) + kinds,
  };
  std::string login = "    legitimate login visit p50 " +
                      FormatNumber(Number(g, "login_p50_ms"), 2) + " ms (errors " +
                      FormatNumber(Number(g, "login_errors")) + ")";
  if (g.contains("login_met")) {
    login += " against idle " + FormatNumber(Number(g, "idle_login_p50_ms"), 2) +
             " ms = " + FormatNumber(Number(g, "login_p50_x_idle"), 2) + " x (< 2 x) " +
             Verdict(g.at("login_met").as_bool());
  } else {
    login += "; no idle run to compare with";
  }
  lines.push_back(std::move(login));
  return lines;
}

std::vector<std::string> GuesserTargetLines(std::string_view label, const boost::json::object& g) {
  std::vector<std::string> lines{"  " + std::string(label) + ": passwords checked in any " +
                                 FormatNumber(Number(g, "window_s")) + " s   " +
                                 FormatNumber(Number(g, "most_checked_in_window")) +
                                 "   <= " + FormatNumber(Number(g, "threshold")) + "   " +
                                 Verdict(g.at("checked_met").as_bool())};
  if (g.contains("login_met")) {
    lines.push_back("  " + std::string(label) + ": login visit p50   " +
                    FormatNumber(Number(g, "login_p50_x_idle"), 2) + " x idle   < 2 x   " +
                    Verdict(g.at("login_met").as_bool()));
  }
  return lines;
}

SummaryRow SummaryRowFromJson(const boost::json::object& o) {
  try {
    SummaryRow r;
    r.scenario = Text(o.at("scenario"));
    r.connections = Text(o.at("connections"));
    r.requests_per_s = OptionalRange(o, "requests_per_s");
    r.x_nginx = OptionalRange(o, "x_nginx_requests_per_s");
    r.visits_per_s = OptionalRange(o, "visits_per_s");
    r.p50_ms = OptionalNumber(o, "p50_ms");
    r.p99_ms = OptionalNumber(o, "p99_ms");
    r.max_ms = OptionalNumber(o, "max_ms");
    r.p50_x_nginx = OptionalNumber(o, "x_nginx_p50_ms");
    r.p99_x_nginx = OptionalNumber(o, "x_nginx_p99_ms");
    r.errors = o.at("errors").to_number<std::uint64_t>();
    r.listen.overflows = o.at("listen_overflows").to_number<std::uint64_t>();
    r.listen.drops = o.at("listen_drops").to_number<std::uint64_t>();
    r.server_busy = OptionalNumber(o, "server_busy");
    r.steal = OptionalNumber(o, "steal");
    r.others = OptionalNumber(o, "others");
    if (const boost::json::value* kib = o.if_contains("peak_rss_kib")) {
      r.peak_rss_kib = kib->to_number<long>();
    }
    return r;
  } catch (const std::exception& e) {
    throw Error(std::string("a summary row: ") + e.what());
  }
}

AddedScenario ReadClusterScenario(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("no " + file.string());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) throw Error(file.string() + " is not JSON: " + ec.message());
  try {
    const boost::json::object& o = value.as_object();
    AddedScenario added;
    for (const boost::json::value& row : o.at("table").as_array()) {
      added.rows.push_back(SummaryRowFromJson(row.as_object()));
    }
    const bool pinned = o.at("pinned").as_bool();
    for (const boost::json::value& item : o.at("ratios").as_array()) {
      const boost::json::object& r = item.as_object();
      const std::string measured =
          Text(r.at("name")) + ": " + ShowRange(RangeFromJson(r.at("ratio")), 2) + " x";
      const boost::json::value* target = r.if_contains("target");
      if (target == nullptr) {
        added.section.lines.push_back("  " + measured);
        continue;
      }
      added.target_lines.push_back("  cluster    " + measured +
                                   "   >= " + FormatNumber(target->to_number<double>(), 1) +
                                   " x   " + (r.at("met").as_bool() ? "met" : "MISSED") +
                                   (pinned ? "" : "   (CPUs shared, not pinned)"));
    }
    std::string placement;
    if (pinned) {
      std::string instances;
      for (const boost::json::value& cpus : o.at("instance_cpus").as_array()) {
        instances += (instances.empty() ? "" : ", ") + Text(cpus);
      }
      placement = "instances on CPUs " + instances + ", HAProxy on " + Text(o.at("haproxy_cpus")) +
                  ", driver on " + Text(o.at("driver_cpus"));
    } else {
      placement = "not pinned: all share CPUs " + Text(o.at("driver_cpus"));
    }
    if (const boost::json::value* guesser = o.if_contains("guesser")) {
      const boost::json::object& g = guesser->as_object();
      const std::string label = "guesser ×" + FormatNumber(Number(g, "connections"));
      for (std::string& line : GuesserTargetLines("cluster    " + label, g)) {
        added.target_lines.push_back(std::move(line) +
                                     (pinned ? "" : "   (CPUs shared, not pinned)"));
      }
      for (std::string& line : GuesserLines(label, g)) {
        added.section.lines.push_back(std::move(line));
      }
    }
    added.section.key = "cluster";
    added.section.title =
        "cluster (" + Text(o.at("date")) + ", acesso behind HAProxy with PostgreSQL, " +
        FormatNumber(o.at("rounds").to_number<double>()) + " rounds of " +
        FormatNumber(o.at("seconds").to_number<double>(), 1) + " s, medians; " + placement +
        (o.at("interrupted").as_bool() ? "; INTERRUPTED, the figures are partial" : "") + "):";
    added.section.lines.insert(
        added.section.lines.begin(),
        "  rows: cluster login ×1 and ×3 through HAProxy to 1 or 3 instances; cluster framework ×3 "
        "against nginx behind the same HAProxy (× nginx: per-round ratio to it); login SQLite and "
        "PostgreSQL: 1 instance, direct; start direct and via HAProxy: 1 instance; every visit "
        "from a client address of its own, which the instances see; server CPU and peak RSS: the "
        "instances' or nginx's together, HAProxy's not; cluster idle logins and guesser: the "
        "normal flow of logins through HAProxy to 3 instances, alone and beside the guesser from "
        "one address");
    added.section.json = std::move(value.as_object());
    return added;
  } catch (const Error& e) {
    throw Error(file.string() + ": " + e.what());
  } catch (const std::exception& e) {
    throw Error(file.string() + " is not the cluster bench's: " + e.what());
  }
}

}  // namespace acesso::bench
