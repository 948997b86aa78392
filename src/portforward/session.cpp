#include "portforward/session.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "spdy/frames.hpp"

namespace orvane {

using namespace spdy;

namespace {

using Clock = std::chrono::steady_clock;

// An idle session still sends a frame this often: proxies and load balancers on the way do not close it
// as idle, and a connection that died silently shows up as a failed send.
constexpr auto PING_INTERVAL = std::chrono::seconds(5);
// One read of a local socket becomes one DATA frame: large enough for few frames per megabyte, far below
// the frame length limit.
constexpr size_t LOCAL_READ_SIZE = 64 * 1024;
constexpr size_t TRANSPORT_READ_SIZE = 256 * 1024;
// The transport is read until it has nothing more (TLS may hold decrypted bytes that poll cannot see), but
// at most this much per loop turn, so that a fast server does not keep the local sockets from their turn.
constexpr size_t TRANSPORT_READ_BUDGET = 8 << 20;
// The server keeps no flow control, so this end holds the data back instead: local sockets are not read
// while this much waits to go to the server. A slow link to the server then slows the local senders down
// rather than growing the queue without end.
constexpr size_t OUT_HIGH_WATER = 1 << 20;
// Frames are gathered into chunks of this size, so that many small frames leave in few sends.
constexpr size_t CHUNK_CAPACITY = 256 * 1024;
// Sent chunks kept for reuse (4 MiB at most), so a long transfer allocates nothing per frame.
constexpr size_t SPARE_CHUNKS = 16;
// What the server may say on an error stream is kept up to this size only.
constexpr size_t MAX_ERROR_TEXT = 64 * 1024;
// Once this much of a local connection's backlog was written, the written part is dropped from the buffer.
constexpr size_t COMPACT_AFTER = 1 << 20;
// Each loop turn reads a readable local socket at most this many times, so every connection gets a turn.
constexpr int LOCAL_READS_PER_TURN = 4;
constexpr uint32_t LAST_STREAM_ID = 0x7fffffff;
const char* LOST_CONNECTION = "lost connection to pod";

struct LocalConn {
    sys::UniqueSocket fd;
    uint32_t requestId = 0;
    uint32_t errorStream = 0;
    uint32_t dataStream = 0;
    bool dataReplied = false;  // the server answered the data stream: its data may flow
    bool localEof = false;     // the local side ended its sending; FIN sent on the data stream
    bool remoteFin = false;    // the server ended the data stream
    bool shutWr = false;       // our writing half of the local socket is shut
    std::string toLocal;       // received, not yet written to the local socket
    size_t toLocalOff = 0;
    std::string errorText;

    size_t pending() const { return toLocal.size() - toLocalOff; }
};

// Closes a local socket so that its peer sees a reset, not a clean end.
void abortFd(sys::UniqueSocket& fd) { sys::abortConnection(fd); }

// The poll timeout until next, in whole milliseconds rounded up, so that a wake-up never comes just before
// the time and spins.
int millisecondsUntil(Clock::time_point next) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return wait < 0 ? 0 : static_cast<int>(wait) + 1;
}

}  // namespace

struct PortForwardSession::Impl {
    std::unique_ptr<Transport> transport;
    std::vector<sys::UniqueSocket> listeners;
    int remotePort;
    sys::SocketHandle wakeFd;
    std::string initialBytes;

    FrameParser parser;
    HeaderCompressor compressor;
    std::deque<std::string> outQueue;  // the front chunk is in flight and never changed
    size_t outHeadOff = 0;
    size_t outBytes = 0;
    std::vector<std::string> spare;  // sent chunks kept for reuse, so a transfer allocates nothing
    std::vector<char> localBuf = std::vector<char>(LOCAL_READ_SIZE);

    std::map<uint32_t, LocalConn> conns;             // by request id
    std::unordered_map<uint32_t, uint32_t> streams;  // stream id -> request id
    uint32_t nextStreamId = 1;
    uint32_t nextRequestId = 0;
    uint32_t nextPingId = 1;
    Clock::time_point nextPing = Clock::now() + PING_INTERVAL;
    bool transportMore = false;  // the last read stopped at its budget: more may wait inside TLS
    std::optional<std::string> fatal;
    std::vector<char> readBuf = std::vector<char>(TRANSPORT_READ_SIZE);

