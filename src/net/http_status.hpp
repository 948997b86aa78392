#pragma once

namespace orvane {

// Whether an HTTP status asks the client to go elsewhere (301, 302, 303, 307, 308).
bool isRedirectStatus(long status);

}  // namespace orvane
