package main

import (
	"bufio"
	"crypto/x509"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"io/ioutil"
	"mime"
	"net"
	"net/http"
	"net/http/httptest"
	"strconv"
	"strings"
	"sync"
	"time"
)

type resourceInfo struct {
	name, group, version, kind string
}

func (r resourceInfo) groupVersion() string {
	if r.group == "" {
		return r.version
	}
	return r.group + "/" + r.version
}

var resourceInfos = map[string]resourceInfo{
	"pods":       {"pods", "", "v1", "Pod"},
	"configmaps": {"configmaps", "", "v1", "ConfigMap"},
	"ingresses":  {"ingresses", "networking.k8s.io", "v1", "Ingress"},
}

// apiRequest is what a handler gets besides the writer and the request.
type apiRequest struct {
	params map[string]string
	user   string
}

type handlerFunc func(w http.ResponseWriter, r *http.Request, a *apiRequest)

// route maps a method and a path pattern ("{x}" segments capture) to a handler. A further subresource
// (for example POST .../pods/{name}/portforward) is one more entry in server.routes.
type route struct {
	method  string
	pattern []string
	handler handlerFunc
}

type server struct {
	cfg       *Config
	store     *store
	log       *requestLog
	routes    []route
	faultMu   sync.Mutex
	faultUsed []int
	forbidden map[string]bool
	runner    *podRunner // nil unless the config asks for one
}

func newServer(cfg *Config, st *store, rlog *requestLog, runner *podRunner) *server {
	s := &server{cfg: cfg, store: st, log: rlog, faultUsed: make([]int, len(cfg.Faults)), forbidden: map[string]bool{},
		runner: runner}
	for _, u := range cfg.Forbidden {
		s.forbidden[u] = true
	}
	s.handle("GET", "/version", s.version)
	s.handle("GET", "/api", s.apiVersions)
	s.handle("GET", "/apis", s.apiGroups)
	s.handle("GET", "/api/v1", s.resourceList("v1"))
	s.handle("GET", "/apis/networking.k8s.io/v1", s.resourceList("networking.k8s.io/v1"))
	for name, info := range resourceInfos {
		prefix := "/api/v1"
		if info.group != "" {
			prefix = "/apis/" + info.groupVersion()
		}
		s.handle("GET", prefix+"/"+name, s.list(info))
		s.handle("GET", prefix+"/namespaces/{namespace}/"+name, s.list(info))
		s.handle("POST", prefix+"/namespaces/{namespace}/"+name, s.create(info))
		s.handle("GET", prefix+"/namespaces/{namespace}/"+name+"/{name}", s.get(info))
		s.handle("PUT", prefix+"/namespaces/{namespace}/"+name+"/{name}", s.update(info))
		s.handle("DELETE", prefix+"/namespaces/{namespace}/"+name+"/{name}", s.remove(info))
	}
	s.handle("POST", "/api/v1/namespaces/{namespace}/pods/{name}/portforward", s.portForward)
	return s
}

func (s *server) handle(method, pattern string, h handlerFunc) {
	s.routes = append(s.routes, route{method, strings.Split(strings.Trim(pattern, "/"), "/"), h})
}

func match(pattern []string, path string) (map[string]string, bool) {
	segs := strings.Split(strings.Trim(path, "/"), "/")
	if len(segs) != len(pattern) {
		return nil, false
	}
	params := map[string]string{}
	for i, p := range pattern {
		if strings.HasPrefix(p, "{") && strings.HasSuffix(p, "}") {
			if segs[i] == "" {
				return nil, false
			}
			params[p[1:len(p)-1]] = segs[i]
		} else if p != segs[i] {
			return nil, false
		}
	}
	return params, true
}

// recorder captures the status of the reply for the request log and passes hijacking on.
type recorder struct {
	http.ResponseWriter
	status int
}

func (r *recorder) WriteHeader(code int) {
	if r.status == 0 {
		r.status = code
	}
	r.ResponseWriter.WriteHeader(code)
}

