package main

import (
	"fmt"
	"io"
	"net"
	"os"
	"path/filepath"
	"sync"
	"sync/atomic"

	"orvane/peers/podsandbox"
	"orvane/peers/podsandbox/copypod"
	"orvane/peers/spdyserver/portforward"
)

// PodRunnerConfig (config "podRunner") makes copy pods real: a pod that mounts a ConfigMap at /config and
// a claim at /data runs as a container of the copy pod's image (the image's entrypoint, as root in its own
// mount and PID namespaces, see podsandbox), with /data bound to ScratchDir/claims/<claim> and /config
// holding the ConfigMap's entries. Its phase is Pending until its sshd accepts connections, Running
// afterwards, Failed when the container ends by itself. Port 22 of its port forward reaches that sshd.
// Needs root.
type PodRunnerConfig struct {
	Image      ImageConfig          `json:"image"`
	ScratchDir string               `json:"scratchDir"` // claims/<claim>, pods/<namespace>_<pod>/{config,container,pid,sshd.log}
	Pods       map[string]PodScript `json:"pods"`       // scripted behaviour by pod name
}

// ImageConfig names the copy pod's image: an OCI image layout (its configuration gives the entrypoint and
// environment) and the folder where its layers were unpacked.
type ImageConfig struct {
	Layout string `json:"layout"`
	Tag    string `json:"tag"`
	Rootfs string `json:"rootfs"`
}

// PodScript changes what one pod does.
type PodScript struct {
	// Phase: the pod never starts and its phase is this one ("Pending" for ever, "Failed", ...).
	Phase string `json:"phase"`
	// Waiting: the pod never starts, stays Pending, and its one container waits with this reason and
	// message, as the node reports a container whose image cannot be pulled or whose set-up failed.
	Waiting *ContainerWaiting `json:"waiting"`
	// DropAfterBytes: once this many bytes went towards the pod, every port-forward session of the pod
	// is dropped (DropMode "reset", the default, or "close").
	DropAfterBytes int64  `json:"dropAfterBytes"`
	DropMode       string `json:"dropMode"`
}

// ContainerWaiting is status.containerStatuses[].state.waiting.
type ContainerWaiting struct {
	Reason  string `json:"reason"`
	Message string `json:"message"`
}

type runningPod struct {
	key       string
	namespace string
	configMap string // the ConfigMap mounted at /config
	configDir string
	ctr       *copypod.Container
	pf        *portforward.Handler
	relay     net.Listener
	stopping  int32
}

type podRunner struct {
	cfg       *PodRunnerConfig
	store     *store
	mu        sync.Mutex
	pods      map[string]*runningPod // "namespace/name"
	imageOnce sync.Once
	img       *podsandbox.Image
	imgErr    error
}

// image reads the image's configuration once, when the first pod starts.
func (pr *podRunner) image() (*podsandbox.Image, error) {
	pr.imageOnce.Do(func() {
		c := pr.cfg.Image
		pr.img, pr.imgErr = podsandbox.LoadImage(c.Layout, c.Tag, c.Rootfs)
	})
	return pr.img, pr.imgErr
}

func newPodRunner(cfg *PodRunnerConfig, st *store) *podRunner {
	return &podRunner{cfg: cfg, store: st, pods: map[string]*runningPod{}}
}

// copyPodShape gives the claim mounted at /data and the ConfigMap mounted at /config, if the pod has both.
func copyPodShape(o object) (claim, configMap string, ok bool) {
	spec, _ := o["spec"].(map[string]interface{})
	vols := map[string]map[string]interface{}{}
	list, _ := spec["volumes"].([]interface{})
	for _, v := range list {
		if vm, _ := v.(map[string]interface{}); vm != nil {
			name, _ := vm["name"].(string)
			vols[name] = vm
		}
	}
	containers, _ := spec["containers"].([]interface{})
	for _, c := range containers {
		cm, _ := c.(map[string]interface{})
		mounts, _ := cm["volumeMounts"].([]interface{})
		for _, m := range mounts {
			mm, _ := m.(map[string]interface{})
			name, _ := mm["name"].(string)
			path, _ := mm["mountPath"].(string)
			vol := vols[name]
			switch path {
			case "/data":
				if pvc, _ := vol["persistentVolumeClaim"].(map[string]interface{}); pvc != nil {
					claim, _ = pvc["claimName"].(string)
				}
			case "/config":
				if src, _ := vol["configMap"].(map[string]interface{}); src != nil {
					configMap, _ = src["name"].(string)
				}
			}
		}
	}
	return claim, configMap, claim != "" && configMap != ""
}

// podCreated is called once a pod is stored (created or seeded).
func (pr *podRunner) podCreated(ns, name string, o object) {
	if pr == nil {
		return
	}
	if script, ok := pr.cfg.Pods[name]; ok && script.Waiting != nil {
		pr.store.setContainerWaiting(ns, name, script.Waiting.Reason, script.Waiting.Message)
		return
	}
	if script, ok := pr.cfg.Pods[name]; ok && script.Phase != "" {
		pr.store.setPhase(ns, name, script.Phase)
		return
	}
	claim, configMap, ok := copyPodShape(o)
	if !ok {
		return
	}
	pr.store.setPhase(ns, name, "Pending")
	if err := pr.start(ns, name, claim, configMap); err != nil {
		fmt.Fprintf(os.Stderr, "fakekube: pod %s/%s: %v\n", ns, name, err)
		pr.store.setPhase(ns, name, "Failed")
	}
}

