package main

import (
	"crypto/rand"
	"encoding/hex"
	"fmt"
	"sort"
	"strconv"
	"sync"
	"time"
)

type object = map[string]interface{}

// store keeps the objects of each resource by namespace and name.
type store struct {
	mu         sync.Mutex
	namespaces map[string]bool
	objects    map[string]map[string]object // resource -> "namespace/name" -> object
	version    int
	podPhase   string
}

func newStore(cfg *Config) *store {
	s := &store{namespaces: map[string]bool{}, objects: map[string]map[string]object{
		"ingresses": {}, "pods": {}, "configmaps": {}}, podPhase: cfg.PodPhase}
	for _, ns := range cfg.Namespaces {
		s.namespaces[ns] = true
	}
	seed := func(resource string, items []map[string]interface{}) {
		for _, o := range items {
			ns, name := metaOf(o)
			if ns == "" {
				ns = "default"
				meta(o)["namespace"] = ns
			}
			s.namespaces[ns] = true
			s.stamp(o)
			s.objects[resource][ns+"/"+name] = o
		}
	}
	seed("ingresses", cfg.Ingresses)
	seed("pods", cfg.Pods)
	seed("configmaps", cfg.ConfigMaps)
	if g := cfg.GenerateIngresses; g != nil {
		s.generate(g)
	}
	return s
}

func (s *store) generate(g *GenerateIngresses) {
	nsCount, rules, format := g.Namespaces, g.RulesPerObject, g.HostFormat
	if nsCount <= 0 {
		nsCount = 1
	}
	if rules <= 0 {
		rules = 1
	}
	if format == "" {
		format = "host-%06d-%d.example.test"
	}
	for i := 0; i < g.Count; i++ {
		ns := fmt.Sprintf("ns-%03d", i%nsCount)
		s.namespaces[ns] = true
		var rs []interface{}
		for r := 0; r < rules; r++ {
			rs = append(rs, object{"host": fmt.Sprintf(format, i, r), "http": object{"paths": []interface{}{
				object{"path": "/", "pathType": "Prefix", "backend": object{"service": object{
					"name": "web", "port": object{"number": 80}}}}}}})
		}
		o := object{"metadata": object{"namespace": ns, "name": fmt.Sprintf("ing-%06d", i)},
			"spec": object{"ingressClassName": "nginx", "rules": rs}}
		s.stamp(o)
		s.objects["ingresses"][ns+"/"+fmt.Sprintf("ing-%06d", i)] = o
	}
}

func meta(o object) object {
	m, ok := o["metadata"].(map[string]interface{})
	if !ok {
		m = object{}
		o["metadata"] = m
	}
	return m
}

func metaOf(o object) (string, string) {
	m := meta(o)
	ns, _ := m["namespace"].(string)
	name, _ := m["name"].(string)
	return ns, name
}

func (s *store) stamp(o object) {
	s.version++
	m := meta(o)
	if uid, ok := m["uid"]; !ok || uid == nil || uid == "" {
		b := make([]byte, 16)
		rand.Read(b)
		m["uid"] = hex.EncodeToString(b)
	}
	if ts, ok := m["creationTimestamp"]; !ok || ts == nil {
		m["creationTimestamp"] = time.Now().UTC().Format(time.RFC3339)
	}
	m["resourceVersion"] = strconv.Itoa(s.version)
}

// list gives the objects of resource in namespace ("" for all), ordered by namespace and name as the
// API server's storage orders them.
func (s *store) list(resource, namespace string) ([]object, string) {
	s.mu.Lock()
	defer s.mu.Unlock()
	keys := make([]string, 0, len(s.objects[resource]))
	for k, o := range s.objects[resource] {
		ns, _ := metaOf(o)
		if namespace == "" || ns == namespace {
			keys = append(keys, k)
		}
	}
	sort.Strings(keys)
	out := make([]object, 0, len(keys))
	for _, k := range keys {
		out = append(out, s.objects[resource][k])
	}
	return out, strconv.Itoa(s.version)
}

func (s *store) get(resource, namespace, name string) (object, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	o, ok := s.objects[resource][namespace+"/"+name]
	return o, ok
}

func (s *store) hasNamespace(ns string) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.namespaces[ns]
}

// create stores o unless an object of that name exists; it fills in the fields the server owns.
func (s *store) create(resource, namespace, name string, o object) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	key := namespace + "/" + name
	if _, exists := s.objects[resource][key]; exists {
		return false
	}
	if resource == "pods" {
		st, _ := o["status"].(map[string]interface{})
		if st == nil {
			st = object{}
			o["status"] = st
		}
		if _, ok := st["phase"]; !ok {
			st["phase"] = s.podPhase
		}
	}
	s.stamp(o)
	s.objects[resource][key] = o
	return true
}

func (s *store) update(resource, namespace, name string, o object) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	key := namespace + "/" + name
	old, exists := s.objects[resource][key]
	if !exists {
		return false
	}
	m := meta(o)
	om := meta(old)
	m["uid"] = om["uid"]
	m["creationTimestamp"] = om["creationTimestamp"]
	s.stamp(o)
	s.objects[resource][key] = o
	return true
}

// setPhase sets status.phase of a pod. The stored object is replaced, not changed, because replies may
// still be encoding the old one.
func (s *store) setPhase(namespace, name, phase string) {
	s.setStatus(namespace, name, func(o, st object) { st["phase"] = phase })
}

// setContainerWaiting makes a pod Pending with each of its containers waiting for the reason, as the
// node reports it (image, reason, message).
func (s *store) setContainerWaiting(namespace, name, reason, message string) {
	s.setStatus(namespace, name, func(o, st object) {
		st["phase"] = "Pending"
		spec, _ := o["spec"].(map[string]interface{})
		containers, _ := spec["containers"].([]interface{})
		statuses := []interface{}{}
		for _, c := range containers {
			cm, _ := c.(map[string]interface{})
			statuses = append(statuses, object{
				"name": cm["name"], "image": cm["image"], "imageID": "", "ready": false, "restartCount": 0,
				"started": false,
				"state":   object{"waiting": object{"reason": reason, "message": message}},
			})
		}
		st["containerStatuses"] = statuses
	})
}

// setStatus replaces a pod by a copy whose status edit changed.
func (s *store) setStatus(namespace, name string, edit func(o, st object)) {
	s.mu.Lock()
	defer s.mu.Unlock()
	key := namespace + "/" + name
	o, ok := s.objects["pods"][key]
	if !ok {
		return
	}
	n := object{}
	for k, v := range o {
		n[k] = v
	}
	m := object{}
	for k, v := range meta(o) {
		m[k] = v
	}
	n["metadata"] = m
	st := object{}
	if old, _ := o["status"].(map[string]interface{}); old != nil {
		for k, v := range old {
			st[k] = v
		}
	}
	edit(o, st)
	n["status"] = st
	s.stamp(n)
	s.objects["pods"][key] = n
}

func (s *store) remove(resource, namespace, name string) (object, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	key := namespace + "/" + name
	o, ok := s.objects[resource][key]
	if ok {
		delete(s.objects[resource], key)
	}
	return o, ok
}
