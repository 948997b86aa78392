#pragma once
#include "net/byte_stream.hpp"

// The names the port-forward session has long used for the byte stream it runs over.
namespace orvane::spdy {
using Transport = orvane::ByteStream;
using IoStatus = orvane::IoStatus;
using IoResult = orvane::IoResult;
}  // namespace orvane::spdy
