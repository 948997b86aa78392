#pragma once
// One HTTP request over libcurl, the step every client of the tool sends its requests through: method, URL,
// headers, a body given whole or produced while it is sent, a local socket, the caller's connection settings,
// a size cap on the reply body, time limits. Nothing here words an error: each family words its own from the
// result.
#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>


namespace orvane {

// Sets a handle up for the server of url: TLS, credentials, proxy. Gives the error text when it cannot.
using ConnectionSetup = std::function<tl::expected<void, std::string>(CURL*, const std::string& url)>;

// A request body produced while it is sent.
class UploadSource {
public:
    virtual ~UploadSource() = default;
    // Fills up to len bytes and gives how many; 0 means the body has ended. A failure gives its text.
    virtual tl::expected<size_t, std::string> read(char* buf, size_t len) = 0;
};

struct HttpRequest {
    std::string method = "GET";  // GET, POST, PUT, DELETE
    std::string url;
    std::vector<std::string> headers;  // "Name: value"; "Name:" leaves out a header libcurl would add
    std::optional<std::string> body;   // sent whole, with its length
    UploadSource* upload = nullptr;    // or sent while it is produced (POST only)
    size_t uploadBufferSize = 0;       // the size of the pieces asked of upload (0: libcurl's)
    // Over TCP, how many bytes written but not yet taken by the peer's window the socket may hold before
    // the sender waits (0: the system's default, no limit). A sender faster than its reader otherwise keeps
    // the reader's whole receive buffer full, and the reader copies bytes that left its cache long ago.
    int unsentLowWater = 0;
    std::string unixSocket;  // every connection goes to this local socket (no proxy)
    // TLS, credentials and proxy of the caller's connection settings; without it, proxies come from the
    // environment variables.
    ConnectionSetup setup;
    bool freshConnection = false;  // a connection of its own, closed after the request (no keep-alive)
    // Only opens the connection (through a proxy, a tunnel; TLS done) and sends no request: the handle then
    // holds the connection, for curl_easy_send and curl_easy_recv.
    bool connectOnly = false;
    bool http11 = false;         // HTTP/1.1 only
    bool pathAsIs = false;       // the URL's path sent as it is (no dot segments removed)
    bool acceptEncoded = false;  // asks for a compressed reply and decodes it
    std::string userAgent;       // "" for none
    long connectTimeoutMs = 0;   // limits (0: none)
    long timeoutMs = 0;
    size_t maxBody = 0;  // the reply body is cut off after this many bytes (0: no cap); see bodyTooLarge
    // Each header line as it comes, line end included (the status line of every response too); false ends the
    // transfer with CURLE_WRITE_ERROR.
    std::function<bool(std::string_view line)> onHeaderLine;
    // The reply body as it arrives; false ends the transfer with CURLE_WRITE_ERROR.
    std::function<bool(std::string_view data)> onBody;
    // Options of one family beyond these (certificate files, a watch on the TLS handshake, ...).
    std::function<void(CURL*)> configure;
};

struct HttpResult {
    CURLcode code = CURLE_OK;                  // CURLE_OK when the transfer completed
    std::string cause;                         // libcurl's words for code when it is not CURLE_OK
    long status = 0;                           // the status of the last response (0 when none came)
    bool bodyTooLarge = false;                 // the transfer ended because the body passed maxBody
    std::optional<std::string> uploadFailure;  // the upload source's failure that ended the transfer
    std::optional<std::string> setupFailure;   // the connection settings could not be applied: nothing was sent
    int socketErrno = 0;  // why the socket of a connection could not be made (libcurl's text does not say)
    long osErrno = 0;     // the system's error libcurl kept for a failed connection (0 when none)
};

// Sends the request on handle (reset first; its connection cache is kept, so a later request may reuse a
// connection unless freshConnection).
HttpResult performRequest(CURL* handle, const HttpRequest& request);

// The request step as a client holds it: sends one request and gives its result. A unit test gives a client
// one that answers in the server's place.
using RequestStep = std::function<HttpResult(const HttpRequest& request)>;

}  // namespace orvane
