// Package podsandbox runs one container of a pod the way a node's container runtime would, for the test
// peers that stand in for a node: the image's root filesystem (unpacked, shared read-only by every
// container) under a writable layer of the container's own (overlayfs), the image's own entrypoint and
// environment, as root in a mount and a PID namespace of its own (the entrypoint is PID 1 there), with
// /proc, a minimal /dev, and the pod's volumes bound at their mount paths. The network is the caller's.
//
// The container's process is set up by the caller's own binary started again: a program that uses this
// package must call Init first thing in main.
package podsandbox

import (
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"io/ioutil"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"syscall"
)

// Image is what a container is made of: the unpacked root filesystem and the parts of the image's
// configuration that decide how its process starts.
type Image struct {
	Rootfs     string
	Entrypoint []string
	Cmd        []string
	Env        []string
	WorkingDir string
}

type ociDescriptor struct {
	MediaType   string            `json:"mediaType"`
	Digest      string            `json:"digest"`
	Annotations map[string]string `json:"annotations"`
}

// LoadImage reads the configuration of the image tagged tag (any tag when empty and there is only one)
// from the OCI image layout in layoutDir; rootfs is where the image's layers were unpacked.
func LoadImage(layoutDir, tag, rootfs string) (*Image, error) {
	var index struct {
		Manifests []ociDescriptor `json:"manifests"`
	}
	if err := readJSON(filepath.Join(layoutDir, "index.json"), &index); err != nil {
		return nil, err
	}
	var chosen *ociDescriptor
	for i, m := range index.Manifests {
		if tag == "" && len(index.Manifests) == 1 || m.Annotations["org.opencontainers.image.ref.name"] == tag {
			chosen = &index.Manifests[i]
			break
		}
	}
	if chosen == nil {
		return nil, fmt.Errorf("image layout %s has no tag %q", layoutDir, tag)
	}
	var manifest struct {
		Config ociDescriptor `json:"config"`
	}
	if err := readJSON(blobPath(layoutDir, chosen.Digest), &manifest); err != nil {
		return nil, err
	}
	var config struct {
		Config struct {
			Entrypoint []string `json:"Entrypoint"`
			Cmd        []string `json:"Cmd"`
			Env        []string `json:"Env"`
			WorkingDir string   `json:"WorkingDir"`
		} `json:"config"`
	}
	if err := readJSON(blobPath(layoutDir, manifest.Config.Digest), &config); err != nil {
		return nil, err
	}
	c := config.Config
	if len(c.Entrypoint)+len(c.Cmd) == 0 {
		return nil, fmt.Errorf("image %s:%s has neither entrypoint nor command", layoutDir, tag)
	}
	return &Image{Rootfs: rootfs, Entrypoint: c.Entrypoint, Cmd: c.Cmd, Env: c.Env, WorkingDir: c.WorkingDir}, nil
}

func blobPath(layoutDir, digest string) string {
	return filepath.Join(layoutDir, "blobs", strings.Replace(digest, ":", "/", 1))
}

func readJSON(path string, v interface{}) error {
	data, err := ioutil.ReadFile(path)
	if err != nil {
		return err
	}
	if err := json.Unmarshal(data, v); err != nil {
		return fmt.Errorf("%s: %v", path, err)
	}
	return nil
}

// Bind mounts Source (a folder or a file of this machine) at Target inside the container.
type Bind struct {
	Source   string `json:"source"`
	Target   string `json:"target"`
	ReadOnly bool   `json:"readOnly"`
}

// Spec is one container to run.
type Spec struct {
	Image *Image
	// StateDir holds the container's writable layer (upper, work) and the mount point of its root; it is
	// created when missing and left behind afterwards.
	StateDir string
	Binds    []Bind
	Env      []string // added to the image's environment; a name given here replaces the image's
	Stdout   io.Writer
	Stderr   io.Writer
}

// initSpec travels to the re-started binary in the environment variable initEnv.
type initSpec struct {
	Rootfs     string   `json:"rootfs"`
	StateDir   string   `json:"stateDir"`
	Binds      []Bind   `json:"binds"`
	Argv       []string `json:"argv"`
	Env        []string `json:"env"`
	WorkingDir string   `json:"workingDir"`
}

