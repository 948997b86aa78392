#include "ipfs_node/node_http.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/strings.hpp"
#include "base/unique_fd.hpp"
#include "net/curl_handles.hpp"
#include "net/http_status.hpp"
#include "net/proxy.hpp"

namespace orvane {

namespace {

struct Transfer {
    const NodePost* request = nullptr;
    const NodeBodySink* onBody = nullptr;
    NodeReply reply;
    bool headersDone = false;
    bool hasLocation = false;
    std::optional<std::string> bodyError;    // from onBody
    std::optional<std::string> uploadCause;  // from the body source
    bool errorBodyTooLarge = false;
    int socketErrno = 0;  // why the socket of the connection could not be made
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {
        // a new response (after an interim one): start over
        t->reply = NodeReply{};
        t->headersDone = false;
        t->hasLocation = false;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            t->reply.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        }
        return len;
    }
    std::string_view content = trimmed(line, BLANKS_AND_LINE_ENDS);
    if (content.empty()) {
        if (t->reply.status >= 200) t->headersDone = true;
        return len;
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = trimmed(content.substr(0, colon));
    std::string_view value = trimmed(content.substr(colon + 1));
    if (t->headersDone) {
        // a trailer, after the body
        if (equalsIgnoringAsciiCase(name, "X-Stream-Error")) t->reply.streamError = std::string(value);
        return len;
    }
    if (equalsIgnoringAsciiCase(name, "Content-Type") && !t->reply.hasContentType) {
        t->reply.hasContentType = true;
        t->reply.contentType = std::string(value);
    } else if (equalsIgnoringAsciiCase(name, "Location")) {
        t->hasLocation = true;
    }
    return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (isRedirectStatus(t->reply.status) && t->hasLocation) return 0;  // not followed: stop reading
    if (t->reply.status >= 400) {
        if (t->reply.errorBody.size() + len > MAX_NODE_REPLY_BYTES) {
            t->errorBodyTooLarge = true;
            return 0;
        }
        t->reply.errorBody.append(data, len);
        return len;
    }
    if (auto taken = (*t->onBody)(std::string_view(data, len)); !taken) {
        t->bodyError = std::move(taken.error());
        return 0;
    }
    return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto got = t->request->body->read(buf, size * n);
    if (!got) {
        t->uploadCause = std::move(got.error());
        return CURL_READFUNC_ABORT;
    }
    return *got;
}

// Why a connection to the node's unix socket fails, in the words of the system ("dial unix <path>:
// connect: No such file or directory"): libcurl only says that it could not connect to "unix port 80".
std::string unixSocketFailure(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        return fmt::format("dial unix {}: the socket path is longer than {} bytes", path, sizeof addr.sun_path - 1);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fmt::format("dial unix {}: socket: {}", path, std::strerror(errno));
    int err = 0;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) err = errno;
    if (err == ECONNREFUSED) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
            return fmt::format("dial unix {}: connect: not a socket", path);
        }
    }
    if (err == 0) return fmt::format("dial unix {}: the connection failed", path);
    return fmt::format("dial unix {}: connect: {}", path, std::strerror(err));
}

// Makes the socket of a connection as libcurl would, keeping the system's reason when there is none.
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) static_cast<Transfer*>(user)->socketErrno = errno;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The cause of a failed transfer with the system's reason added where libcurl left it out of its text: a
// connection that cannot be made reads "Couldn't connect to server" whether it was refused or no
// descriptor was left for its socket, which then adds "socket: Too many open files".
std::string causeWithSystemError(CURL* h, CURLcode rc, const char* errorBuffer, int socketErrno) {
    std::string cause = curlCause(rc, errorBuffer);
    if (socketErrno != 0) return fmt::format("{}: socket: {}", cause, std::strerror(socketErrno));
    long osErrno = 0;
    if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK || osErrno == 0) return cause;
    const std::string reason = std::strerror(static_cast<int>(osErrno));
    if (cause.find(reason) == std::string::npos) cause += ": " + reason;
    return cause;
}

// The request's headers: one connection per request, no "Expect: 100-continue" wait, and chunks for a body.
CurlSlist requestHeaders(const NodePost& request) {
    CurlSlist headers;
    appendHeader(headers, "Connection: close");
    appendHeader(headers, "Expect:");
    for (const auto& line : request.headers) appendHeader(headers, line);
    if (request.body != nullptr) appendHeader(headers, "Transfer-Encoding: chunked");
    return headers;
}

void setRequestOptions(CURL* h, const NodePost& request, Transfer& t, const CurlSlist& headers, char* errorBuffer) {
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    if (request.body != nullptr) {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    }
    if (!request.unixSocket.empty()) {
        curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, request.unixSocket.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    } else {
        applyProxyFromEnvironment(h, request.url);
    }
}

}  // namespace

tl::expected<NodeReply, std::string> postToNode(const NodePost& request, const NodeBodySink& onBody) {
    auto fail = [&](const std::string& cause) {
        return tl::unexpected(transportErrorText("Post", request.url, cause));
    };
    CurlEasy handle = makeCurlEasy();
    if (!handle) return fail("out of memory");
    Transfer t;
    t.request = &request;
    t.onBody = &onBody;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    const CurlSlist headers = requestHeaders(request);
    setRequestOptions(handle.get(), request, t, headers, errorBuffer);

    const CURLcode rc = curl_easy_perform(handle.get());
    if (t.uploadCause) return fail(*t.uploadCause);
    if (t.bodyError) return tl::unexpected(*t.bodyError);
    if (isRedirectStatus(t.reply.status) && t.hasLocation) return fail("unexpected redirect");
    if (t.errorBodyTooLarge) return fail(fmt::format("the error reply is larger than {} bytes", MAX_NODE_REPLY_BYTES));
    if (rc == CURLE_COULDNT_CONNECT && !request.unixSocket.empty()) return fail(unixSocketFailure(request.unixSocket));
    if (rc != CURLE_OK) return fail(causeWithSystemError(handle.get(), rc, errorBuffer, t.socketErrno));
    return std::move(t.reply);
}

}  // namespace orvane
