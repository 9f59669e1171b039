#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace acesso::bench {

// One line of a plot: points joined in x order, a marker on each.
struct Series {
  std::string name;
  std::string colour;  // an SVG colour, e.g. "#1f77b4"
  bool dashed = false;
  std::vector<std::pair<double, double>> points;
};

// A chart with logarithmic axes (base 2 for x, base 10 for y); points at or below 0 are left
// out, as a logarithmic axis has no place for them.
struct Panel {
  std::string title, x_label, y_label;
  std::vector<double> x_ticks;  // labelled x values; empty: the points' x values
  std::vector<Series> series;
};

// A standalone SVG document: `caption` above the panels, which stand side by side, each with
// its legend. Plain SVG 1.1 text, no script, no external reference.
std::string RenderSvg(std::string_view caption, const std::vector<Panel>& panels);

}  // namespace acesso::bench
