// Package portforward is the server side of a pod's port-forward subresource over SPDY/3.1, as the
// node side of a cluster speaks it, for tests. Its streams are relayed to TCP addresses chosen per
// pod port. Mount it in an API server by calling ServePortForward for
// POST /api/v1/namespaces/<ns>/pods/<pod>/portforward once the pod is known to run.
package portforward

import (
	"bufio"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/moby/spdystream"
)

// Protocol is the stream protocol of the port forward.
const Protocol = "portforward.k8s.io"

// Options configure a Handler.
type Options struct {
	// Targets maps a pod port to the TCP address its connections are relayed to. A port without a
	// target fails its connections with a text on the error stream.
	Targets map[int]string
	// Protocols the server accepts, in order of preference (default: Protocol).
	Protocols []string
	// PairTimeout bounds the wait for the second stream of a pair (default 30 s).
	PairTimeout time.Duration
	// IdleTimeout ends a session without traffic: every stream reset, then GOAWAY (0: never).
	IdleTimeout time.Duration
	// NoProtocolHeader leaves X-Stream-Protocol-Version out of the 101 answer (a server that
	// upgrades without agreeing to a protocol).
	NoProtocolHeader bool
}

// Stats count what the handler saw.
type Stats struct {
	Sessions     int64 `json:"sessions"`
	OpenSessions int64 `json:"openSessions"`
	Pairs        int64 `json:"pairs"`
	BadPairs     int64 `json:"badPairs"`
	// Of the sessions, those over a WebSocket connection; the pings sent on them and the pongs that
	// answered a ping.
	WebSocketSessions int64 `json:"webSocketSessions"`
	Pings             int64 `json:"pings"`
	Pongs             int64 `json:"pongs"`
}

// Handler serves port-forward sessions.
type Handler struct {
	opts     Options
	mu       sync.Mutex
	sessions map[*session]struct{}
	stats    Stats
}

// New makes a Handler.
func New(opts Options) *Handler {
	if len(opts.Protocols) == 0 {
		opts.Protocols = []string{Protocol}
	}
	if opts.PairTimeout == 0 {
		opts.PairTimeout = 30 * time.Second
	}
	return &Handler{opts: opts, sessions: map[*session]struct{}{}}
}

// WriteStatus answers with a Status object, as the API server does for a refused request.
func WriteStatus(w http.ResponseWriter, code int, reason, message string) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(code)
	json.NewEncoder(w).Encode(map[string]interface{}{
		"kind": "Status", "apiVersion": "v1", "metadata": map[string]interface{}{},
		"status": "Failure", "message": message, "reason": reason, "code": code,
	})
}

// GetStats gives a copy of the counters.
func (h *Handler) GetStats() Stats {
	h.mu.Lock()
	defer h.mu.Unlock()
	s := h.stats
	s.OpenSessions = int64(len(h.sessions))
	return s
}

type pair struct {
	requestID string
	errStream *spdystream.Stream
	data      *spdystream.Stream
	timer     *time.Timer
}

type session struct {
	h       *Handler
	raw     net.Conn
	conn    *spdystream.Connection
	pod     string
	mu      sync.Mutex
	pairs   map[string]*pair
	streams map[*spdystream.Stream]struct{}
}

type bufferedConn struct {
	net.Conn
	r *bufio.Reader
}

func (c *bufferedConn) Read(p []byte) (int, error) { return c.r.Read(p) }

func headerValues(r *http.Request, name string) []string {
	var out []string
	for _, v := range r.Header.Values(name) {
		for _, p := range strings.Split(v, ",") {
			if p = strings.TrimSpace(p); p != "" {
				out = append(out, p)
			}
		}
	}
	return out
}

// ServePortForward upgrades the request to a port-forward session for the pod and serves it until
// the connection ends: a SPDY/3.1 upgrade (POST), or a WebSocket upgrade whose binary messages carry the
// SPDY/3.1 session (GET, subprotocol "SPDY/3.1+portforward.k8s.io"; see websocket.go).
func (h *Handler) ServePortForward(w http.ResponseWriter, r *http.Request, namespace, pod string) {
	if isWebSocketTunnel(r) {
		h.serveTunnel(w, r, namespace, pod)
		return
	}
	if !strings.EqualFold(r.Header.Get("Upgrade"), "SPDY/3.1") ||
		!strings.Contains(strings.ToLower(r.Header.Get("Connection")), "upgrade") {
		http.Error(w, "unable to upgrade: missing upgrade headers in request", http.StatusBadRequest)
		return
	}
	client := headerValues(r, "X-Stream-Protocol-Version")
	chosen := ""
	for _, c := range client {
		for _, s := range h.opts.Protocols {
			if c == s && chosen == "" {
				chosen = c
			}
		}
	}
	if chosen == "" {
		w.Header().Set("X-Accepted-Stream-Protocol-Versions", strings.Join(h.opts.Protocols, ", "))
		http.Error(w, fmt.Sprintf("unable to upgrade: unable to negotiate protocol: client supports %v, server accepts %v",
			client, h.opts.Protocols), http.StatusForbidden)
		return
	}
	hj, ok := w.(http.Hijacker)
	if !ok {
		http.Error(w, "unable to upgrade: this connection cannot be hijacked (HTTP/2?)", http.StatusInternalServerError)
		return
	}
	raw, rw, err := hj.Hijack()
	if err != nil {
		return
	}
	answer := "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n"
	if !h.opts.NoProtocolHeader {
		answer += "X-Stream-Protocol-Version: " + chosen + "\r\n"
	}
	if _, err := raw.Write([]byte(answer + "\r\n")); err != nil {
		raw.Close()
		return
	}
	h.serveSession(&bufferedConn{raw, rw.Reader}, raw, namespace, pod)
}

