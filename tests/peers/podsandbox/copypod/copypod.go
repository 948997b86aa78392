// Package copypod runs the one container of a copy pod, as both the fake API server and the node agent do:
// the copy image's entrypoint (or a command given instead) in a sandbox of its own (podsandbox), /data bound
// to the claim's folder and /config to the folder that holds the ConfigMap's entries. The pod shares this
// machine's network, so its sshd listens on a free loopback port instead of 22 (Target). Needs root.
package copypod

import (
	"errors"
	"fmt"
	"net"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"sync"
	"syscall"
	"time"

	"orvane/peers/podsandbox"
)

// Spec is one copy pod's container.
type Spec struct {
	Image     *podsandbox.Image
	Command   []string // replaces the image's entrypoint when set
	ClaimDir  string   // bound at /data
	ConfigDir string   // bound at /config
	StateDir  string   // the container's writable layer and root
	LogPath   string   // the container's output
	PidPath   string   // where the container's PID 1 (as this machine sees it) is written, for tests that check it is gone
}

// Container is one started copy pod container.
type Container struct {
	ctr      *podsandbox.Container
	target   string
	exited   chan struct{}
	exitCode int
	stopOnce sync.Once
}

func freePort() (int, error) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return 0, err
	}
	defer ln.Close()
	return ln.Addr().(*net.TCPAddr).Port, nil
}

// Start makes the claim's and the configuration's folders when missing and starts the container.
func Start(spec Spec) (*Container, error) {
	if spec.Image == nil {
		return nil, errors.New("no copy image")
	}
	image := *spec.Image
	if len(spec.Command) > 0 {
		image.Entrypoint, image.Cmd = spec.Command, nil
	}
	for _, d := range []string{spec.ClaimDir, spec.ConfigDir} {
		if err := os.MkdirAll(d, 0o755); err != nil {
			return nil, err
		}
	}
	port, err := freePort()
	if err != nil {
		return nil, err
	}
	logFile, err := os.Create(spec.LogPath)
	if err != nil {
		return nil, err
	}
	ctr, err := podsandbox.Start(podsandbox.Spec{
		Image:    &image,
		StateDir: spec.StateDir,
		Binds:    []podsandbox.Bind{{Source: spec.ConfigDir, Target: "/config"}, {Source: spec.ClaimDir, Target: "/data"}},
		Env:      []string{"SSHD_PORT=" + strconv.Itoa(port)},
		Stdout:   logFile,
		Stderr:   logFile,
	})
	if err != nil {
		logFile.Close()
		return nil, err
	}
	if spec.PidPath != "" {
		os.WriteFile(spec.PidPath, []byte(strconv.Itoa(ctr.Pid())), 0o644)
	}
	c := &Container{ctr: ctr, target: fmt.Sprintf("127.0.0.1:%d", port), exited: make(chan struct{})}
	go func() {
		c.exitCode = ctr.Wait()
		logFile.Close()
		close(c.exited)
	}()
	return c, nil
}

// Target is the address that port 22 of the pod reaches.
func (c *Container) Target() string { return c.target }

// Exited is closed when the container's process ended; ExitCode is valid afterwards.
func (c *Container) Exited() <-chan struct{} { return c.exited }

// ExitCode is the container's exit code once Exited is closed.
func (c *Container) ExitCode() int { return c.exitCode }

// Listening waits until the container's sshd accepts connections (true), or until the container ended or
// cancel was closed (false).
func (c *Container) Listening(cancel <-chan struct{}) bool {
	for {
		select {
		case <-cancel:
			return false
		case <-c.exited:
			return false
		case <-time.After(50 * time.Millisecond):
		}
		if conn, err := net.Dial("tcp", c.target); err == nil {
			conn.Close()
			return true
		}
	}
}

// Stop ends the container's process (SIGTERM, SIGKILL after 3 s) and waits for it.
func (c *Container) Stop() {
	c.stopOnce.Do(func() {
		c.ctr.Signal(syscall.SIGTERM)
		select {
		case <-c.exited:
		case <-time.After(3 * time.Second):
			c.ctr.Signal(syscall.SIGKILL)
			<-c.exited
		}
	})
}

// WriteConfigMapVolume writes a ConfigMap volume into dir: one file per entry of data (all keys, default
// mode 0644), as the kubelet does.
func WriteConfigMapVolume(dir string, data map[string]string) error {
	keys := make([]string, 0, len(data))
	for k := range data {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	for _, k := range keys {
		if err := os.WriteFile(filepath.Join(dir, k), []byte(data[k]), 0o644); err != nil {
			return err
		}
	}
	return nil
}
