package main

import (
	"context"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"sync"
	"time"

	v1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/types"
	"k8s.io/client-go/informers"
	"k8s.io/client-go/kubernetes"
	corelisters "k8s.io/client-go/listers/core/v1"
	"k8s.io/client-go/tools/cache"
	"k8s.io/client-go/util/retry"
	"k8s.io/kubelet/pkg/cri/streaming/portforward"

	"orvane/peers/podsandbox/copypod"
)

// podState is one pod bound to this node that the agent has taken on.
type podState struct {
	uid       types.UID
	namespace string
	name      string
	configMap string // the ConfigMap mounted at /config ("" for a pod that is no copy pod)
	configDir string
	stopped   chan struct{} // closed when the pod is being removed
	stopOnce  sync.Once

	mu        sync.Mutex
	container Container // nil until started
}

func (p *podState) stop() {
	p.stopOnce.Do(func() { close(p.stopped) })
	p.mu.Lock()
	c := p.container
	p.mu.Unlock()
	if c != nil {
		c.Stop()
	}
}

type agent struct {
	cs      kubernetes.Interface
	node    string
	cfg     Config
	runner  Runner
	scratch string
	pods    corelisters.PodLister
	cms     corelisters.ConfigMapLister
	queue   chan string
	mu      sync.Mutex
	running map[string]*podState // "namespace/name"
}

func newAgent(cs kubernetes.Interface, node string, cfg Config, runner Runner, scratch string) *agent {
	return &agent{cs: cs, node: node, cfg: cfg, runner: runner, scratch: scratch,
		queue: make(chan string, 4096), running: map[string]*podState{}}
}

func (a *agent) enqueue(obj interface{}) {
	if key, err := cache.DeletionHandlingMetaNamespaceKeyFunc(obj); err == nil {
		a.queue <- key
	}
}

// run starts the watches and the worker; it returns once the caches are filled.
func (a *agent) run(ctx context.Context) error {
	factory := informers.NewSharedInformerFactory(a.cs, 0)
	podInformer := factory.Core().V1().Pods()
	cmInformer := factory.Core().V1().ConfigMaps()
	podInformer.Informer().AddEventHandler(cache.ResourceEventHandlerFuncs{
		AddFunc:    a.enqueue,
		UpdateFunc: func(_, n interface{}) { a.enqueue(n) },
		DeleteFunc: a.enqueue,
	})
	cmInformer.Informer().AddEventHandler(cache.ResourceEventHandlerFuncs{
		UpdateFunc: func(_, n interface{}) { a.configMapChanged(n.(*v1.ConfigMap)) },
		AddFunc:    func(n interface{}) { a.configMapChanged(n.(*v1.ConfigMap)) },
	})
	a.pods, a.cms = podInformer.Lister(), cmInformer.Lister()
	factory.Start(ctx.Done())
	for typ, ok := range factory.WaitForCacheSync(ctx.Done()) {
		if !ok {
			return fmt.Errorf("cache of %v not filled", typ)
		}
	}
	go func() {
		for {
			select {
			case <-ctx.Done():
				return
			case key := <-a.queue:
				a.sync(ctx, key)
			}
		}
	}()
	return nil
}

func logf(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "nodeagent: "+format+"\n", args...)
}

func (a *agent) sync(ctx context.Context, key string) {
	ns, name, _ := cache.SplitMetaNamespaceKey(key)
	pod, err := a.pods.Pods(ns).Get(name)
	a.mu.Lock()
	state := a.running[key]
	a.mu.Unlock()
	if err != nil || (state != nil && state.uid != pod.UID) {
		// gone, or replaced by a pod of the same name
		if state != nil {
			a.forget(key, state)
		}
		if err != nil {
			return
		}
		state = nil
	}
	if pod.DeletionTimestamp != nil {
		if pod.Spec.NodeName != a.node {
			return
		}
		if state != nil {
			a.forget(key, state)
		}
		// The node confirms that the pod's containers ended: the object goes at once.
		uid := pod.UID
		err := a.cs.CoreV1().Pods(ns).Delete(ctx, name, metav1.DeleteOptions{
			GracePeriodSeconds: new(int64), Preconditions: &metav1.Preconditions{UID: &uid}})
		if err != nil && !apierrors.IsNotFound(err) && !apierrors.IsConflict(err) {
			logf("delete %s: %v", key, err)
		}
		return
	}
	if pod.Spec.NodeName == "" {
		if a.fits(pod) {
			a.bind(ctx, pod)
		}
		return
	}
	if pod.Spec.NodeName != a.node || state != nil {
		return
	}
	if pod.Status.Phase == v1.PodFailed || pod.Status.Phase == v1.PodSucceeded {
		return // ended before this agent started
	}
	state = &podState{uid: pod.UID, namespace: ns, name: name, stopped: make(chan struct{})}
	a.mu.Lock()
	a.running[key] = state
	a.mu.Unlock()
	go a.runPod(ctx, pod.DeepCopy(), state)
}