// serveSession runs the SPDY session of a forward over conn (raw: the connection under it).
func (h *Handler) serveSession(conn net.Conn, raw net.Conn, namespace, pod string) {
	sc, err := spdystream.NewConnection(conn, true)
	if err != nil {
		raw.Close()
		return
	}
	s := &session{h: h, raw: raw, conn: sc, pod: namespace + "/" + pod,
		pairs: map[string]*pair{}, streams: map[*spdystream.Stream]struct{}{}}
	if h.opts.IdleTimeout > 0 {
		sc.SetIdleTimeout(h.opts.IdleTimeout)
	}
	h.mu.Lock()
	h.sessions[s] = struct{}{}
	h.stats.Sessions++
	h.mu.Unlock()
	defer func() {
		h.mu.Lock()
		delete(h.sessions, s)
		h.mu.Unlock()
		raw.Close()
	}()
	sc.Serve(s.newStream)
	<-sc.CloseChan()
}

func (s *session) newStream(st *spdystream.Stream) {
	hdr := st.Headers()
	kind, id := hdr.Get("streamtype"), hdr.Get("requestid")
	if id == "" || (kind != "error" && kind != "data") {
		st.Reset()
		return
	}
	st.SendReply(http.Header{}, false)
	s.mu.Lock()
	s.streams[st] = struct{}{}
	p := s.pairs[id]
	if p == nil {
		p = &pair{requestID: id}
		s.pairs[id] = p
		p.timer = time.AfterFunc(s.h.opts.PairTimeout, func() { s.pairTimedOut(p) })
	}
	if kind == "error" {
		p.errStream = st
	} else {
		p.data = st
	}
	complete := p.errStream != nil && p.data != nil
	if complete {
		p.timer.Stop()
		delete(s.pairs, id)
	}
	s.mu.Unlock()
	if complete {
		go s.relay(p)
	}
}

func (s *session) pairTimedOut(p *pair) {
	s.mu.Lock()
	if s.pairs[p.requestID] != p {
		s.mu.Unlock()
		return
	}
	delete(s.pairs, p.requestID)
	s.mu.Unlock()
	s.h.mu.Lock()
	s.h.stats.BadPairs++
	s.h.mu.Unlock()
	for _, st := range []*spdystream.Stream{p.errStream, p.data} {
		if st != nil {
			st.Reset()
		}
	}
}

func (s *session) forget(streams ...*spdystream.Stream) {
	s.mu.Lock()
	for _, st := range streams {
		delete(s.streams, st)
	}
	s.mu.Unlock()
}

// relay connects the pair's data stream to the target of its port. The client's half-close is not
// passed on: when one direction ends, the other gets up to a second, then both streams are closed.
func (s *session) relay(p *pair) {
	defer s.forget(p.errStream, p.data)
	s.h.mu.Lock()
	s.h.stats.Pairs++
	s.h.mu.Unlock()
	portText := p.data.Headers().Get("port")
	port, err := strconv.Atoi(portText)
	target, ok := s.h.opts.Targets[port]
	if err != nil || !ok {
		p.errStream.Write([]byte(fmt.Sprintf("error forwarding port %s to pod %s: no such port", portText, s.pod)))
		p.errStream.Close()
		p.data.Reset()
		return
	}
	c, err := net.Dial("tcp", target)
	if err != nil {
		p.errStream.Write([]byte(fmt.Sprintf("error forwarding port %d to pod %s: %v", port, s.pod, err)))
		p.errStream.Close()
		p.data.Reset()
		return
	}
	done := make(chan struct{}, 2)
	go func() { io.Copy(c, p.data); done <- struct{}{} }()
	go func() { io.Copy(p.data, c); done <- struct{}{} }()
	<-done
	select {
	case <-done:
	case <-time.After(time.Second):
	}
	c.Close()
	p.data.Close()
	p.errStream.Close()
}

// DropSessions ends every open session. Mode "reset": every stream reset (CANCEL), then GOAWAY and
// the connection closed; mode "close": the connection closed at once. Gives the number of sessions.
func (h *Handler) DropSessions(mode string) int {
	h.mu.Lock()
	var list []*session
	for s := range h.sessions {
		list = append(list, s)
	}
	h.mu.Unlock()
	for _, s := range list {
		if mode == "reset" {
			s.mu.Lock()
			var streams []*spdystream.Stream
			for st := range s.streams {
				streams = append(streams, st)
			}
			s.mu.Unlock()
			for _, st := range streams {
				st.Reset()
			}
			s.conn.Close()
			time.AfterFunc(200*time.Millisecond, func() { s.raw.Close() })
		} else {
			s.raw.Close()
		}
	}
	return len(list)
}
