#include "net/http_status.hpp"

namespace orvane {

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace orvane
