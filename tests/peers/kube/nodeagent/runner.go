package main

import (
	"errors"
	"fmt"
	"net"
	"os"
	"path/filepath"
	"strconv"
	"sync"
	"syscall"
	"time"

	"orvane/peers/podsandbox"
)

// ContainerSpec is what the agent hands a runner for the one container of a copy pod.
type ContainerSpec struct {
	Key       string   // "namespace/name"
	Image     string   // the pod's image reference
	Command   []string // replaces the image's entrypoint when set
	ClaimDir  string   // bound at /data
	ConfigDir string   // bound at /config
	StateDir  string   // the container's writable layer and root
	LogPath   string   // the container's output
}

// Container is one started container.
type Container interface {
	// Target is the address that port 22 of the pod reaches.
	Target() string
	// Exited is closed when the container's process ended; ExitCode is valid afterwards.
	Exited() <-chan struct{}
	ExitCode() int
	// Stop ends the container's process and waits for it.
	Stop()
}

// Runner starts containers. The agent knows no more of how a container runs than this seam.
type Runner interface {
	Start(spec ContainerSpec) (Container, error)
}

// sandboxRunner runs a copy pod's container from the copy image's unpacked root filesystem with the
// image's own entrypoint, as root in mount and PID namespaces of its own (podsandbox): /data is the claim's
// folder, /config the folder that holds the ConfigMap's entries. Every copy pod runs this one image,
// whatever reference the pod names, as a node that has it under each of those names would. The pod shares
// this machine's network, so its sshd listens on a free loopback port instead of 22. Needs root.
type sandboxRunner struct {
	image *podsandbox.Image // nil: the agent was started without an image
}

type sandboxContainer struct {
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

func (r sandboxRunner) Start(spec ContainerSpec) (Container, error) {
	if r.image == nil {
		return nil, errors.New("the node agent was started without the copy image")
	}
	image := *r.image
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
	// The container's PID 1 as this machine sees it, for tests that check it is gone.
	os.WriteFile(filepath.Join(filepath.Dir(spec.LogPath), "pid"), []byte(strconv.Itoa(ctr.Pid())), 0o644)
	c := &sandboxContainer{ctr: ctr, target: fmt.Sprintf("127.0.0.1:%d", port), exited: make(chan struct{})}
	go func() {
		c.exitCode = ctr.Wait()
		logFile.Close()
		close(c.exited)
	}()
	return c, nil
}

func (c *sandboxContainer) Target() string          { return c.target }
func (c *sandboxContainer) Exited() <-chan struct{} { return c.exited }
func (c *sandboxContainer) ExitCode() int           { return c.exitCode }

func (c *sandboxContainer) Stop() {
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
