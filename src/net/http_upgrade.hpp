#pragma once
// One HTTP/1.1 request that asks for a protocol upgrade, on a connection of its own: the request is written
// by hand on a connection that libcurl opened (proxy tunnel and TLS done), and after a 101 the connection
// goes on as a byte stream.
#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "net/byte_stream.hpp"
#include "net/http_request.hpp"

namespace orvane {

// The status line and headers of an HTTP/1.1 answer (header names in lower case; repeated headers
// joined with ", ").
struct ResponseHead {
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;

    // The header's value, "" when absent.
    std::string header(const std::string& lowerName) const;
};
// Parses the head up to (not including) the empty line.
tl::expected<ResponseHead, std::string> parseResponseHead(std::string_view head);

// Whether the comma-separated list holds token (compared without regard to ASCII case).
bool hasHeaderToken(const std::string& list, std::string_view token);

struct UpgradeRequest {
    std::string method;                // "GET", "POST"
    std::string url;                   // where the request goes
    std::string shownUrl;              // the URL as error texts show it (without a password)
    std::string errorMethod;           // the method as error texts name it ("Post")
    std::vector<std::string> headers;  // header lines after Host, without line ends
    ConnectionSetup setup;
};

// The server's answer: its head, and either the upgraded connection (status 101) with the bytes that
// followed the head, or the body of any other answer (by its length, chunked, or up to the end of the
// connection; at most 1 MiB).
struct UpgradeAnswer {
    ResponseHead head;
    std::unique_ptr<ByteStream> stream;
    std::string initialBytes;
    std::string body;
};

// The request's text: request line, Host, the header lines, and the empty line.
std::string formatUpgradeRequest(const std::string& method, const std::string& hostHeader, const std::string& target,
                                 const std::vector<std::string>& headers);

// Opens the connection (HTTP/1.1 only), sends the request and reads the answer. A failure before an answer
// came (connection, TLS, proxy, a broken or missing head) gives the error text `<Method> "<url>": <cause>`.
tl::expected<UpgradeAnswer, std::string> requestUpgrade(const UpgradeRequest& request);

}  // namespace orvane