// writeConfigMapVolume writes the ConfigMap volume (copypod.WriteConfigMapVolume) from the stored object.
func writeConfigMapVolume(configDir string, cm object) error {
	raw, _ := cm["data"].(map[string]interface{})
	data := make(map[string]string, len(raw))
	for k, v := range raw {
		data[k], _ = v.(string)
	}
	return copypod.WriteConfigMapVolume(configDir, data)
}

// configMapUpdated refreshes the volume of every running pod that mounts the ConfigMap, as the kubelet does.
func (pr *podRunner) configMapUpdated(ns, name string, cm object) {
	if pr == nil {
		return
	}
	pr.mu.Lock()
	defer pr.mu.Unlock()
	for _, p := range pr.pods {
		if p.namespace == ns && p.configMap == name {
			if err := writeConfigMapVolume(p.configDir, cm); err != nil {
				fmt.Fprintf(os.Stderr, "fakekube: pod %s: %v\n", p.key, err)
			}
		}
	}
}

func (pr *podRunner) start(ns, name, claim, configMap string) error {
	claimDir := filepath.Join(pr.cfg.ScratchDir, "claims", claim)
	podDir := filepath.Join(pr.cfg.ScratchDir, "pods", ns+"_"+name)
	configDir := filepath.Join(podDir, "config")
	os.RemoveAll(podDir)
	for _, d := range []string{claimDir, configDir} {
		if err := os.MkdirAll(d, 0o755); err != nil {
			return err
		}
	}
	if cm, ok := pr.store.get("configmaps", ns, configMap); ok {
		if err := writeConfigMapVolume(configDir, cm); err != nil {
			return err
		}
	}
	image, err := pr.image()
	if err != nil {
		return err
	}
	ctr, err := copypod.Start(copypod.Spec{
		Image: image, ClaimDir: claimDir, ConfigDir: configDir, StateDir: filepath.Join(podDir, "container"),
		LogPath: filepath.Join(podDir, "sshd.log"), PidPath: filepath.Join(podDir, "pid"),
	})
	if err != nil {
		return err
	}
	target := ctr.Target()
	p := &runningPod{key: ns + "/" + name, namespace: ns, configMap: configMap, configDir: configDir, ctr: ctr}
	script := pr.cfg.Pods[name]
	if script.DropAfterBytes > 0 {
		relay, err := p.countingRelay(target, script.DropAfterBytes, script.DropMode)
		if err != nil {
			ctr.Stop()
			return err
		}
		target = relay
	}
	p.pf = portforward.New(portforward.Options{Targets: map[int]string{22: target}})
	pr.mu.Lock()
	pr.pods[p.key] = p
	pr.mu.Unlock()

	// Pending until the pod's sshd accepts connections, Running afterwards, Failed when it ends by itself.
	go func() {
		<-ctr.Exited()
		if atomic.LoadInt32(&p.stopping) == 0 {
			pr.store.setPhase(ns, name, "Failed")
		}
	}()
	go func() {
		if ctr.Listening(nil) && atomic.LoadInt32(&p.stopping) == 0 {
			pr.store.setPhase(ns, name, "Running")
		}
	}()
	return nil
}

// countingRelay relays to target and drops the pod's port-forward sessions once limit bytes went to it.
func (p *runningPod) countingRelay(target string, limit int64, mode string) (string, error) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return "", err
	}
	if mode == "" {
		mode = "reset"
	}
	p.relay = ln
	var sent int64
	var dropped int32
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go func() {
				defer c.Close()
				d, err := net.Dial("tcp", target)
				if err != nil {
					return
				}
				defer d.Close()
				go io.Copy(c, d)
				buf := make([]byte, 32<<10)
				for {
					n, err := c.Read(buf)
					if n > 0 {
						if _, werr := d.Write(buf[:n]); werr != nil {
							return
						}
						if atomic.AddInt64(&sent, int64(n)) >= limit && atomic.CompareAndSwapInt32(&dropped, 0, 1) {
							fmt.Fprintf(os.Stderr, "fakekube: pod %s: dropping port-forward sessions (%s)\n", p.key, mode)
							p.pf.DropSessions(mode)
						}
					}
					if err != nil {
						return
					}
				}
			}()
		}
	}()
	return ln.Addr().String(), nil
}

// handler gives the port-forward handler of a running pod, or nil.
func (pr *podRunner) handler(ns, name string) *portforward.Handler {
	if pr == nil {
		return nil
	}
	pr.mu.Lock()
	p := pr.pods[ns+"/"+name]
	pr.mu.Unlock()
	if p == nil {
		return nil
	}
	select {
	case <-p.ctr.Exited():
		return nil
	default:
	}
	return p.pf
}

// podDeleted stops the pod's process and ends its port-forward sessions, as the node does.
func (pr *podRunner) podDeleted(ns, name string) {
	if pr == nil {
		return
	}
	pr.mu.Lock()
	p := pr.pods[ns+"/"+name]
	delete(pr.pods, ns+"/"+name)
	pr.mu.Unlock()
	if p != nil {
		p.stop()
	}
}

func (p *runningPod) stop() {
	atomic.StoreInt32(&p.stopping, 1)
	p.ctr.Stop()
	p.pf.DropSessions("reset")
	if p.relay != nil {
		p.relay.Close()
	}
}

// stopAll ends every pod (the server is leaving).
func (pr *podRunner) stopAll() {
	if pr == nil {
		return
	}
	pr.mu.Lock()
	list := make([]*runningPod, 0, len(pr.pods))
	for _, p := range pr.pods {
		list = append(list, p)
	}
	pr.pods = map[string]*runningPod{}
	pr.mu.Unlock()
	for _, p := range list {
		p.stop()
	}
}