func (r *recorder) Write(b []byte) (int, error) {
	if r.status == 0 {
		r.status = 200
	}
	return r.ResponseWriter.Write(b)
}

func (r *recorder) Flush() {
	if f, ok := r.ResponseWriter.(http.Flusher); ok {
		f.Flush()
	}
}

func (r *recorder) Hijack() (net.Conn, *bufio.ReadWriter, error) {
	if r.status == 0 {
		r.status = 101
	}
	return r.ResponseWriter.(http.Hijacker).Hijack()
}

func (s *server) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	entry := LogEntry{Method: r.Method, Path: r.URL.EscapedPath(), Query: r.URL.RawQuery, UserAgent: r.UserAgent(),
		Accept: r.Header.Get("Accept"), ContentType: r.Header.Get("Content-Type")}
	if r.TLS != nil {
		entry.SNI = r.TLS.ServerName
	}
	if r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH" {
		body, _ := ioutil.ReadAll(http.MaxBytesReader(w, r.Body, 16<<20))
		entry.Body = string(body)
		r.Body = ioutil.NopCloser(strings.NewReader(entry.Body))
	}
	rec := &recorder{ResponseWriter: w}
	defer func() {
		entry.Status = rec.status
		s.log.write(entry)
	}()

	entry.Auth, entry.User = s.authenticate(r)
	if fault := s.takeFault(r); fault != nil {
		if fault.Mode == "hold" {
			// logged on arrival, so that a test can tell the request is being held
			arrived := entry
			s.log.write(arrived)
		}
		s.applyFault(rec, r, fault, entry.User)
		return
	}
	if entry.User == "" {
		writeStatus(rec, unauthorized())
		return
	}
	for _, rt := range s.routes {
		if rt.method != r.Method {
			continue
		}
		if params, ok := match(rt.pattern, r.URL.Path); ok {
			rt.handler(rec, r, &apiRequest{params: params, user: entry.User})
			return
		}
	}
	writeStatus(rec, failure(404, "NotFound", "the server could not find the requested resource", nil))
}

// authenticate gives the kind of credentials and the user they name ("" when refused or absent).
func (s *server) authenticate(r *http.Request) (string, string) {
	h := r.Header.Get("Authorization")
	switch {
	case strings.HasPrefix(h, "Bearer "):
		return "token", s.cfg.Tokens[strings.TrimPrefix(h, "Bearer ")]
	case strings.HasPrefix(h, "Basic "):
		raw, err := base64.StdEncoding.DecodeString(strings.TrimPrefix(h, "Basic "))
		if err != nil {
			return "basic", ""
		}
		parts := strings.SplitN(string(raw), ":", 2)
		if len(parts) == 2 {
			if pw, ok := s.cfg.Basic[parts[0]]; ok && pw == parts[1] {
				return "basic", parts[0]
			}
		}
		return "basic", ""
	}
	if r.TLS != nil && len(r.TLS.PeerCertificates) > 0 {
		if clientPool == nil {
			return "cert", ""
		}
		leaf := r.TLS.PeerCertificates[0]
		opts := x509.VerifyOptions{Roots: clientPool, Intermediates: x509.NewCertPool(),
			KeyUsages: []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth}}
		for _, c := range r.TLS.PeerCertificates[1:] {
			opts.Intermediates.AddCert(c)
		}
		if _, err := leaf.Verify(opts); err != nil {
			return "cert", ""
		}
		return "cert", leaf.Subject.CommonName
	}
	return "none", ""
}

func (s *server) takeFault(r *http.Request) *Fault {
	s.faultMu.Lock()
	defer s.faultMu.Unlock()
	for i := range s.cfg.Faults {
		f := &s.cfg.Faults[i]
		if (f.Method == "" || f.Method == r.Method) && (f.Path == "" || f.Path == r.URL.Path) &&
			strings.Contains(r.URL.RawQuery, f.Query) {
			if f.Count > 0 && s.faultUsed[i] >= f.Count {
				continue
			}
			s.faultUsed[i]++
			return f
		}
	}
	return nil
}

