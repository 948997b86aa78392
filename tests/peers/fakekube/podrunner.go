package main

import (
	"fmt"
	"io"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"sort"
	"strconv"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"orvane/peers/spdyserver/portforward"
)

// PodRunnerConfig (config "podRunner") makes copy pods real: a pod that mounts a ConfigMap at /config and
// a claim at /data runs the image's start-up script (an sshd) as a local process in its own mount
// namespace, with /data bound to ScratchDir/claims/<claim> and /config holding the ConfigMap's entries.
// Its phase is Pending until sshd accepts connections, Running afterwards, Failed when the process ends
// by itself. Port 22 of its port forward reaches that sshd. Needs root (unshare --mount).
type PodRunnerConfig struct {
	Script     string               `json:"script"`     // the image's start-up script
	ScratchDir string               `json:"scratchDir"` // claims/<claim>, pods/<namespace>_<pod>/{config,state,pid,sshd.log}
	Pods       map[string]PodScript `json:"pods"`       // scripted behaviour by pod name
}

// PodScript changes what one pod does.
type PodScript struct {
	// Phase: the pod never starts and its phase is this one ("Pending" for ever, "Failed", ...).
	Phase string `json:"phase"`
	// DropAfterBytes: once this many bytes went towards the pod, every port-forward session of the pod
	// is dropped (DropMode "reset", the default, or "close").
	DropAfterBytes int64  `json:"dropAfterBytes"`
	DropMode       string `json:"dropMode"`
}

type runningPod struct {
	key       string
	namespace string
	configMap string // the ConfigMap mounted at /config
	configDir string
	cmd       *exec.Cmd
	pf        *portforward.Handler
	relay     net.Listener
	exited    chan struct{}
	stopping  int32
}

type podRunner struct {
	cfg   *PodRunnerConfig
	store *store
	mu    sync.Mutex
	pods  map[string]*runningPod // "namespace/name"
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

// writeConfigMapVolume writes the ConfigMap volume: one file per entry of data (all keys, default mode 0644).
func writeConfigMapVolume(configDir string, cm object) error {
	data, _ := cm["data"].(map[string]interface{})
	keys := make([]string, 0, len(data))
	for k := range data {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	for _, k := range keys {
		v, _ := data[k].(string)
		if err := os.WriteFile(filepath.Join(configDir, k), []byte(v), 0o644); err != nil {
			return err
		}
	}
	return nil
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

func freePort() (int, error) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return 0, err
	}
	defer ln.Close()
	return ln.Addr().(*net.TCPAddr).Port, nil
}

func (pr *podRunner) start(ns, name, claim, configMap string) error {
	claimDir := filepath.Join(pr.cfg.ScratchDir, "claims", claim)
	podDir := filepath.Join(pr.cfg.ScratchDir, "pods", ns+"_"+name)
	configDir, stateDir := filepath.Join(podDir, "config"), filepath.Join(podDir, "state")
	os.RemoveAll(podDir)
	for _, d := range []string{claimDir, configDir, stateDir, "/data", "/config"} {
		if err := os.MkdirAll(d, 0o755); err != nil {
			return err
		}
	}
	if cm, ok := pr.store.get("configmaps", ns, configMap); ok {
		if err := writeConfigMapVolume(configDir, cm); err != nil {
			return err
		}
	}
	port, err := freePort()
	if err != nil {
		return err
	}
	logFile, err := os.Create(filepath.Join(podDir, "sshd.log"))
	if err != nil {
		return err
	}
	cmd := exec.Command("unshare", "--mount", "--propagation", "private", "sh", "-c",
		`mount --bind "$1" /data && mount --bind "$2" /config && mount -t tmpfs -o mode=0700 tmpfs /root && `+
			`exec env SSHD_PORT="$3" SSHD_STATE_DIR="$4" "$5"`,
		"pod", claimDir, configDir, strconv.Itoa(port), stateDir, pr.cfg.Script)
	cmd.Stdout, cmd.Stderr = logFile, logFile
	cmd.SysProcAttr = &syscall.SysProcAttr{Setpgid: true, Pdeathsig: syscall.SIGKILL}
	if err := cmd.Start(); err != nil {
		logFile.Close()
		return err
	}
	// The pod's process (unshare execs the shell, which execs sshd), for tests that check it is gone.
	os.WriteFile(filepath.Join(podDir, "pid"), []byte(strconv.Itoa(cmd.Process.Pid)), 0o644)
	target := fmt.Sprintf("127.0.0.1:%d", port)
	p := &runningPod{key: ns + "/" + name, namespace: ns, configMap: configMap, configDir: configDir,
		cmd: cmd, exited: make(chan struct{})}
	script := pr.cfg.Pods[name]
	if script.DropAfterBytes > 0 {
		relay, err := p.countingRelay(target, script.DropAfterBytes, script.DropMode)
		if err != nil {
			cmd.Process.Kill()
			return err
		}
		target = relay
	}
	p.pf = portforward.New(portforward.Options{Targets: map[int]string{22: target}})
	pr.mu.Lock()
	pr.pods[p.key] = p
	pr.mu.Unlock()

	go func() {
		cmd.Wait()
		logFile.Close()
		close(p.exited)
		if atomic.LoadInt32(&p.stopping) == 0 {
			pr.store.setPhase(ns, name, "Failed")
		}
	}()
	go func() {
		for {
			select {
			case <-p.exited:
				return
			case <-time.After(50 * time.Millisecond):
			}
			if c, err := net.Dial("tcp", fmt.Sprintf("127.0.0.1:%d", port)); err == nil {
				c.Close()
				if atomic.LoadInt32(&p.stopping) == 0 {
					pr.store.setPhase(ns, name, "Running")
				}
				return
			}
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
	case <-p.exited:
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
	syscall.Kill(-p.cmd.Process.Pid, syscall.SIGTERM)
	select {
	case <-p.exited:
	case <-time.After(3 * time.Second):
		syscall.Kill(-p.cmd.Process.Pid, syscall.SIGKILL)
		<-p.exited
	}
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
