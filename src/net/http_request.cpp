/*
 * Runs one HTTP request on a libcurl easy handle. performRequest resets the handle, sets its
 * options from an HttpRequest, and sends libcurl's header, write and read callbacks through a
 * Transfer that points at both the request and the result. Header lines, body pieces and upload
 * reads therefore reach the caller's functions, and the reason a transfer stopped lands in
 * HttpResult. The connection comes from unixSocket, else the caller's setup, else proxies from the
 * environment. The error buffer and header list live only for the call and are detached from the
 * handle before it returns.
 */
#include "net/http_request.hpp"

#include <cerrno>

#include "base/sys/sockets.hpp"
#include "net/curl_handles.hpp"
#include "net/proxy.hpp"

namespace orvane {

namespace {

// Lives on performRequest's stack for one transfer; every callback gets it through its user
// pointer.
struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResult* result = nullptr;
    // Body bytes accepted so far, checked against maxBody.
    size_t bodySize = 0;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    // Returning anything but len, here 0, makes libcurl end the transfer with CURLE_WRITE_ERROR.
    if (t->request->onHeaderLine && !t->request->onHeaderLine(std::string_view(data, len))) return 0;
    return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (len == 0) return 0;
    // With maxBody 100, 60 bytes taken and a 50-byte piece arriving, 110 passes the cap: the piece
    // is refused whole, not clipped, and bodyTooLarge tells the caller why the write error came.
    if (t->request->maxBody != 0 && t->bodySize + len > t->request->maxBody) {
        t->result->bodyTooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->bodySize += len;
    if (t->request->onBody && !t->request->onBody(std::string_view(data, len))) return CURL_WRITEFUNC_ERROR;
    return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Set up only when upload is non-null; a failure is kept in the result and aborting ends the
    // transfer.
    auto got = t->request->upload->read(buf, size * n);
    if (!got) {
        t->result->uploadFailure = std::move(got.error());
        return CURL_READFUNC_ABORT;
    }
    return *got;
}

void setMethodAndBody(CURL* h, const HttpRequest& r, Transfer& t) {
    if (r.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
        // Any method other than GET and POST goes as a custom verb.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (r.upload != nullptr) {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        if (r.uploadBufferSize != 0)
            curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(r.uploadBufferSize));
    } else if (r.body) {
        // libcurl does not copy POSTFIELDS, so the body must last until the transfer ends; the
        // explicit size lets it hold NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body->c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    } else if (r.method == "POST") {
        // A POST without a body sends an empty one rather than reading one through libcurl's
        // default read callback.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    }
}

}  // namespace

// Makes the socket of a connection as libcurl would, keeping the system's reason when there is none.
static curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto fd = sys::openConnectionSocket(addr->family, addr->socktype, addr->protocol);
    if (!fd) {
        // user is the HttpResult given at CURLOPT_OPENSOCKETDATA.
        static_cast<HttpResult*>(user)->socketErrno = fd.error();
        return CURL_SOCKET_BAD;
    }
    return static_cast<curl_socket_t>(*fd);
}

// The limit of unsent bytes on a TCP connection; a local socket refuses the option and goes on without it.
static int limitUnsent(void* user, curl_socket_t fd, curlsocktype) {
    const int lowWater = *static_cast<const int*>(user);
    sys::limitUnsentBytes(static_cast<sys::SocketHandle>(fd), lowWater);
    return CURL_SOCKOPT_OK;
}

HttpResult performRequest(CURL* h, const HttpRequest& r) {
    HttpResult result;
    Transfer t{&r, &result, 0};
    curl_easy_reset(h);  // keeps the connection cache
    // The reset cleared the SSL options, so system roots are trusted again until configure gives
    // CAs of its own.
    trustSystemRoots(h, true);
    // Registered with the handle; it must be detached before every return, as done on both exit
    // paths.
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are never followed here; callers read the status and Location themselves.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &result);
    setMethodAndBody(h, r, t);
    if (r.unsentLowWater > 0) {
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, limitUnsent);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &r.unsentLowWater);
    }
    CurlSlist headers;
    for (const std::string& line : r.headers) appendHeader(headers, line);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (r.freshConnection) {
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    }
    if (r.connectOnly) {
        curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
    if (r.http11) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    if (r.pathAsIs) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    if (r.acceptEncoded) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (!r.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, r.userAgent.c_str());
    if (r.connectTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, r.connectTimeoutMs);
    if (r.timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, r.timeoutMs);
    if (!r.unixSocket.empty()) {
        curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, r.unixSocket.c_str());
        // An empty proxy string turns off any proxy, including one from environment variables.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    } else if (r.setup) {
        // A failed setup sends nothing; CURLE_FAILED_INIT marks the result as failed, and the
        // buffer is detached before this early return.
        if (auto applied = r.setup(h, r.url); !applied) {
            result.code = CURLE_FAILED_INIT;
            result.setupFailure = applied.error();
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
            return result;
        }
    } else {
        applyProxyFromEnvironment(h, r.url);
    }
    // Runs last, so its options override the ones set above.
    if (r.configure) r.configure(h);

    result.code = curl_easy_perform(h);
    if (result.code != CURLE_OK) {
        result.cause = curlCause(result.code, errorBuffer);
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &result.osErrno);
    }
    // Read even after a failure; it stays 0 when no response came.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    // The buffer and the lists end with this function.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    return result;
}

}  // namespace orvane
