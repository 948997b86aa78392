// spdyserver: a test API server that serves a pod's GET and its port-forward subresource over
// HTTPS with a bearer token, relaying forwarded connections to local TCP targets.
//
//	spdyserver -cert c.pem -key k.pem -token T -target 22=127.0.0.1:2222 [-listen 127.0.0.1:0] [-port-file f]
//
// Pod names choose refusals: "missing-*" 404 Status, "forbidden-*" 403 Status, "pending-*" 500 text,
// "noproto-*" a 101 without the protocol header. The port-forward subresource takes the SPDY upgrade
// (POST) and the WebSocket tunnel (GET), whose faults pod names choose too (portforward/websocket.go).
// POST /debug/drop?mode=reset|close drops every session; GET /debug/stats gives the counters.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"time"

	"orvane/peers/spdyserver/portforward"
)

type targetFlags map[int]string

func (t targetFlags) String() string { return fmt.Sprint(map[int]string(t)) }
func (t targetFlags) Set(v string) error {
	i := strings.Index(v, "=")
	if i < 0 {
		return fmt.Errorf("want PORT=HOST:PORT")
	}
	p, err := strconv.Atoi(v[:i])
	if err != nil {
		return err
	}
	t[p] = v[i+1:]
	return nil
}

func main() {
	targets := targetFlags{}
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	cert := flag.String("cert", "", "server certificate (PEM)")
	key := flag.String("key", "", "server key (PEM)")
	token := flag.String("token", "", "the bearer token every request must carry")
	portFile := flag.String("port-file", "", "file that receives the port listened on")
	protocols := flag.String("protocols", portforward.Protocol, "accepted stream protocols, comma separated")
	idle := flag.Duration("idle-timeout", 0, "end sessions idle this long")
	flag.Var(targets, "target", "PORT=HOST:PORT: relay connections to pod port PORT to HOST:PORT (repeatable)")
	flag.Parse()

	opts := portforward.Options{Targets: targets, Protocols: strings.Split(*protocols, ","), IdleTimeout: *idle}
	handler := portforward.New(opts)
	noProto := portforward.New(portforward.Options{Targets: targets, NoProtocolHeader: true})

	mux := http.NewServeMux()
	mux.HandleFunc("/debug/drop", func(w http.ResponseWriter, r *http.Request) {
		n := handler.DropSessions(r.URL.Query().Get("mode"))
		fmt.Fprintf(w, "%d\n", n)
	})
	mux.HandleFunc("/debug/stats", func(w http.ResponseWriter, r *http.Request) {
		json.NewEncoder(w).Encode(handler.GetStats())
	})
	// Discovery, as kubectl asks for it before it names a pod.
	jsonReply := func(v interface{}) http.HandlerFunc {
		return func(w http.ResponseWriter, r *http.Request) {
			w.Header().Set("Content-Type", "application/json")
			json.NewEncoder(w).Encode(v)
		}
	}
	mux.HandleFunc("/api", jsonReply(map[string]interface{}{"kind": "APIVersions", "versions": []string{"v1"},
		"serverAddressByClientCIDRs": []interface{}{map[string]string{"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1"}}}))
	mux.HandleFunc("/apis", jsonReply(map[string]interface{}{"kind": "APIGroupList", "apiVersion": "v1", "groups": []interface{}{}}))
	mux.HandleFunc("/api/v1", jsonReply(map[string]interface{}{"kind": "APIResourceList", "groupVersion": "v1",
		"resources": []interface{}{
			map[string]interface{}{"name": "pods", "singularName": "pod", "namespaced": true, "kind": "Pod",
				"verbs": []string{"get", "list"}, "shortNames": []string{"po"}},
			map[string]interface{}{"name": "pods/portforward", "singularName": "", "namespaced": true,
				"kind": "PodPortForwardOptions", "verbs": []string{"create", "get"}},
		}}))
	mux.HandleFunc("/api/v1/namespaces/", func(w http.ResponseWriter, r *http.Request) {
		// /api/v1/namespaces/<ns>/pods/<pod>[/portforward]
		parts := strings.Split(strings.TrimPrefix(r.URL.Path, "/api/v1/namespaces/"), "/")
		if len(parts) < 3 || parts[1] != "pods" {
			portforward.WriteStatus(w, 404, "NotFound", "the server could not find the requested resource")
			return
		}
		ns, pod := parts[0], parts[2]
		if strings.HasPrefix(pod, "missing-") {
			portforward.WriteStatus(w, 404, "NotFound", fmt.Sprintf("pods %q not found", pod))
			return
		}
		switch {
		case len(parts) == 3 && r.Method == http.MethodGet:
			phase := "Running"
			if strings.HasPrefix(pod, "pending-") {
				phase = "Pending"
			}
			w.Header().Set("Content-Type", "application/json")
			json.NewEncoder(w).Encode(map[string]interface{}{
				"kind": "Pod", "apiVersion": "v1",
				"metadata": map[string]interface{}{"name": pod, "namespace": ns, "uid": "00000000-0000-0000-0000-000000000001"},
				"spec":     map[string]interface{}{"containers": []interface{}{map[string]interface{}{"name": "ssh", "image": "test"}}},
				"status":   map[string]interface{}{"phase": phase},
			})
		case len(parts) == 4 && parts[3] == "portforward" && (r.Method == http.MethodPost || r.Method == http.MethodGet):
			switch {
			case strings.HasPrefix(pod, "forbidden-"):
				portforward.WriteStatus(w, 403, "Forbidden", fmt.Sprintf(
					"pods %q is forbidden: User \"test\" cannot create resource \"pods/portforward\" in API group \"\" in the namespace %q", pod, ns))
			case strings.HasPrefix(pod, "pending-"):
				http.Error(w, fmt.Sprintf("pod %s/%s is not running", ns, pod), http.StatusInternalServerError)
			case strings.HasPrefix(pod, "noproto-"):
				noProto.ServePortForward(w, r, ns, pod)
			default:
				handler.ServePortForward(w, r, ns, pod)
			}
		default:
			portforward.WriteStatus(w, 405, "MethodNotAllowed", "the server does not allow this method on the requested resource")
		}
	})

	auth := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if r.Header.Get("Authorization") != "Bearer "+*token {
			portforward.WriteStatus(w, 401, "Unauthorized", "Unauthorized")
			return
		}
		mux.ServeHTTP(w, r)
	})

	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	port := ln.Addr().(*net.TCPAddr).Port
	if *portFile != "" {
		if err := os.WriteFile(*portFile+".tmp", []byte(strconv.Itoa(port)), 0o644); err != nil {
			log.Fatal(err)
		}
		os.Rename(*portFile+".tmp", *portFile)
	}
	srv := &http.Server{Handler: auth, ReadHeaderTimeout: 30 * time.Second, ErrorLog: log.New(os.Stderr, "spdyserver: ", 0)}
	log.Fatal(srv.ServeTLS(ln, *cert, *key))
}
