#pragma once

namespace orvane {

// Whether status is one of the redirects a client follows: 301, 302, 303, 307 or 308.
bool isRedirectStatus(long status);

}  // namespace orvane
