#pragma once

#include "platform/web/web_request.h"

namespace acesso {

// True when the browser that sent `request` says it comes from a page of another origin than
// the server's own ("https://" when the visitor came over HTTPS, else "http://", and the
// request's Host header): a Sec-Fetch-Site other than "same-origin" or "none", an Origin that
// names another origin ("null" included, and any Origin when there is no usable Host), or,
// without Origin, a Referer of another origin. False for a request with none of these headers.
bool IsCrossOrigin(const TWebRequest& request, bool https);

}  // namespace acesso
