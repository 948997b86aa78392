#include "ipfs_node/node_http.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/curl_handles.hpp"
#include "net/proxy.hpp"

namespace orvane {

namespace {

bool isRedirectStatus(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

struct Transfer {
    const NodePost* request = nullptr;
    const std::function<std::optional<std::string>(std::string_view)>* onBody = nullptr;
    NodeReply reply;
    bool headersDone = false;
    bool hasLocation = false;
    std::optional<std::string> bodyError;    // from onBody
    std::optional<std::string> uploadCause;  // from the body source
    bool errorBodyTooLarge = false;
};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool headerNameIs(std::string_view name, std::string_view wanted) {
    if (name.size() != wanted.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != std::tolower(static_cast<unsigned char>(wanted[i])))
            return false;
    }
    return true;
}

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
        if (sp != std::string_view::npos) t->reply.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        return len;
    }
    std::string_view content = trimmed(line);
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
        if (headerNameIs(name, "X-Stream-Error")) t->reply.streamError = std::string(value);
        return len;
    }
    if (headerNameIs(name, "Content-Type") && !t->reply.hasContentType) {
        t->reply.hasContentType = true;
        t->reply.contentType = std::string(value);
    } else if (headerNameIs(name, "Location")) {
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
    if (auto err = (*t->onBody)(std::string_view(data, len))) {
        t->bodyError = std::move(err);
        return 0;
    }
    return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string cause;
    auto got = t->request->body->read(buf, size * n, cause);
    if (!got) {
        t->uploadCause = std::move(cause);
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
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fmt::format("dial unix {}: socket: {}", path, std::strerror(errno));
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) err = errno;
    ::close(fd);
    if (err == ECONNREFUSED) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
            return fmt::format("dial unix {}: connect: not a socket", path);
        }
    }
    if (err == 0) return fmt::format("dial unix {}: the connection failed", path);
    return fmt::format("dial unix {}: connect: {}", path, std::strerror(err));
}

}  // namespace

tl::expected<NodeReply, std::string> postToNode(
    const NodePost& request, const std::function<std::optional<std::string>(std::string_view)>& onBody) {
    auto fail = [&](const std::string& cause) { return tl::unexpected(transportErrorText("Post", request.url, cause)); };
    CurlEasy handle = makeCurlEasy();
    if (!handle) return fail("out of memory");
    CURL* h = handle.get();
    Transfer t;
    t.request = &request;
    t.onBody = &onBody;
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    CurlSlist headers;
    appendHeader(headers, "Connection: close");
    appendHeader(headers, "Expect:");
    for (const auto& line : request.headers) appendHeader(headers, line);
    if (request.body != nullptr) appendHeader(headers, "Transfer-Encoding: chunked");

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

    const CURLcode rc = curl_easy_perform(h);
    if (t.uploadCause) return fail(*t.uploadCause);
    if (t.bodyError) return tl::unexpected(*t.bodyError);
    if (isRedirectStatus(t.reply.status) && t.hasLocation) return fail("unexpected redirect");
    if (t.errorBodyTooLarge) return fail(fmt::format("the error reply is larger than {} bytes", MAX_NODE_REPLY_BYTES));
    if (rc == CURLE_COULDNT_CONNECT && !request.unixSocket.empty()) return fail(unixSocketFailure(request.unixSocket));
    if (rc != CURLE_OK) return fail(curlCause(rc, errorBuffer));
    return std::move(t.reply);
}

}  // namespace orvane