func (a *agent) forget(key string, state *podState) {
	a.mu.Lock()
	if a.running[key] == state {
		delete(a.running, key)
	}
	a.mu.Unlock()
	state.stop()
}

// fits: the pod's node selector matches this node's labels.
func (a *agent) fits(pod *v1.Pod) bool {
	labels := map[string]string{"kubernetes.io/hostname": a.node, "kubernetes.io/os": "linux", "kubernetes.io/arch": "amd64"}
	for k, v := range pod.Spec.NodeSelector {
		if labels[k] != v {
			return false
		}
	}
	return true
}

func (a *agent) bind(ctx context.Context, pod *v1.Pod) {
	err := a.cs.CoreV1().Pods(pod.Namespace).Bind(ctx, &v1.Binding{
		ObjectMeta: metav1.ObjectMeta{Namespace: pod.Namespace, Name: pod.Name, UID: pod.UID},
		Target:     v1.ObjectReference{Kind: "Node", Name: a.node},
	}, metav1.CreateOptions{})
	if err != nil && !apierrors.IsConflict(err) && !apierrors.IsNotFound(err) {
		logf("bind %s/%s: %v", pod.Namespace, pod.Name, err)
	}
}

// copyPodShape gives the claim mounted at /data and the ConfigMap mounted at /config, if the pod has both.
func copyPodShape(pod *v1.Pod) (claim, configMap string, ok bool) {
	vols := map[string]v1.Volume{}
	for _, v := range pod.Spec.Volumes {
		vols[v.Name] = v
	}
	for _, c := range pod.Spec.Containers {
		for _, m := range c.VolumeMounts {
			vol := vols[m.Name]
			switch {
			case m.MountPath == "/data" && vol.PersistentVolumeClaim != nil:
				claim = vol.PersistentVolumeClaim.ClaimName
			case m.MountPath == "/config" && vol.ConfigMap != nil:
				configMap = vol.ConfigMap.Name
			}
		}
	}
	return claim, configMap, claim != "" && configMap != ""
}

func containerName(pod *v1.Pod) string {
	if len(pod.Spec.Containers) > 0 {
		return pod.Spec.Containers[0].Name
	}
	return ""
}

func image(pod *v1.Pod) string {
	if len(pod.Spec.Containers) > 0 {
		return pod.Spec.Containers[0].Image
	}
	return ""
}