const initEnv = "ORVANE_PODSANDBOX_INIT"

// Container is a started container. Its process is the leader of its own process group, and is killed
// when the caller's thread that started it ends.
type Container struct {
	cmd *exec.Cmd
}

// Start starts the container and returns once its process runs (setting up the mounts happens in that
// process; a failure there ends it with status 127 and a line on Stderr).
func Start(s Spec) (*Container, error) {
	if s.Image == nil {
		return nil, errors.New("podsandbox: no image")
	}
	argv := append(append([]string{}, s.Image.Entrypoint...), s.Image.Cmd...)
	if len(argv) == 0 {
		return nil, errors.New("podsandbox: the image has neither entrypoint nor command")
	}
	self, err := os.Executable()
	if err != nil {
		return nil, err
	}
	if err := os.MkdirAll(s.StateDir, 0o700); err != nil {
		return nil, err
	}
	spec, err := json.Marshal(initSpec{Rootfs: s.Image.Rootfs, StateDir: s.StateDir, Binds: s.Binds, Argv: argv,
		Env: mergeEnv(s.Image.Env, s.Env), WorkingDir: s.Image.WorkingDir})
	if err != nil {
		return nil, err
	}
	cmd := exec.Command(self)
	cmd.Args = []string{"podsandbox-init"}
	cmd.Env = []string{initEnv + "=" + string(spec)}
	cmd.Stdout, cmd.Stderr = s.Stdout, s.Stderr
	cmd.SysProcAttr = &syscall.SysProcAttr{
		Cloneflags: syscall.CLONE_NEWNS | syscall.CLONE_NEWPID,
		Setpgid:    true,
		Pdeathsig:  syscall.SIGKILL,
	}
	if err := cmd.Start(); err != nil {
		return nil, err
	}
	return &Container{cmd: cmd}, nil
}

// Pid is the container's PID 1 as this machine's PID namespace sees it.
func (c *Container) Pid() int { return c.cmd.Process.Pid }

// Signal sends sig to the container's process group.
func (c *Container) Signal(sig syscall.Signal) error { return syscall.Kill(-c.cmd.Process.Pid, sig) }

// Wait waits for PID 1 to end (everything else in the container ends with it) and gives its exit code,
// or 128 plus the signal that ended it.
func (c *Container) Wait() int {
	c.cmd.Wait()
	ws, ok := c.cmd.ProcessState.Sys().(syscall.WaitStatus)
	switch {
	case !ok:
		return c.cmd.ProcessState.ExitCode()
	case ws.Signaled():
		return 128 + int(ws.Signal())
	default:
		return ws.ExitStatus()
	}
}

func mergeEnv(base, extra []string) []string {
	out := []string{}
	seen := map[string]int{}
	for _, kv := range append(append([]string{}, base...), extra...) {
		name := kv
		if i := strings.IndexByte(kv, '='); i >= 0 {
			name = kv[:i]
		}
		if at, ok := seen[name]; ok {
			out[at] = kv
			continue
		}
		seen[name] = len(out)
		out = append(out, kv)
	}
	return out
}

// Init is the container's set-up when this binary was started by Start: it never returns then. Otherwise
// it returns at once.
func Init() {
	raw, ok := os.LookupEnv(initEnv)
	if !ok {
		return
	}
	var s initSpec
	if err := json.Unmarshal([]byte(raw), &s); err != nil {
		fail("spec: %v", err)
	}
	if err := setUp(&s); err != nil {
		fail("%v", err)
	}
	path, err := lookPath(s.Argv[0], s.Env)
	if err != nil {
		fail("%v", err)
	}
	fail("exec %s: %v", path, syscall.Exec(path, s.Argv, s.Env))
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "podsandbox: "+format+"\n", args...)
	os.Exit(127)
}

func mount(source, target, fstype string, flags uintptr, data string) error {
	if err := syscall.Mount(source, target, fstype, flags, data); err != nil {
		return fmt.Errorf("mount %s on %s: %v", source, target, err)
	}
	return nil
}