func (s *server) applyFault(w *recorder, r *http.Request, f *Fault, user string) {
	switch f.Mode {
	case "hold":
		<-r.Context().Done()
		w.status = -1
		panic(http.ErrAbortHandler)
	case "close":
		w.status = -1
		panic(http.ErrAbortHandler)
	case "endless":
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(200)
		chunk := []byte(strings.Repeat(`{"metadata":{"name":"x"}},`, 4096))
		if _, err := w.Write([]byte(`{"items":[`)); err != nil {
			return
		}
		for {
			if _, err := w.Write(chunk); err != nil {
				return
			}
			w.Flush()
		}
	case "garbage":
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(200)
		w.Write([]byte("<html>this is not JSON</html>\n"))
	case "truncate", "truncate-json":
		// The real reply, produced as the request would have been answered without the fault.
		real := httptest.NewRecorder()
		if user == "" {
			user = "fault"
		}
		for _, rt := range s.routes {
			if params, ok := match(rt.pattern, r.URL.Path); ok && rt.method == r.Method {
				rt.handler(real, r, &apiRequest{params: params, user: user})
				break
			}
		}
		body := real.Body.Bytes()
		half := body[:len(body)/2]
		w.Header().Set("Content-Type", "application/json")
		if f.Mode == "truncate" {
			w.Header().Set("Content-Length", fmt.Sprint(len(body)))
			w.WriteHeader(real.Code)
			w.Write(half)
			w.Flush()
			panic(http.ErrAbortHandler)
		}
		w.Header().Set("Content-Length", fmt.Sprint(len(half)))
		w.WriteHeader(real.Code)
		w.Write(half)
	default: // "status"
		ct := f.ContentType
		if ct == "" {
			ct = "text/plain; charset=utf-8"
		}
		w.Header().Set("Content-Type", ct)
		w.WriteHeader(f.Status)
		w.Write([]byte(f.Body))
	}
}

func withKind(o object, info resourceInfo) object {
	out := object{}
	for k, v := range o {
		out[k] = v
	}
	out["kind"] = info.kind
	out["apiVersion"] = info.groupVersion()
	return out
}

func verbOf(r *http.Request, named bool) string {
	switch r.Method {
	case "POST":
		return "create"
	case "PUT":
		return "update"
	case "DELETE":
		return "delete"
	}
	if q := r.URL.Query().Get("watch"); q == "true" || q == "1" {
		return "watch"
	}
	if named {
		return "get"
	}
	return "list"
}

// refused writes the 403 for a user that may not touch resources; it tells whether it did.
func (s *server) refused(w http.ResponseWriter, r *http.Request, a *apiRequest, info resourceInfo) bool {
	if !s.forbidden[a.user] {
		return false
	}
	writeStatus(w, forbidden(a.user, verbOf(r, a.params["name"] != ""), info.name, info.group, a.params["namespace"], a.params["name"]))
	return true
}

func (s *server) list(info resourceInfo) handlerFunc {
	return func(w http.ResponseWriter, r *http.Request, a *apiRequest) {
		if s.refused(w, r, a, info) {
			return
		}
		items, rv := s.store.list(info.name, a.params["namespace"])
		if sel := r.URL.Query().Get("fieldSelector"); strings.HasPrefix(sel, "metadata.name=") {
			want := strings.TrimPrefix(sel, "metadata.name=")
			var kept []object
			for _, o := range items {
				if _, name := metaOf(o); name == want {
					kept = append(kept, o)
				}
			}
			items = kept
		}
		if verbOf(r, false) == "watch" {
			// No changes are ever announced: the watch stays open until the client leaves.
			w.Header().Set("Content-Type", "application/json")
			w.WriteHeader(200)
			w.(http.Flusher).Flush()
			select {
			case <-r.Context().Done():
			case <-time.After(30 * time.Second):
			}
			return
		}
		if items == nil {
			items = []object{}
		}
		// Pages: "limit" cuts the list; "continue" carries the offset of the next page.
		listMeta := object{"resourceVersion": rv}
		offset, _ := strconv.Atoi(r.URL.Query().Get("continue"))
		if offset > 0 && offset <= len(items) {
			items = items[offset:]
		}
		if limit, _ := strconv.Atoi(r.URL.Query().Get("limit")); limit > 0 && limit < len(items) {
			listMeta["remainingItemCount"] = len(items) - limit
			listMeta["continue"] = strconv.Itoa(offset + limit)
			items = items[:limit]
		}
		writeJSON(w, 200, object{"kind": info.kind + "List", "apiVersion": info.groupVersion(),
			"metadata": listMeta, "items": items})
	}
}