// setStatus writes the pod's phase and the state of its (first) container.
func (a *agent) setStatus(ctx context.Context, ns, name string, uid types.UID, phase v1.PodPhase, state v1.ContainerState, ready bool) {
	err := retry.RetryOnConflict(retry.DefaultRetry, func() error {
		pod, err := a.cs.CoreV1().Pods(ns).Get(ctx, name, metav1.GetOptions{})
		if err != nil {
			return err
		}
		if pod.UID != uid || pod.DeletionTimestamp != nil {
			return nil
		}
		now := metav1.Now()
		readyStatus := v1.ConditionFalse
		if ready {
			readyStatus = v1.ConditionTrue
		}
		pod.Status.Phase = phase
		pod.Status.HostIP = "127.0.0.1"
		pod.Status.HostIPs = []v1.HostIP{{IP: "127.0.0.1"}}
		pod.Status.PodIP = "127.0.0.1"
		pod.Status.PodIPs = []v1.PodIP{{IP: "127.0.0.1"}}
		if pod.Status.StartTime == nil {
			pod.Status.StartTime = &now
		}
		pod.Status.Conditions = []v1.PodCondition{
			{Type: v1.PodScheduled, Status: v1.ConditionTrue, LastTransitionTime: now},
			{Type: v1.PodInitialized, Status: v1.ConditionTrue, LastTransitionTime: now},
			{Type: v1.ContainersReady, Status: readyStatus, LastTransitionTime: now},
			{Type: v1.PodReady, Status: readyStatus, LastTransitionTime: now},
		}
		pod.Status.ContainerStatuses = []v1.ContainerStatus{{
			Name: containerName(pod), Image: image(pod), ImageID: "", State: state, Ready: ready,
			Started: &ready,
		}}
		_, err = a.cs.CoreV1().Pods(ns).UpdateStatus(ctx, pod, metav1.UpdateOptions{})
		return err
	})
	if err != nil && !apierrors.IsNotFound(err) {
		logf("status of %s/%s: %v", ns, name, err)
	}
}

func waiting(reason, message string) v1.ContainerState {
	return v1.ContainerState{Waiting: &v1.ContainerStateWaiting{Reason: reason, Message: message}}
}

// runPod takes one pod bound to this node through its life: waiting, started, running, and failed when its
// container ends by itself.
func (a *agent) runPod(ctx context.Context, pod *v1.Pod, state *podState) {
	ns, name, uid := pod.Namespace, pod.Name, pod.UID
	behaviour := a.cfg.Images[image(pod)]
	reason := behaviour.WaitingReason
	if reason == "" {
		reason = "ContainerCreating"
	}
	a.setStatus(ctx, ns, name, uid, v1.PodPending, waiting(reason, behaviour.WaitingMessage), false)
	if !sleep(state, time.Duration(behaviour.PendingSeconds*float64(time.Second))) {
		return
	}
	claim, configMap, ok := copyPodShape(pod)
	if !ok {
		// Any other pod "runs" without a process: it only stands for a workload on this node.
		now := metav1.Now()
		a.setStatus(ctx, ns, name, uid, v1.PodRunning, v1.ContainerState{Running: &v1.ContainerStateRunning{StartedAt: now}}, true)
		return
	}
	podDir := filepath.Join(a.scratch, "pods", ns+"_"+name)
	os.RemoveAll(podDir)
	configDir := filepath.Join(podDir, "config")
	os.MkdirAll(configDir, 0o755)
	state.mu.Lock()
	state.configMap, state.configDir = configMap, configDir
	state.mu.Unlock()
	// As the kubelet, wait for the ConfigMap of the volume before the container starts.
	for {
		cm, err := a.cms.ConfigMaps(ns).Get(configMap)
		if err == nil {
			if err := copypod.WriteConfigMapVolume(configDir, cm.Data); err != nil {
				logf("pod %s/%s: %v", ns, name, err)
			}
			break
		}
		if !sleep(state, 200*time.Millisecond) {
			return
		}
	}
	c, err := a.runner.Start(ContainerSpec{
		Key: ns + "/" + name, Image: image(pod), Command: behaviour.Command,
		ClaimDir: filepath.Join(a.scratch, "claims", ns, claim), ConfigDir: configDir,
		StateDir: filepath.Join(podDir, "container"), LogPath: filepath.Join(podDir, "container.log"),
	})
	if err != nil {
		logf("pod %s/%s: %v", ns, name, err)
		a.setStatus(ctx, ns, name, uid, v1.PodFailed, v1.ContainerState{Terminated: &v1.ContainerStateTerminated{
			ExitCode: 128, Reason: "StartError", Message: err.Error()}}, false)
		return
	}
	state.mu.Lock()
	state.container = c
	state.mu.Unlock()
	select {
	case <-state.stopped:
		c.Stop()
		return
	default:
	}
	started := metav1.Now()
	// Running once the SSH server accepts connections.
	if !c.Listening(state.stopped) {
		select {
		case <-state.stopped:
		default:
			a.setStatus(ctx, ns, name, uid, v1.PodFailed, v1.ContainerState{Terminated: &v1.ContainerStateTerminated{
				ExitCode: int32(c.ExitCode()), Reason: "Error", StartedAt: started, FinishedAt: metav1.Now()}}, false)
		}
		return
	}
	a.setStatus(ctx, ns, name, uid, v1.PodRunning, v1.ContainerState{Running: &v1.ContainerStateRunning{StartedAt: started}}, true)
	select {
	case <-state.stopped:
	case <-c.Exited():
		select {
		case <-state.stopped:
		default:
			a.setStatus(ctx, ns, name, uid, v1.PodFailed, v1.ContainerState{Terminated: &v1.ContainerStateTerminated{
				ExitCode: int32(c.ExitCode()), Reason: "Error", StartedAt: started, FinishedAt: metav1.Now()}}, false)
		}
	}
}

