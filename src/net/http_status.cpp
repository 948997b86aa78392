#include "net/http_status.hpp"

namespace orvane {

bool isRedirectStatus(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace orvane
