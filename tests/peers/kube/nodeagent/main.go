// Command nodeagent stands in for a node of a test cluster: it registers a Node whose kubelet endpoint is on
// loopback, binds the pods that name no node to itself (in place of the scheduler), runs copy pods (a pod that
// mounts a ConfigMap at /config and a claim at /data) as containers of the copy image, reports their phases and container
// states, and serves the kubelet's port-forward endpoint over TLS with the kubelet's own port-forward code.
//
// It prints "READY <port>" on standard output once the Node is registered and the endpoint listens.
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strings"
	"syscall"
	"time"

	v1 "k8s.io/api/core/v1"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/clientcmd"
	"orvane/peers/podsandbox"
)

// ImageBehaviour changes what the agent does with a copy pod of one image.
type ImageBehaviour struct {
	// PendingSeconds: the container waits this long (state waiting, WaitingReason) before it starts.
	PendingSeconds float64 `json:"pendingSeconds"`
	// WaitingReason, WaitingMessage: the reason ("ContainerCreating" when empty) and message of the
	// waiting container, as a node reports a container whose image cannot be pulled.
	WaitingReason  string `json:"waitingReason"`
	WaitingMessage string `json:"waitingMessage"`
	// Command replaces the image's entrypoint, run in the image's root filesystem (for a container that
	// fails).
	Command []string `json:"command"`
}

// Config is the agent's JSON configuration.
type Config struct {
	Images map[string]ImageBehaviour `json:"images"`
}

func main() {
	// A copy pod's container starts as this binary again; that never returns.
	podsandbox.Init()
	kubeconfig := flag.String("kubeconfig", "", "credentials of the agent (needs to bind pods and update their status)")
	nodeName := flag.String("node-name", "node-a", "name of the Node")
	port := flag.Int("port", 0, "port of the kubelet endpoint on 127.0.0.1 (0: any free one)")
	certFile := flag.String("tls-cert", "", "serving certificate of the kubelet endpoint")
	keyFile := flag.String("tls-key", "", "its key")
	clientCA := flag.String("client-ca", "", "CA of the API server's client certificate")
	imageLayout := flag.String("image-layout", "", "OCI image layout of the copy pods' image (none: copy pods fail to start)")
	imageTag := flag.String("image-tag", "", "its tag (may be empty when the layout holds one image)")
	imageRootfs := flag.String("image-rootfs", "", "the folder where the image's layers were unpacked")
	scratch := flag.String("scratch", "", "claims/<namespace>/<claim>, pods/<namespace>_<pod>/")
	configFile := flag.String("config", "", "JSON configuration (optional)")
	flag.Parse()

	runner := sandboxRunner{}
	if *imageLayout != "" {
		img, err := podsandbox.LoadImage(*imageLayout, *imageTag, *imageRootfs)
		if err != nil {
			fatal("image: %v", err)
		}
		runner.image = img
	}
	cfg := Config{}
	if *configFile != "" {
		data, err := os.ReadFile(*configFile)
		if err == nil {
			err = json.Unmarshal(data, &cfg)
		}
		if err != nil {
			fatal("config: %v", err)
		}
	}
	restConfig, err := clientcmd.BuildConfigFromFlags("", *kubeconfig)
	if err != nil {
		fatal("kubeconfig: %v", err)
	}
	restConfig.QPS, restConfig.Burst = 200, 400
	cs, err := kubernetes.NewForConfig(restConfig)
	if err != nil {
		fatal("client: %v", err)
	}

	ln, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", *port))
	if err != nil {
		fatal("listen: %v", err)
	}
	listenPort := ln.Addr().(*net.TCPAddr).Port

	ctx, cancel := signal.NotifyContext(context.Background(), syscall.SIGTERM, syscall.SIGINT)
	defer cancel()
	if err := registerNode(ctx, cs, *nodeName, listenPort); err != nil {
		fatal("register node: %v", err)
	}

	a := newAgent(cs, *nodeName, cfg, runner, *scratch)
	srv, err := servingServer(a, *certFile, *keyFile, *clientCA)
	if err != nil {
		fatal("tls: %v", err)
	}
	go func() {
		if err := srv.ServeTLS(ln, "", ""); err != nil && err != http.ErrServerClosed {
			fatal("serve: %v", err)
		}
	}()
	if err := a.run(ctx); err != nil {
		fatal("watch: %v", err)
	}
	fmt.Printf("READY %d\n", listenPort)
	os.Stdout.Sync()
	<-ctx.Done()
	srv.Close()
	a.stopAll()
}

func fatal(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "nodeagent: "+format+"\n", args...)
	os.Exit(1)
}

func registerNode(ctx context.Context, cs kubernetes.Interface, name string, port int) error {
	node := &v1.Node{
		ObjectMeta: metav1.ObjectMeta{Name: name, Labels: map[string]string{
			"kubernetes.io/hostname": name, "kubernetes.io/os": "linux", "kubernetes.io/arch": "amd64"}},
	}
	created, err := cs.CoreV1().Nodes().Create(ctx, node, metav1.CreateOptions{})
	if err != nil {
		return err
	}
	now := metav1.Now()
	capacity := v1.ResourceList{
		v1.ResourceCPU: resource.MustParse("2"), v1.ResourceMemory: resource.MustParse("4Gi"),
		v1.ResourcePods: resource.MustParse("110"),
	}
	created.Status = v1.NodeStatus{
		Capacity:    capacity,
		Allocatable: capacity,
		Phase:       v1.NodeRunning,
		Conditions: []v1.NodeCondition{{Type: v1.NodeReady, Status: v1.ConditionTrue, Reason: "KubeletReady",
			Message: "the node agent is ready", LastHeartbeatTime: now, LastTransitionTime: now}},
		Addresses: []v1.NodeAddress{{Type: v1.NodeInternalIP, Address: "127.0.0.1"},
			{Type: v1.NodeHostName, Address: name}},
		DaemonEndpoints: v1.NodeDaemonEndpoints{KubeletEndpoint: v1.DaemonEndpoint{Port: int32(port)}},
		NodeInfo:        v1.NodeSystemInfo{OperatingSystem: "linux", Architecture: "amd64", KubeletVersion: "v1.34.4"},
	}
	_, err = cs.CoreV1().Nodes().UpdateStatus(ctx, created, metav1.UpdateOptions{})
	return err
}

// servingServer is the kubelet endpoint: TLS, the API server's client certificate required.
func servingServer(a *agent, certFile, keyFile, clientCAFile string) (*http.Server, error) {
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		return nil, err
	}
	pem, err := os.ReadFile(clientCAFile)
	if err != nil {
		return nil, err
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		return nil, fmt.Errorf("no certificate in %s", clientCAFile)
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/portForward/", a.servePortForward)
	mux.HandleFunc("/healthz", func(w http.ResponseWriter, _ *http.Request) { w.Write([]byte("ok")) })
	return &http.Server{
		Handler:   mux,
		TLSConfig: &tls.Config{Certificates: []tls.Certificate{cert}, ClientCAs: pool, ClientAuth: tls.RequireAndVerifyClientCert},
		ErrorLog:  nil,
	}, nil
}

func splitPath(p string) []string {
	return strings.Split(strings.Trim(p, "/"), "/")
}

var _ = time.Second
