package portforward

// The API server's WebSocket tunnel of a port forward: a GET upgraded to a WebSocket connection with the
// subprotocol "SPDY/3.1+" followed by the stream protocol, whose binary messages carry the bytes of the
// SPDY/3.1 session. Written from RFC 6455 for the server side only.
//
// Pod names choose faults of the tunnel: "wsaccept-*" a wrong Sec-WebSocket-Accept, "wsproto-*" another
// subprotocol, "wsoff-*" a refused WebSocket upgrade (400), "wsfrag-*" every message in fragments of 7
// bytes, "wsping-*" a ping every 20 ms, and once 64 KiB went to the client, "wsclose-*" a close frame (1011)
// and "wsbig-*" a frame of 2^40 bytes announced.

import (
	"bufio"
	"crypto/sha1"
	"encoding/base64"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"strings"
	"sync"
	"time"
)

const tunnelPrefix = "SPDY/3.1+"

func isWebSocketTunnel(r *http.Request) bool {
	if !strings.EqualFold(r.Header.Get("Upgrade"), "websocket") {
		return false
	}
	for _, p := range headerValues(r, "Sec-WebSocket-Protocol") {
		if strings.HasPrefix(p, tunnelPrefix) {
			return true
		}
	}
	return false
}

func acceptFor(key string) string {
	sum := sha1.Sum([]byte(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"))
	return base64.StdEncoding.EncodeToString(sum[:])
}

func tunnelFault(pod string) string {
	for _, f := range []string{"wsaccept", "wsproto", "wsoff", "wsfrag", "wsping", "wsclose", "wsbig"} {
		if strings.HasPrefix(pod, f+"-") {
			return f
		}
	}
	return ""
}

func (h *Handler) serveTunnel(w http.ResponseWriter, r *http.Request, namespace, pod string) {
	fault := tunnelFault(pod)
	if fault == "wsoff" {
		http.Error(w, "unable to upgrade: WebSocket tunnels are off", http.StatusBadRequest)
		return
	}
	var offered []string
	chosen := ""
	for _, p := range headerValues(r, "Sec-WebSocket-Protocol") {
		if !strings.HasPrefix(p, tunnelPrefix) {
			continue
		}
		inner := strings.TrimPrefix(p, tunnelPrefix)
		offered = append(offered, inner)
		for _, s := range h.opts.Protocols {
			if inner == s && chosen == "" {
				chosen = inner
			}
		}
	}
	if chosen == "" {
		http.Error(w, fmt.Sprintf("unable to upgrade: unable to negotiate protocol: client supports %v, server accepts %v",
			offered, h.opts.Protocols), http.StatusForbidden)
		return
	}
	key := r.Header.Get("Sec-WebSocket-Key")
	if key == "" || r.Header.Get("Sec-WebSocket-Version") != "13" || r.Method != http.MethodGet {
		http.Error(w, "websocket: bad handshake", http.StatusBadRequest)
		return
	}
	hj, ok := w.(http.Hijacker)
	if !ok {
		http.Error(w, "unable to upgrade: this connection cannot be hijacked", http.StatusInternalServerError)
		return
	}
	raw, rw, err := hj.Hijack()
	if err != nil {
		return
	}
	accept, proto := acceptFor(key), tunnelPrefix+chosen
	if fault == "wsaccept" {
		accept = acceptFor(key + "x")
	}
	if fault == "wsproto" {
		proto = tunnelPrefix + "v9." + chosen
	}
	answer := "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
		"Sec-WebSocket-Accept: " + accept + "\r\n"
	if !h.opts.NoProtocolHeader {
		answer += "Sec-WebSocket-Protocol: " + proto + "\r\n"
	}
	if _, err := raw.Write([]byte(answer + "\r\n")); err != nil {
		raw.Close()
		return
	}
	h.mu.Lock()
	h.stats.WebSocketSessions++
	h.mu.Unlock()
	c := &wsConn{Conn: raw, r: rw.Reader, h: h, fault: fault, done: make(chan struct{})}
	if fault == "wsping" {
		go c.pingEvery(20 * time.Millisecond)
	}
	defer close(c.done)
	h.serveSession(c, raw, namespace, pod)
}

// wsConn is the SPDY session's connection: binary messages in both directions.
type wsConn struct {
	net.Conn
	r     *bufio.Reader
	h     *Handler
	fault string
	done  chan struct{}

	wmu     sync.Mutex
	written int
	broken  bool

	left    uint64 // payload bytes of the current data frame still to read
	mask    [4]byte
	maskPos int
	pings   map[string]bool
}

func (c *wsConn) writeFrame(opcode byte, fin bool, payload []byte) error {
	head := []byte{opcode, 0}
	if fin {
		head[0] |= 0x80
	}
	switch n := len(payload); {
	case n < 126:
		head[1] = byte(n)
	case n <= 0xffff:
		head[1] = 126
		head = binary.BigEndian.AppendUint16(head, uint16(n))
	default:
		head[1] = 127
		head = binary.BigEndian.AppendUint64(head, uint64(n))
	}
	_, err := c.Conn.Write(append(head, payload...))
	return err
}

func (c *wsConn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	if c.broken {
		return 0, errors.New("the tunnel was closed by its fault")
	}
	var err error
	if c.fault == "wsfrag" && len(p) > 7 {
		for off := 0; off < len(p) && err == nil; off += 7 {
			end := off + 7
			if end > len(p) {
				end = len(p)
			}
			op := byte(0)
			if off == 0 {
				op = 2
			}
			err = c.writeFrame(op, end == len(p), p[off:end])
		}
	} else {
		err = c.writeFrame(2, true, p)
	}
	if err != nil {
		return 0, err
	}
	c.written += len(p)
	switch {
	case c.fault == "wsclose" && c.written >= 64<<10:
		c.writeFrame(8, true, append([]byte{0x03, 0xf3}, "the tunnel's fault: close"...))
		c.broken = true
		time.AfterFunc(100*time.Millisecond, func() { c.Conn.Close() })
	case c.fault == "wsbig" && c.written >= 64<<10:
		c.Conn.Write([]byte{0x82, 127, 0, 0, 1, 0, 0, 0, 0, 0})
		c.broken = true
		time.AfterFunc(100*time.Millisecond, func() { c.Conn.Close() })
	}
	return len(p), nil
}

func (c *wsConn) pingEvery(d time.Duration) {
	t := time.NewTicker(d)
	defer t.Stop()
	for i := 0; ; i++ {
		select {
		case <-c.done:
			return
		case <-t.C:
		}
		payload := fmt.Sprintf("ping-%d", i)
		c.wmu.Lock()
		if c.pings == nil {
			c.pings = map[string]bool{}
		}
		c.pings[payload] = true
		err := c.writeFrame(9, true, []byte(payload))
		c.wmu.Unlock()
		if err != nil {
			return
		}
		c.h.mu.Lock()
		c.h.stats.Pings++
		c.h.mu.Unlock()
	}
}

// Read gives the payload of the client's binary messages; it answers pings and closes on its way.
func (c *wsConn) Read(p []byte) (int, error) {
	for c.left == 0 {
		if err := c.readHeader(); err != nil {
			return 0, err
		}
	}
	if uint64(len(p)) > c.left {
		p = p[:c.left]
	}
	n, err := c.r.Read(p)
	for i := 0; i < n; i++ {
		p[i] ^= c.mask[c.maskPos&3]
		c.maskPos++
	}
	c.left -= uint64(n)
	return n, err
}

// readHeader reads one frame's head; a control frame is read and handled whole.
func (c *wsConn) readHeader() error {
	var head [2]byte
	if _, err := io.ReadFull(c.r, head[:]); err != nil {
		return err
	}
	if head[1]&0x80 == 0 {
		return errors.New("websocket: an unmasked client frame")
	}
	n := uint64(head[1] & 0x7f)
	switch n {
	case 126:
		var b [2]byte
		if _, err := io.ReadFull(c.r, b[:]); err != nil {
			return err
		}
		n = uint64(binary.BigEndian.Uint16(b[:]))
	case 127:
		var b [8]byte
		if _, err := io.ReadFull(c.r, b[:]); err != nil {
			return err
		}
		n = binary.BigEndian.Uint64(b[:])
	}
	if _, err := io.ReadFull(c.r, c.mask[:]); err != nil {
		return err
	}
	c.maskPos = 0
	opcode := head[0] & 0x0f
	if opcode < 8 {
		if opcode == 1 {
			return errors.New("websocket: a text message")
		}
		c.left = n
		return nil
	}
	payload := make([]byte, n)
	if _, err := io.ReadFull(c.r, payload); err != nil {
		return err
	}
	for i := range payload {
		payload[i] ^= c.mask[i&3]
	}
	switch opcode {
	case 8:
		c.wmu.Lock()
		c.writeFrame(8, true, payload)
		c.wmu.Unlock()
		return io.EOF
	case 9:
		c.wmu.Lock()
		err := c.writeFrame(10, true, payload)
		c.wmu.Unlock()
		return err
	case 10:
		c.wmu.Lock()
		answered := c.pings[string(payload)]
		delete(c.pings, string(payload))
		c.wmu.Unlock()
		if answered {
			c.h.mu.Lock()
			c.h.stats.Pongs++
			c.h.mu.Unlock()
		}
	}
	return nil
}
