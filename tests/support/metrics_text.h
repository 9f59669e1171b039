#pragma once

#include <string>

namespace acesso::test {

// The value on the line of `series` ("name" or "name{label=\"value\"}") in `text`; -1 when no
// line has it.
double SeriesValue(const std::string& text, const std::string& series);

}  // namespace acesso::test