// sleep pauses for d; false when the pod is being removed meanwhile.
func sleep(state *podState, d time.Duration) bool {
	if d <= 0 {
		return true
	}
	select {
	case <-state.stopped:
		return false
	case <-time.After(d):
		return true
	}
}

// configMapChanged refreshes the volume of every pod that mounts the ConfigMap, as the kubelet does.
func (a *agent) configMapChanged(cm *v1.ConfigMap) {
	a.mu.Lock()
	var targets []string
	for _, p := range a.running {
		p.mu.Lock()
		if p.namespace == cm.Namespace && p.configMap == cm.Name && p.configDir != "" {
			targets = append(targets, p.configDir)
		}
		p.mu.Unlock()
	}
	a.mu.Unlock()
	for _, dir := range targets {
		if err := copypod.WriteConfigMapVolume(dir, cm.Data); err != nil {
			logf("config map %s/%s: %v", cm.Namespace, cm.Name, err)
		}
	}
}

func (a *agent) stopAll() {
	a.mu.Lock()
	list := make([]*podState, 0, len(a.running))
	for _, p := range a.running {
		list = append(list, p)
	}
	a.running = map[string]*podState{}
	a.mu.Unlock()
	for _, p := range list {
		p.stop()
	}
}

// servePortForward is the kubelet's /portForward/<namespace>/<pod>[/<uid>] endpoint.
func (a *agent) servePortForward(w http.ResponseWriter, req *http.Request) {
	parts := splitPath(req.URL.Path)
	if len(parts) < 3 || len(parts) > 4 {
		http.NotFound(w, req)
		return
	}
	ns, name := parts[1], parts[2]
	a.mu.Lock()
	state := a.running[ns+"/"+name]
	a.mu.Unlock()
	if state == nil {
		http.Error(w, fmt.Sprintf("pod %s/%s is not running on this node", ns, name), http.StatusNotFound)
		return
	}
	opts, err := portforward.NewV4Options(req)
	if err != nil {
		http.Error(w, err.Error(), http.StatusBadRequest)
		return
	}
	portforward.ServePortForward(w, req, &podForwarder{state: state}, ns+"/"+name, state.uid, opts,
		4*time.Hour, 30*time.Second, portforward.SupportedProtocols)
}

// podForwarder relays one forwarded stream to a port of a pod's container.
type podForwarder struct {
	state *podState
}

func (f *podForwarder) PortForward(ctx context.Context, name string, _ types.UID, port int32, stream io.ReadWriteCloser) error {
	defer stream.Close()
	f.state.mu.Lock()
	c := f.state.container
	f.state.mu.Unlock()
	if c == nil {
		return fmt.Errorf("pod %s has no running container", name)
	}
	if port != 22 {
		return fmt.Errorf("pod %s: nothing listens on port %d", name, port)
	}
	conn, err := net.Dial("tcp", c.Target())
	if err != nil {
		return fmt.Errorf("pod %s: %v", name, err)
	}
	defer conn.Close()
	// The relay ends when the container's side ends; the user's half-close passes on as a half-close.
	done := make(chan struct{})
	go func() { io.Copy(conn, stream); conn.(*net.TCPConn).CloseWrite() }()
	go func() { io.Copy(stream, conn); close(done) }()
	select {
	case <-done:
	case <-f.state.stopped:
	case <-c.Exited():
	case <-ctx.Done():
	}
	return nil
}
