package main

import (
	"errors"
	"path/filepath"

	"orvane/peers/podsandbox"
	"orvane/peers/podsandbox/copypod"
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
	// Listening waits until the container accepts connections at Target (true), or until it ended or
	// cancel was closed (false).
	Listening(cancel <-chan struct{}) bool
	// Stop ends the container's process and waits for it.
	Stop()
}

// Runner starts containers. The agent knows no more of how a container runs than this seam.
type Runner interface {
	Start(spec ContainerSpec) (Container, error)
}

// sandboxRunner runs a copy pod's container as the fake API server does (copypod): the copy image's
// unpacked root filesystem with the image's own entrypoint, as root in mount and PID namespaces of its own.
// Every copy pod runs this one image, whatever reference the pod names, as a node that has it under each of
// those names would. Needs root.
type sandboxRunner struct {
	image *podsandbox.Image // nil: the agent was started without an image
}

func (r sandboxRunner) Start(spec ContainerSpec) (Container, error) {
	if r.image == nil {
		return nil, errors.New("the node agent was started without the copy image")
	}
	return copypod.Start(copypod.Spec{
		Image: r.image, Command: spec.Command, ClaimDir: spec.ClaimDir, ConfigDir: spec.ConfigDir,
		StateDir: spec.StateDir, LogPath: spec.LogPath, PidPath: filepath.Join(filepath.Dir(spec.LogPath), "pid"),
	})
}
