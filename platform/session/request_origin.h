#pragma once

#include "platform/web/web_request.h"

namespace acesso {

// True when the browser that sent `request` says it comes from a page of another origin than
// the server's own ("https://" when the visitor came over HTTPS, else "http://", and the
// request's Host header): a Sec-Fetch-Site other than "same-origin" or "none", an Origin that
// names another origin ("null" included, and any Origin when there is no usable Host), or,
// without Origin, a Referer of another origin. False for a request with none of these headers.
bool IsCrossOrigin(const TWebRequest& request, bool https);

// True for the one kind of request that may act in a session: a POST whose session ID is a
// field of its form body. A link or a redirect (GET, HEAD) can be planted anywhere, and
// values in its address end up in histories and logs.
bool IsFormSubmit(const TWebRequest& request);

}  // namespace acesso
