#pragma once
#include <cstddef>
#include <string>

#include "base/sys/sockets.hpp"

namespace orvane {

enum class IoStatus { OK, AGAIN, CLOSED, FAILED };

struct IoResult {
    IoStatus status = IoStatus::OK;
    size_t bytes = 0;   // bytes moved when OK
    std::string error;  // the cause when FAILED
};

// An upgraded connection as a byte stream (a TLS or plain connection, or messages carried over one), used
// without blocking from one thread only. A send that gives AGAIN must be repeated with the same bytes.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // The socket to poll for readiness.
    virtual sys::SocketHandle pollFd() const = 0;
    virtual IoResult send(const char* data, size_t len) = 0;
    virtual IoResult recv(char* buf, size_t len) = 0;
};

}  // namespace orvane
