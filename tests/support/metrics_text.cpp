/*
 * Finds a series in a metrics text by scanning its lines.
 */
#include "tests/support/metrics_text.h"

#include <sstream>

namespace acesso::test {

double SeriesValue(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The space keeps "hits" from matching "hits_total 3".
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return -1;
}

}  // namespace acesso::test