    // What the last poll watches, in this order: the wake fd, the transport, the listeners, then the local
    // connections named in polledConns.
    std::vector<sys::PollEntry> fds;
    std::vector<uint32_t> polledConns;

    Impl(std::unique_ptr<Transport> t, std::vector<sys::UniqueSocket> l, int port, std::string initial,
         sys::SocketHandle wake)
        : transport(std::move(t)),
          listeners(std::move(l)),
          remotePort(port),
          wakeFd(wake),
          initialBytes(std::move(initial)) {}

    ~Impl() {
        for (auto& [id, c] : conns) abortFd(c.fd);
    }

    void fail(std::string text) {
        if (!fatal) fatal = std::move(text);
    }

    // ---- output towards the server ----

    // The chunk new bytes go to: the last one, unless it is the one in flight or has no room.
    std::string& tailFor(size_t len) {
        if (outQueue.size() < 2 || outQueue.back().size() + len > CHUNK_CAPACITY) {
            std::string chunk;
            if (!spare.empty()) {
                chunk = std::move(spare.back());
                spare.pop_back();
                chunk.clear();
            } else {
                chunk.reserve(CHUNK_CAPACITY);
            }
            outQueue.push_back(std::move(chunk));
        }
        return outQueue.back();
    }

    void queue(std::string_view bytes) {
        outBytes += bytes.size();
        tailFor(bytes.size()).append(bytes);
    }

    void queueData(uint32_t streamId, uint8_t flags, std::string_view data) {
        outBytes += 8 + data.size();
        std::string& tail = tailFor(8 + data.size());
        appendDataFrameHead(tail, streamId, flags, static_cast<uint32_t>(data.size()));
        tail.append(data);
    }

    void queueRst(uint32_t streamId, uint32_t status) { queue(encodeRstStream(RstStreamFrame{streamId, status})); }

    void flushOut() {
        while (!outQueue.empty() && !fatal) {
            const std::string& head = outQueue.front();
            IoResult r = transport->send(head.data() + outHeadOff, head.size() - outHeadOff);
            if (r.status == IoStatus::AGAIN) return;
            if (r.status != IoStatus::OK) {
                fail(r.status == IoStatus::CLOSED ? LOST_CONNECTION : std::string(LOST_CONNECTION) + ": " + r.error);
                return;
            }
            outHeadOff += r.bytes;
            outBytes -= r.bytes;
            if (outHeadOff == head.size()) {
                if (spare.size() < SPARE_CHUNKS && outQueue.front().capacity() <= 2 * CHUNK_CAPACITY)
                    spare.push_back(std::move(outQueue.front()));
                outQueue.pop_front();
                outHeadOff = 0;
            }
        }
    }

    // ---- local connections ----

    void forget(LocalConn& c) {
        streams.erase(c.errorStream);
        streams.erase(c.dataStream);
    }

    // Ends a connection that failed: the local peer sees a reset, the server a cancelled pair.
    void abortConn(uint32_t requestId, bool resetStreams) {
        auto it = conns.find(requestId);
        if (it == conns.end()) return;
        LocalConn& c = it->second;
        abortFd(c.fd);
        if (resetStreams) {
            queueRst(c.dataStream, RST_CANCEL);
            queueRst(c.errorStream, RST_CANCEL);
        }
        forget(c);
        conns.erase(it);
    }

    // A connection whose both directions ended cleanly is closed and forgotten.
    void finishIfDone(uint32_t requestId) {
        auto it = conns.find(requestId);
        if (it == conns.end()) return;
        LocalConn& c = it->second;
        if (c.remoteFin && c.pending() == 0 && !c.shutWr) {
            sys::shutdownSending(c.fd.get());
            c.shutWr = true;
        }
        if (c.shutWr && c.localEof) {
            forget(c);
            conns.erase(it);
        }
    }

