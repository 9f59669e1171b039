#pragma once

#include <boost/json/value.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/load_driver.h"

namespace acesso::bench {

boost::json::object ToJson(const LoadResult& result);
boost::json::object ToJson(const MemorySlope& slope);

// Writes `value` pretty enough to read, creating the directory. Throws Error on failure.
void WriteJson(const std::filesystem::path& file, const boost::json::value& value);

// "12,345" style grouping for whole numbers; `digits` decimals otherwise.
std::string FormatNumber(double value, int digits = 0);

// One line per result: scenario, connections, requests/s, visits/s, latencies, errors.
std::string ResultHeader();
std::string ResultLine(std::string_view label, const LoadResult& result);

// The directory of the running executable, where results go by default.
std::filesystem::path ExecutableDirectory();

// The median of `values` (mean of the middle two for an even count); 0 when empty.
double Median(std::vector<double> values);

}  // namespace acesso::bench