func setUp(s *initSpec) error {
	// Nothing mounted here reaches the machine's mount namespace.
	if err := mount("", "/", "", syscall.MS_REC|syscall.MS_PRIVATE, ""); err != nil {
		return err
	}
	upper, work, root := filepath.Join(s.StateDir, "upper"), filepath.Join(s.StateDir, "work"),
		filepath.Join(s.StateDir, "root")
	for _, d := range []string{upper, work, root} {
		if err := os.MkdirAll(d, 0o755); err != nil {
			return err
		}
	}
	if err := mount("overlay", root, "overlay", 0,
		fmt.Sprintf("lowerdir=%s,upperdir=%s,workdir=%s", s.Rootfs, upper, work)); err != nil {
		return err
	}
	in := func(p string) string { return filepath.Join(root, p) }
	if err := os.MkdirAll(in("/proc"), 0o555); err != nil {
		return err
	}
	if err := mount("proc", in("/proc"), "proc", syscall.MS_NOSUID|syscall.MS_NODEV|syscall.MS_NOEXEC, ""); err != nil {
		return err
	}
	if err := os.MkdirAll(in("/dev"), 0o755); err != nil {
		return err
	}
	if err := mount("tmpfs", in("/dev"), "tmpfs", syscall.MS_NOSUID, "mode=755"); err != nil {
		return err
	}
	for _, d := range []string{"null", "zero", "full", "random", "urandom", "tty"} {
		if err := bindFile("/dev/"+d, in("/dev/"+d)); err != nil {
			return err
		}
	}
	for _, l := range [][2]string{{"/proc/self/fd", "fd"}, {"/proc/self/fd/0", "stdin"},
		{"/proc/self/fd/1", "stdout"}, {"/proc/self/fd/2", "stderr"}} {
		if err := os.Symlink(l[0], in("/dev/"+l[1])); err != nil {
			return err
		}
	}
	if err := os.MkdirAll(in("/dev/shm"), 0o1777); err != nil {
		return err
	}
	for _, b := range s.Binds {
		target := in(b.Target)
		fi, err := os.Stat(b.Source)
		if err != nil {
			return err
		}
		if fi.IsDir() {
			err = os.MkdirAll(target, 0o755)
		} else {
			err = touch(target)
		}
		if err != nil {
			return err
		}
		if err := mount(b.Source, target, "", syscall.MS_BIND|syscall.MS_REC, ""); err != nil {
			return err
		}
		if b.ReadOnly {
			if err := mount("", target, "", syscall.MS_BIND|syscall.MS_REMOUNT|syscall.MS_RDONLY, ""); err != nil {
				return err
			}
		}
	}
	if err := syscall.Chroot(root); err != nil {
		return fmt.Errorf("chroot %s: %v", root, err)
	}
	wd := s.WorkingDir
	if wd == "" {
		wd = "/"
	}
	if err := os.Chdir(wd); err != nil {
		return err
	}
	return nil
}

func touch(path string) error {
	if err := os.MkdirAll(filepath.Dir(path), 0o755); err != nil {
		return err
	}
	f, err := os.OpenFile(path, os.O_CREATE|os.O_WRONLY, 0o644)
	if err != nil {
		return err
	}
	return f.Close()
}

func bindFile(source, target string) error {
	if err := touch(target); err != nil {
		return err
	}
	return mount(source, target, "", syscall.MS_BIND, "")
}

// lookPath finds a command without a slash on the container's PATH (after the chroot).
func lookPath(name string, env []string) (string, error) {
	if strings.Contains(name, "/") {
		return name, nil
	}
	path := "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
	for _, kv := range env {
		if strings.HasPrefix(kv, "PATH=") {
			path = kv[len("PATH="):]
		}
	}
	for _, dir := range filepath.SplitList(path) {
		p := filepath.Join(dir, name)
		if fi, err := os.Stat(p); err == nil && fi.Mode().IsRegular() && fi.Mode()&0o111 != 0 {
			return p, nil
		}
	}
	return "", fmt.Errorf("%s: not found on PATH %s", name, path)
}