    void writeLocal(uint32_t requestId) {
        auto it = conns.find(requestId);
        if (it == conns.end()) return;
        LocalConn& c = it->second;
        while (c.pending() > 0) {
            auto n = sys::sendSome(c.fd.get(), c.toLocal.data() + c.toLocalOff, c.pending());
            if (!n) {
                if (n.error() == sys::SocketFailure::Interrupted) continue;
                if (n.error() == sys::SocketFailure::WouldBlock) break;
                abortConn(requestId, true);
                return;
            }
            c.toLocalOff += *n;
        }
        if (c.pending() == 0) {
            c.toLocal.clear();
            c.toLocalOff = 0;
        } else if (c.toLocalOff > COMPACT_AFTER && c.toLocalOff > c.toLocal.size() / 2) {
            c.toLocal.erase(0, c.toLocalOff);
            c.toLocalOff = 0;
        }
        finishIfDone(requestId);
    }

    void deliverToLocal(uint32_t requestId, std::string_view data) {
        LocalConn& c = conns.at(requestId);
        if (c.shutWr || !c.fd) return;
        if (c.pending() == 0) {
            // Straight to the socket when nothing waits before these bytes.
            while (!data.empty()) {
                auto n = sys::sendSome(c.fd.get(), data.data(), data.size());
                if (!n) {
                    if (n.error() == sys::SocketFailure::Interrupted) continue;
                    if (n.error() == sys::SocketFailure::WouldBlock) break;
                    abortConn(requestId, true);
                    return;
                }
                data.remove_prefix(*n);
            }
        }
        c.toLocal.append(data);
    }

    void readLocal(uint32_t requestId) {
        auto it = conns.find(requestId);
        if (it == conns.end()) return;
        LocalConn& c = it->second;
        for (int rounds = 0; rounds < LOCAL_READS_PER_TURN && !c.localEof && outBytes < OUT_HIGH_WATER; rounds++) {
            auto n = sys::receiveSome(c.fd.get(), localBuf.data(), localBuf.size());
            if (!n) {
                if (n.error() == sys::SocketFailure::Interrupted) continue;
                if (n.error() == sys::SocketFailure::WouldBlock) return;
                abortConn(requestId, true);
                return;
            }
            if (*n == 0) {
                c.localEof = true;
                queueData(c.dataStream, FLAG_FIN, {});
                finishIfDone(requestId);
                return;
            }
            queueData(c.dataStream, 0, std::string_view(localBuf.data(), *n));
        }
    }

    void acceptAll(sys::SocketHandle listenFd) {
        for (;;) {
            auto accepted = sys::acceptConnection(listenFd);
            if (!accepted) {
                if (accepted.error() == sys::SocketFailure::Interrupted) continue;
                return;  // EAGAIN, or a failure of this accept only
            }
            sys::UniqueSocket fd = std::move(*accepted);
            if (nextStreamId > LAST_STREAM_ID - 2) {  // no stream ids left on this session
                abortFd(fd);
                continue;
            }
            openPair(std::move(fd));
            if (fatal) return;
        }
    }

    void openPair(sys::UniqueSocket fd) {
        LocalConn c;
        c.fd = std::move(fd);
        c.requestId = nextRequestId++;
        c.errorStream = nextStreamId;
        c.dataStream = nextStreamId + 2;
        nextStreamId += 4;
        const std::string port = std::to_string(remotePort);
        const std::string request = std::to_string(c.requestId);
        auto errorSyn = encodeSynStream(
            SynStreamFrame{c.errorStream, 0, 0, 0, {{"streamtype", "error"}, {"port", port}, {"requestid", request}}},
            compressor);
        auto dataSyn = encodeSynStream(
            SynStreamFrame{c.dataStream, 0, 0, 0, {{"streamtype", "data"}, {"port", port}, {"requestid", request}}},
            compressor);
        if (!errorSyn || !dataSyn) {
            abortFd(c.fd);
            fail(errorSyn ? dataSyn.error() : errorSyn.error());
            return;
        }
        queue(*errorSyn);
        queueData(c.errorStream, FLAG_FIN, {});  // nothing to say on the error stream
        queue(*dataSyn);
        streams[c.errorStream] = c.requestId;
        streams[c.dataStream] = c.requestId;
        conns.emplace(c.requestId, std::move(c));
    }

