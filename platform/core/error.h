#pragma once

#include <stdexcept>
#include <string>

namespace acesso {

// A failure that aborts an operation; what() is the text shown to the operator or visitor.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace acesso
