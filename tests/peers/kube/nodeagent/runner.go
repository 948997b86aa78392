package main

import (
	"fmt"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"sync"
	"syscall"
	"time"
)

// ContainerSpec is what the agent hands a runner for the one container of a copy pod.
type ContainerSpec struct {
	Key       string // "namespace/name"
	Image     string
	Script    string // the image's start-up script
	ClaimDir  string // bound at /data
	ConfigDir string // bound at /config
	StateDir  string // the script's scratch folder
	LogPath   string // the container's output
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

// scriptRunner runs the image's start-up script as a local process in its own mount namespace: /data is
// the claim's folder, /config holds the ConfigMap's entries, /root is a private tmpfs, and the script's sshd
// listens on a free loopback port instead of 22. Needs root (unshare --mount).
type scriptRunner struct{}

type scriptContainer struct {
	cmd      *exec.Cmd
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

func (scriptRunner) Start(spec ContainerSpec) (Container, error) {
	for _, d := range []string{spec.ClaimDir, spec.ConfigDir, spec.StateDir, "/data", "/config"} {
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
	cmd := exec.Command("unshare", "--mount", "--propagation", "private", "sh", "-c",
		`mount --bind "$1" /data && mount --bind "$2" /config && mount -t tmpfs -o mode=0700 tmpfs /root && `+
			`exec env SSHD_PORT="$3" SSHD_STATE_DIR="$4" "$5"`,
		"pod", spec.ClaimDir, spec.ConfigDir, strconv.Itoa(port), spec.StateDir, spec.Script)
	cmd.Stdout, cmd.Stderr = logFile, logFile
	cmd.SysProcAttr = &syscall.SysProcAttr{Setpgid: true, Pdeathsig: syscall.SIGKILL}
	if err := cmd.Start(); err != nil {
		logFile.Close()
		return nil, err
	}
	os.WriteFile(filepath.Join(filepath.Dir(spec.LogPath), "pid"), []byte(strconv.Itoa(cmd.Process.Pid)), 0o644)
	c := &scriptContainer{cmd: cmd, target: fmt.Sprintf("127.0.0.1:%d", port), exited: make(chan struct{})}
	go func() {
		cmd.Wait()
		logFile.Close()
		c.exitCode = cmd.ProcessState.ExitCode()
		close(c.exited)
	}()
	return c, nil
}

func (c *scriptContainer) Target() string          { return c.target }
func (c *scriptContainer) Exited() <-chan struct{} { return c.exited }
func (c *scriptContainer) ExitCode() int           { return c.exitCode }

func (c *scriptContainer) Stop() {
	c.stopOnce.Do(func() {
		syscall.Kill(-c.cmd.Process.Pid, syscall.SIGTERM)
		select {
		case <-c.exited:
		case <-time.After(3 * time.Second):
			syscall.Kill(-c.cmd.Process.Pid, syscall.SIGKILL)
			<-c.exited
		}
	})
}