    // ---- frames from the server ----

    struct StreamRef {
        uint32_t requestId;
        bool isData;
    };
    std::optional<StreamRef> lookup(uint32_t streamId) {
        auto it = streams.find(streamId);
        if (it == streams.end()) return std::nullopt;
        return StreamRef{it->second, conns.at(it->second).dataStream == streamId};
    }

    void remoteEnded(const StreamRef& s) {
        LocalConn& c = conns.at(s.requestId);
        if (s.isData) {
            c.remoteFin = true;
            finishIfDone(s.requestId);
            return;
        }
        // The error stream ended: text on it means this connection failed.
        if (!c.errorText.empty()) abortConn(s.requestId, true);
    }

    void onFrame(Frame& frame) {
        if (auto* d = std::get_if<DataFrame>(&frame)) {
            auto s = lookup(d->streamId);
            if (!s) return;  // a stream already closed here
            LocalConn& c = conns.at(s->requestId);
            if (s->isData) {
                if (!d->data.empty()) deliverToLocal(s->requestId, d->data);
                if (!conns.count(s->requestId)) return;
            } else if (c.errorText.size() < MAX_ERROR_TEXT) {
                c.errorText.append(d->data.substr(0, MAX_ERROR_TEXT - c.errorText.size()));
            }
            if (d->flags & FLAG_FIN) remoteEnded(*s);
        } else if (auto* r = std::get_if<SynReplyFrame>(&frame)) {
            auto s = lookup(r->streamId);
            if (!s) return;
            if (s->isData) conns.at(s->requestId).dataReplied = true;
            if (r->flags & FLAG_FIN) remoteEnded(*s);
        } else if (auto* h = std::get_if<HeadersFrame>(&frame)) {
            auto s = lookup(h->streamId);
            if (s && (h->flags & FLAG_FIN)) remoteEnded(*s);
        } else if (auto* rst = std::get_if<RstStreamFrame>(&frame)) {
            auto s = lookup(rst->streamId);
            if (!s) return;
            LocalConn& c = conns.at(s->requestId);
            if (c.remoteFin && c.localEof) {
                forget(c);  // both directions were complete: only the flush of what is left remains
                return;
            }
            abortConn(s->requestId, true);  // a reset is never a clean end
        } else if (auto* p = std::get_if<PingFrame>(&frame)) {
            if (p->id % 2 == 0) queue(encodePing(*p));  // the server's ping: echo it
        } else if (auto* syn = std::get_if<SynStreamFrame>(&frame)) {
            queueRst(syn->streamId, RST_REFUSED_STREAM);  // the server opens no streams here
        } else if (std::get_if<GoAwayFrame>(&frame)) {
            fail(LOST_CONNECTION);
        }
        // SETTINGS, WINDOW_UPDATE and unknown control frames change nothing: no flow control here.
    }

    void readTransport(std::string_view initial = {}) {
        transportMore = false;
        if (!initial.empty()) {
            parser.feed(initial);
            drainParser();
        }
        size_t total = 0;
        while (!fatal) {
            if (total >= TRANSPORT_READ_BUDGET) {
                transportMore = true;
                return;
            }
            IoResult r = transport->recv(readBuf.data(), readBuf.size());
            if (r.status == IoStatus::AGAIN) return;
            if (r.status == IoStatus::CLOSED) return fail(LOST_CONNECTION);
            if (r.status == IoStatus::FAILED) return fail(std::string(LOST_CONNECTION) + ": " + r.error);
            total += r.bytes;
            parser.feed(std::string_view(readBuf.data(), r.bytes));
            drainParser();
        }
    }

    void drainParser() {
        while (!fatal) {
            auto f = parser.next();
            if (!f) return fail("invalid data from the server: " + f.error());
            if (!*f) return;
            onFrame(**f);
        }
    }

    // ---- the loop ----

