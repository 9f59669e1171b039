#pragma once

#include <prometheus/collectable.h>

#include <memory>
#include <string>
#include <vector>

namespace acesso::test {

// What a scrape of `collectables` would say, in Prometheus's text format.
std::string MetricsText(const std::vector<std::weak_ptr<prometheus::Collectable>>& collectables);

// The value on the line of `series` ("name" or "name{label=\"value\"}") in `text`; -1 when no
// line has it.
double SeriesValue(const std::string& text, const std::string& series);

}  // namespace acesso::test