func (s *server) get(info resourceInfo) handlerFunc {
	return func(w http.ResponseWriter, r *http.Request, a *apiRequest) {
		if s.refused(w, r, a, info) {
			return
		}
		o, ok := s.store.get(info.name, a.params["namespace"], a.params["name"])
		if !ok {
			writeStatus(w, notFound(info.name, a.params["name"]))
			return
		}
		writeJSON(w, 200, withKind(o, info))
	}
}

// decodeObject reads the request's object and checks its namespace and name against the path.
func (s *server) decodeObject(w http.ResponseWriter, r *http.Request, a *apiRequest, info resourceInfo) (object, string, bool) {
	// The fake reads JSON bodies only; other media types get the API server's own refusal (415), on which
	// clients that sent protobuf send JSON again.
	if mt, _, _ := mime.ParseMediaType(r.Header.Get("Content-Type")); mt != "" && mt != "application/json" {
		writeStatus(w, failure(415, "UnsupportedMediaType", "the body of the request was in an unknown format - accepted media types include: application/json", nil))
		return nil, "", false
	}
	var o object
	if err := json.NewDecoder(r.Body).Decode(&o); err != nil || o == nil {
		msg := "the object provided is not valid JSON"
		if err != nil {
			msg = err.Error()
		}
		writeStatus(w, failure(400, "BadRequest", msg, nil))
		return nil, "", false
	}
	ns := a.params["namespace"]
	m := meta(o)
	if bodyNS, _ := m["namespace"].(string); bodyNS != "" && bodyNS != ns {
		writeStatus(w, failure(400, "BadRequest", "the namespace of the provided object does not match the namespace sent on the request", nil))
		return nil, "", false
	}
	m["namespace"] = ns
	name, _ := m["name"].(string)
	if name == "" {
		writeStatus(w, failure(422, "Invalid", fmt.Sprintf("%s %q is invalid: metadata.name: Required value: name or generateName is required", info.kind, ""), nil))
		return nil, "", false
	}
	if pathName := a.params["name"]; pathName != "" && pathName != name {
		writeStatus(w, failure(400, "BadRequest", "the name of the object ("+name+") does not match the name on the URL ("+pathName+")", nil))
		return nil, "", false
	}
	if !s.store.hasNamespace(ns) {
		writeStatus(w, notFound("namespaces", ns))
		return nil, "", false
	}
	delete(o, "kind")
	delete(o, "apiVersion")
	return o, name, true
}

func (s *server) create(info resourceInfo) handlerFunc {
	return func(w http.ResponseWriter, r *http.Request, a *apiRequest) {
		if s.refused(w, r, a, info) {
			return
		}
		o, name, ok := s.decodeObject(w, r, a, info)
		if !ok {
			return
		}
		if !s.store.create(info.name, a.params["namespace"], name, o) {
			writeStatus(w, alreadyExists(info.name, info.group, name))
			return
		}
		if info.name == "pods" {
			s.runner.podCreated(a.params["namespace"], name, o)
			o, _ = s.store.get(info.name, a.params["namespace"], name)
		}
		writeJSON(w, 201, withKind(o, info))
	}
}

func (s *server) update(info resourceInfo) handlerFunc {
	return func(w http.ResponseWriter, r *http.Request, a *apiRequest) {
		if s.refused(w, r, a, info) {
			return
		}
		o, name, ok := s.decodeObject(w, r, a, info)
		if !ok {
			return
		}
		if !s.store.update(info.name, a.params["namespace"], name, o) {
			writeStatus(w, notFound(info.name, name))
			return
		}
		if info.name == "configmaps" {
			s.runner.configMapUpdated(a.params["namespace"], name, o)
		}
		writeJSON(w, 200, withKind(o, info))
	}
}