    // Fills fds for the next poll. What wakes it: a byte on the wake fd (stop); the transport readable, or
    // writable while frames wait to be sent; a listener with a new connection; a local socket readable once
    // the server answered its data stream, while it has not ended and the output is below its high water;
    // a local socket writable while bytes wait for it. Errors and hang-ups wake it for any socket.
    void preparePoll() {
        fds.clear();
        polledConns.clear();
        fds.push_back({wakeFd, sys::WAIT_READABLE, 0});
        fds.push_back({transport->pollFd(),
                       static_cast<short>(sys::WAIT_READABLE | (outQueue.empty() ? 0 : sys::WAIT_WRITABLE)), 0});
        for (const sys::UniqueSocket& l : listeners) fds.push_back({l.get(), sys::WAIT_READABLE, 0});
        for (auto& [id, c] : conns) {
            short ev = 0;
            if (c.dataReplied && !c.localEof && outBytes < OUT_HIGH_WATER) ev |= sys::WAIT_READABLE;
            if (c.pending() > 0) ev |= sys::WAIT_WRITABLE;
            fds.push_back({c.fd.get(), ev, 0});
            polledConns.push_back(id);
        }
    }

    // Serves the local connections the poll found ready. A connection closed (and maybe replaced by a new
    // one on the same descriptor) since the poll is left alone.
    void serveLocalConnections() {
        const size_t first = 2 + listeners.size();
        for (size_t i = 0; !fatal && i < polledConns.size(); i++) {
            const short rev = fds[first + i].revents;
            if (rev == 0) continue;
            const uint32_t id = polledConns[i];
            auto it = conns.find(id);
            if (it == conns.end() || it->second.fd.get() != fds[first + i].socket) continue;
            if (rev & sys::FOUND_ERROR) {
                abortConn(id, true);
                continue;
            }
            if (rev & sys::WAIT_WRITABLE) writeLocal(id);
            if (rev & (sys::WAIT_READABLE | sys::FOUND_HANGUP)) readLocal(id);
        }
    }

    void pingIfDue() {
        if (fatal || Clock::now() < nextPing) return;
        queue(encodePing(PingFrame{nextPingId}));
        nextPingId = nextPingId >= LAST_STREAM_ID - 2 ? 1 : nextPingId + 2;  // this end's pings are odd
        nextPing = Clock::now() + PING_INTERVAL;
    }

    SessionEnd run() {
        readTransport(initialBytes);
        while (!fatal) {
            flushOut();
            if (fatal) break;
            preparePoll();
            // Bytes left inside the transport after a read that hit its budget do not wake a poll: look
            // without waiting then. Otherwise sleep at most until the next ping is due.
            const int timeout = transportMore ? 0 : millisecondsUntil(nextPing);
            const auto n = sys::pollSockets(fds, timeout);
            if (!n && n.error() != EINTR) {
                fail(std::string("poll: ") + sys::socketErrorText(n.error()));
                break;
            }
            const bool any = n && *n > 0;
            if (any && fds[0].revents) return SessionEnd{true, {}};
            if (transportMore || (any && fds[1].revents & (sys::WAIT_READABLE | sys::FOUND_HANGUP | sys::FOUND_ERROR)))
                readTransport();
            if (any && !fatal && (fds[1].revents & sys::WAIT_WRITABLE)) flushOut();
            for (size_t i = 0; any && !fatal && i < listeners.size(); i++)
                if (fds[2 + i].revents & sys::WAIT_READABLE) acceptAll(listeners[i].get());
            if (any) serveLocalConnections();
            pingIfDue();
        }
        return SessionEnd{false, fatal.value_or(LOST_CONNECTION)};
    }
};

PortForwardSession::PortForwardSession(std::unique_ptr<Transport> transport, std::vector<sys::UniqueSocket> listenFds,
                                       int remotePort, std::string initialBytes, sys::SocketHandle wakeFd)
    : impl_(std::make_unique<Impl>(std::move(transport), std::move(listenFds), remotePort, std::move(initialBytes),
                                   wakeFd)) {}

PortForwardSession::~PortForwardSession() = default;

SessionEnd PortForwardSession::run() { return impl_->run(); }

}  // namespace orvane
