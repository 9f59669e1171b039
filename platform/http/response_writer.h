#pragma once

#include <string>

#include "platform/web/web_response.h"

namespace acesso {

// The wire form of `response`: the status line (its ReasonString, else the standard reason),
// its header lines in order, Content-Length and "Connection: close", then the body. As the
// answer to a HEAD (`to_head`) it has no body, and Content-Length gives the body's size, or is
// left out when the body is empty (a handler that made no body cannot vouch for its size).
std::string WireText(const TWebResponse& response, bool to_head = false);

// A plain-text response whose body is the standard reason of `status`.
TWebResponse PlainResponse(int status);

// "408 Request Timeout": the code and the standard reason of `status`, for the log.
std::string StatusText(int status);

}  // namespace acesso
