package main

import (
	"encoding/json"
	"os"
	"sync"
	"time"
)

// LogEntry is one line of the request log.
type LogEntry struct {
	Time        string `json:"time"`
	Method      string `json:"method"`
	Path        string `json:"path"`
	Query       string `json:"query"`
	Auth        string `json:"auth"` // token, basic, cert or none
	User        string `json:"user"`
	SNI         string `json:"sni"`
	UserAgent   string `json:"userAgent"`
	Accept      string `json:"accept"`
	ContentType string `json:"contentType"`
	Body        string `json:"body,omitempty"`
	Status      int    `json:"status"`
}

type requestLog struct {
	mu sync.Mutex
	f  *os.File
}

func openRequestLog(path string) (*requestLog, error) {
	f, err := os.OpenFile(path, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		return nil, err
	}
	return &requestLog{f: f}, nil
}

func (l *requestLog) write(e LogEntry) {
	if l == nil {
		return
	}
	e.Time = time.Now().UTC().Format(time.RFC3339Nano)
	line, _ := json.Marshal(e)
	l.mu.Lock()
	defer l.mu.Unlock()
	l.f.Write(append(line, '\n'))
}
