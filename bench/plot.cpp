/*
 * Builds an SVG chart document as one string, by appending elements in drawing order. RenderSvg
 * writes the frame and caption, then has DrawPanel append a translated group per panel, so the
 * panel code works in coordinates local to its own corner. DrawPanel first scans the points for
 * their range, derives the two logarithmic mappings from it, and uses these for grid, lines and
 * markers. SVG paints later elements over earlier ones, so the grid has to come before the curves.
 */
#include "bench/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

namespace acesso::bench {
namespace {

// The margins below leave a plot area of 660 - 70 - 160 = 430 by 380 - 40 - 50 = 290 units inside
// each panel.
constexpr double kPanelWidth = 660, kPanelHeight = 380;
// The legend stands in the right margin, clear of the lines.
constexpr double kLeft = 70, kRight = 160, kTop = 40, kBottom = 50;
constexpr double kCaptionHeight = 30;
constexpr double kLegendLine = 16;

// Serves both element text and double-quoted attributes. The input is walked once, so the
// ampersand of an entity just written is not escaped again.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// "0.1", "1", "10", "1k", "10k", "1M" for a power of ten.
std::string DecadeLabel(int exponent) {
  // A negative exponent puts -exponent - 1 zeros after the point: -2 gives one zero, "0.01".
  if (exponent < 0) {
    std::string text = "0.";
    text += std::string(static_cast<std::size_t>(-exponent - 1), '0');
    return text + "1";
  }
  static constexpr const char* kSuffix[] = {"", "k", "M", "G"};
  // Three powers make one suffix step, capped at the last suffix: exponent 4 is group 1 with one
  // zero left, "10k", while 13 stays in group 3 and becomes "10000G".
  const int group = std::min(exponent / 3, 3);
  std::string text = "1" + std::string(static_cast<std::size_t>(exponent - 3 * group), '0');
  return text + kSuffix[group];
}

std::string TickLabel(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

std::string Dash(const Series& s) { return s.dashed ? " stroke-dasharray=\"5,3\"" : ""; }

// One panel, its top-left corner at (x0, y0).
void DrawPanel(std::string& svg, const Panel& panel, double x0, double y0) {
  // The maxima can start at 0 because only positive coordinates are counted below. The set keeps
  // the x values distinct and ascending, ready to serve as default ticks.
  double x_min = std::numeric_limits<double>::max(), x_max = 0;
  double y_min = std::numeric_limits<double>::max(), y_max = 0;
  std::set<double> seen_x;
  for (const Series& s : panel.series) {
    for (const auto& [x, y] : s.points) {
      if (x <= 0 || y <= 0) continue;
      x_min = std::min(x_min, x);
      x_max = std::max(x_max, x);
      y_min = std::min(y_min, y);
      y_max = std::max(y_max, y);
      seen_x.insert(x);
    }
  }
  const double plot_w = kPanelWidth - kLeft - kRight, plot_h = kPanelHeight - kTop - kBottom;
  svg += "<g transform=\"translate(" + Number(x0) + "," + Number(y0) + ")\">\n";
  svg += "<text x=\"" + Number(kLeft + plot_w / 2) +
         "\" y=\"20\" text-anchor=\"middle\" font-size=\"14\" font-weight=\"bold\">" +
         Escape(panel.title) + "</text>\n";
  svg += "<rect x=\"" + Number(kLeft) + "\" y=\"" + Number(kTop) + "\" width=\"" + Number(plot_w) +
         "\" height=\"" + Number(plot_h) + "\" fill=\"none\" stroke=\"#444\"/>\n";
  // This return has to come before the logarithms: without a drawable point the minima still hold
  // their start values. The group is closed here as well, so the document stays well-formed.
  if (seen_x.empty()) {
    svg += "<text x=\"" + Number(kLeft + plot_w / 2) + "\" y=\"" + Number(kTop + plot_h / 2) +
           "\" text-anchor=\"middle\">no data</text>\n</g>\n";
    return;
  }
  const double lx_min = std::log2(x_min), lx_max = std::log2(x_max);
  // The y axis spans whole decades: values from 3 to 450 give 0 to 3, an axis from 1 to 1000. If
  // every y is 10, floor and ceil are both 1, and the upper end is raised to 2 so that py does not
  // divide by zero.
  const int decade_lo = static_cast<int>(std::floor(std::log10(y_min)));
  const int decade_hi = std::max(decade_lo + 1, static_cast<int>(std::ceil(std::log10(y_max))));
  // Keeps 20 units free at either side so markers do not sit on the frame. With x from 1 to 8, x =
  // 2 lies at 1/3 and maps to 70 + 20 + 390 / 3 = 220. A single x value has no span and goes to
  // the middle.
  const auto px = [&](double x) {
    const double span = lx_max - lx_min;
    const double at = span > 0 ? (std::log2(x) - lx_min) / span : 0.5;
    return kLeft + 20 + at * (plot_w - 40);
  };
  // SVG's y grows downwards, so the share of the axis is taken off the bottom edge: with decades 0
  // to 2, y = 10 lies at 0.5 and maps to 330 - 145 = 185.
  const auto py = [&](double y) {
    const double at = (std::log10(y) - decade_lo) / (decade_hi - decade_lo);
    return kTop + plot_h - at * plot_h;
  };
  for (int d = decade_lo; d <= decade_hi; ++d) {
    const double y = py(std::pow(10.0, d));
    svg += "<line x1=\"" + Number(kLeft) + "\" y1=\"" + Number(y) + "\" x2=\"" +
           Number(kLeft + plot_w) + "\" y2=\"" + Number(y) + "\" stroke=\"#ddd\"/>\n";
    svg += "<text x=\"" + Number(kLeft - 6) + "\" y=\"" + Number(y + 4) +
           "\" text-anchor=\"end\" font-size=\"11\">" + DecadeLabel(d) + "</text>\n";
  }
  const std::vector<double> ticks =
      panel.x_ticks.empty() ? std::vector<double>(seen_x.begin(), seen_x.end()) : panel.x_ticks;
  for (double t : ticks) {
    // A given tick beyond the data would be mapped outside the x range px was built for.
    if (t < x_min || t > x_max) continue;
    const double x = px(t);
    svg += "<line x1=\"" + Number(x) + "\" y1=\"" + Number(kTop) + "\" x2=\"" + Number(x) +
           "\" y2=\"" + Number(kTop + plot_h) + "\" stroke=\"#eee\"/>\n";
    svg += "<text x=\"" + Number(x) + "\" y=\"" + Number(kTop + plot_h + 16) +
           "\" text-anchor=\"middle\" font-size=\"11\">" + TickLabel(t) + "</text>\n";
  }
  svg += "<text x=\"" + Number(kLeft + plot_w / 2) + "\" y=\"" + Number(kPanelHeight - 12) +
         "\" text-anchor=\"middle\" font-size=\"12\">" + Escape(panel.x_label) + "</text>\n";
  svg += "<text transform=\"translate(16," + Number(kTop + plot_h / 2) +
         ") rotate(-90)\" text-anchor=\"middle\" font-size=\"12\">" + Escape(panel.y_label) +
         "</text>\n";

  for (const Series& s : panel.series) {
    // Works on a copy, since the panel is const and the points need sorting. The filter is the
    // same as in the range scan, so px and py never take the logarithm of 0 or less.
    std::vector<std::pair<double, double>> points;
    for (const auto& p : s.points) {
      if (p.first > 0 && p.second > 0) points.push_back(p);
    }
    if (points.empty()) continue;
    std::sort(points.begin(), points.end());
    svg += "<polyline fill=\"none\" stroke=\"" + s.colour + "\" stroke-width=\"2\"" + Dash(s) +
           " points=\"";
    for (const auto& [x, y] : points) svg += Number(px(x)) + "," + Number(py(y)) + " ";
    svg += "\"/>\n";
    // The title child of a circle is what browsers show as a tooltip; it carries the exact values
    // behind the rounded position.
    for (const auto& [x, y] : points) {
      svg += "<circle cx=\"" + Number(px(x)) + "\" cy=\"" + Number(py(y)) + "\" r=\"3\" fill=\"" +
             s.colour + "\"><title>" + Escape(s.name) + ": " + TickLabel(x) + ", " + TickLabel(y) +
             "</title></circle>\n";
    }
  }
  const double lx = kLeft + plot_w + 16;
  double legend_y = kTop + 18;
  // Every series gets a legend entry, even one whose points were all left out.
  for (const Series& s : panel.series) {
    svg += "<line x1=\"" + Number(lx) + "\" y1=\"" + Number(legend_y - 4) + "\" x2=\"" +
           Number(lx + 24) + "\" y2=\"" + Number(legend_y - 4) + "\" stroke=\"" + s.colour +
           "\" stroke-width=\"2\"" + Dash(s) + "/>\n";
    svg += "<text x=\"" + Number(lx + 30) + "\" y=\"" + Number(legend_y) + "\" font-size=\"11\">" +
           Escape(s.name) + "</text>\n";
    legend_y += kLegendLine;
  }
  svg += "</g>\n";
}

}  // namespace

std::string RenderSvg(std::string_view caption, const std::vector<Panel>& panels) {
  // An empty panel list still gets the width of one panel, so the caption has a canvas.
  const double width = kPanelWidth * static_cast<double>(std::max<std::size_t>(1, panels.size()));
  const double height = kCaptionHeight + kPanelHeight;
  std::string svg =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
      Number(width) + "\" height=\"" + Number(height) + "\" viewBox=\"0 0 " + Number(width) + " " +
      Number(height) + "\" font-family=\"sans-serif\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text x=\"10\" y=\"20\" font-size=\"13\">" + Escape(caption) + "</text>\n";
  for (std::size_t i = 0; i < panels.size(); ++i) {
    DrawPanel(svg, panels[i], kPanelWidth * static_cast<double>(i), kCaptionHeight);
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace acesso::bench