func (s *server) remove(info resourceInfo) handlerFunc {
	return func(w http.ResponseWriter, r *http.Request, a *apiRequest) {
		if s.refused(w, r, a, info) {
			return
		}
		o, ok := s.store.remove(info.name, a.params["namespace"], a.params["name"])
		if !ok {
			writeStatus(w, notFound(info.name, a.params["name"]))
			return
		}
		if info.name == "pods" {
			s.runner.podDeleted(a.params["namespace"], a.params["name"])
			out := withKind(o, info)
			m := object{}
			for k, v := range meta(o) {
				m[k] = v
			}
			m["deletionTimestamp"] = time.Now().UTC().Format(time.RFC3339)
			m["deletionGracePeriodSeconds"] = 30
			out["metadata"] = m
			writeJSON(w, 200, out)
			return
		}
		writeJSON(w, 200, Status{Kind: "Status", APIVersion: "v1", Metadata: map[string]interface{}{}, Status: "Success",
			Details: map[string]interface{}{"name": a.params["name"], "kind": info.name, "uid": meta(o)["uid"]}})
	}
}

// portForward serves the pod's port-forward subresource; only a pod run by the pod runner listens.
func (s *server) portForward(w http.ResponseWriter, r *http.Request, a *apiRequest) {
	info := resourceInfos["pods"]
	if s.refused(w, r, a, info) {
		return
	}
	ns, name := a.params["namespace"], a.params["name"]
	if _, ok := s.store.get("pods", ns, name); !ok {
		writeStatus(w, notFound("pods", name))
		return
	}
	h := s.runner.handler(ns, name)
	if h == nil {
		http.Error(w, fmt.Sprintf("pod %s/%s is not running", ns, name), http.StatusInternalServerError)
		return
	}
	h.ServePortForward(w, r, ns, name)
}

func (s *server) version(w http.ResponseWriter, r *http.Request, a *apiRequest) {
	writeJSON(w, 200, object{"major": "1", "minor": "29", "gitVersion": "v1.29.0-fakekube", "platform": "linux/amd64"})
}

func (s *server) apiVersions(w http.ResponseWriter, r *http.Request, a *apiRequest) {
	writeJSON(w, 200, object{"kind": "APIVersions", "versions": []string{"v1"},
		"serverAddressByClientCIDRs": []object{{"clientCIDR": "0.0.0.0/0", "serverAddress": r.Host}}})
}

func (s *server) apiGroups(w http.ResponseWriter, r *http.Request, a *apiRequest) {
	gv := object{"groupVersion": "networking.k8s.io/v1", "version": "v1"}
	writeJSON(w, 200, object{"kind": "APIGroupList", "apiVersion": "v1", "groups": []object{
		{"name": "networking.k8s.io", "versions": []object{gv}, "preferredVersion": gv}}})
}

func (s *server) resourceList(groupVersion string) handlerFunc {
	return func(w http.ResponseWriter, r *http.Request, a *apiRequest) {
		verbs := []string{"create", "delete", "get", "list", "update", "watch"}
		var resources []object
		if groupVersion == "v1" {
			resources = []object{
				{"name": "pods", "singularName": "pod", "namespaced": true, "kind": "Pod", "verbs": verbs, "shortNames": []string{"po"}},
				{"name": "pods/portforward", "singularName": "", "namespaced": true, "kind": "PodPortForwardOptions", "verbs": []string{"create", "get"}},
				{"name": "configmaps", "singularName": "configmap", "namespaced": true, "kind": "ConfigMap", "verbs": verbs, "shortNames": []string{"cm"}},
			}
		} else {
			resources = []object{
				{"name": "ingresses", "singularName": "ingress", "namespaced": true, "kind": "Ingress", "verbs": verbs, "shortNames": []string{"ing"}},
			}
		}
		writeJSON(w, 200, object{"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": groupVersion, "resources": resources})
	}
}
