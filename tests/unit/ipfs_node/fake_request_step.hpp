#pragma once
// A request step that answers in the node's place: it writes down each request (with the whole upload
// body read out of it) and plays the next scripted reply through the request's callbacks, as libcurl
// would: the status line and header lines, the body in two pieces, then the trailer lines.
#include <curl/curl.h>

#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/http_request.hpp"

namespace orvane::testing {

struct ScriptedReply {
    long status = 200;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    std::vector<std::string> trailers;  // "Name: value", after the body
    CURLcode code = CURLE_OK;           // a transport failure instead of the reply
    std::string cause;
    long interimStatus = 0;  // a 1xx response before the reply
};

inline ScriptedReply jsonReply(std::string body, long status = 200) {
    return ScriptedReply{status, {"Content-Type: application/json"}, std::move(body), {}, CURLE_OK, "", 0};
}

struct SeenRequest {
    std::string method;
    std::string url;
    std::string unixSocket;
    std::vector<std::string> headers;
    std::string upload;  // the body the request sent
};

struct FakeRequestStep {
    std::deque<ScriptedReply> replies;
    std::vector<SeenRequest> seen;

    RequestStep step() {
        return [this](const HttpRequest& r) { return answer(r); };
    }

private:
    HttpResult answer(const HttpRequest& r) {
        SeenRequest s{r.method, r.url, r.unixSocket, r.headers, r.body.value_or("")};
        HttpResult result;
        if (r.upload != nullptr) {
            char buf[4096];
            for (;;) {
                auto n = r.upload->read(buf, sizeof buf);
                if (!n) {
                    result.code = CURLE_ABORTED_BY_CALLBACK;
                    result.uploadFailure = n.error();
                    seen.push_back(std::move(s));
                    return result;
                }
                if (*n == 0) break;
                s.upload.append(buf, *n);
            }
        }
        seen.push_back(std::move(s));
        if (replies.empty()) throw std::logic_error("no reply scripted for " + r.url);
        const ScriptedReply reply = replies.front();
        replies.pop_front();
        result.code = reply.code;
        result.cause = reply.cause;
        if (reply.code != CURLE_OK && reply.status == 0) return result;
        auto line = [&](const std::string& text) { return !r.onHeaderLine || r.onHeaderLine(text + "\r\n"); };
        auto fail = [&](CURLcode code) {
            result.code = code;
            result.status = reply.status;
            return result;
        };
        if (reply.interimStatus != 0) {
            if (!line(fmt::format("HTTP/1.1 {} Continue", reply.interimStatus)) || !line(""))
                return fail(CURLE_WRITE_ERROR);
        }
        if (!line(fmt::format("HTTP/1.1 {} Reply", reply.status))) return fail(CURLE_WRITE_ERROR);
        for (const auto& h : reply.headers) {
            if (!line(h)) return fail(CURLE_WRITE_ERROR);
        }
        if (!line("")) return fail(CURLE_WRITE_ERROR);
        const size_t half = reply.body.size() / 2;
        for (std::string_view piece :
             {std::string_view(reply.body).substr(0, half), std::string_view(reply.body).substr(half)}) {
            if (!piece.empty() && r.onBody && !r.onBody(piece)) return fail(CURLE_WRITE_ERROR);
        }
        for (const auto& t : reply.trailers) {
            if (!line(t)) return fail(CURLE_WRITE_ERROR);
        }
        if (!reply.trailers.empty() && !line("")) return fail(CURLE_WRITE_ERROR);
        result.status = reply.status;
        return result;
    }
};

}  // namespace orvane::testing
