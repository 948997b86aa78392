package main

import (
	"encoding/json"
	"io/ioutil"
)

// Fault replaces the answer to matching requests.
//
//	mode "status":        reply with Status (code) and Body, as ContentType
//	mode "truncate":      the real reply, cut in half, then the connection closes
//	mode "truncate-json": a complete HTTP reply whose JSON body is cut in half
//	mode "garbage":       200 with a body that is not JSON
//	mode "close":         the connection closes before any reply
//	mode "hold":          no reply ever; the request is logged on arrival (status 0) and again (status -1)
//	                      when the client goes away
//	mode "endless":       200 with a chunked JSON body that never ends (until the client goes away)
type Fault struct {
	Method      string `json:"method"`
	Path        string `json:"path"`
	Query       string `json:"query"` // a text the raw query must hold; "" for any
	Mode        string `json:"mode"`
	Status      int    `json:"status"`
	Body        string `json:"body"`
	ContentType string `json:"contentType"`
	Count       int    `json:"count"` // how many requests it hits; 0 for all
}

type GenerateIngresses struct {
	Count          int    `json:"count"`
	Namespaces     int    `json:"namespaces"`
	RulesPerObject int    `json:"rulesPerObject"`
	HostFormat     string `json:"hostFormat"` // fmt format taking the ingress number and the rule number
}

type Config struct {
	Tokens            map[string]string        `json:"tokens"`    // token -> user
	Basic             map[string]string        `json:"basic"`     // user -> password
	Forbidden         []string                 `json:"forbidden"` // users refused every resource request
	Namespaces        []string                 `json:"namespaces"`
	Ingresses         []map[string]interface{} `json:"ingresses"`
	Pods              []map[string]interface{} `json:"pods"`
	ConfigMaps        []map[string]interface{} `json:"configmaps"`
	GenerateIngresses *GenerateIngresses       `json:"generateIngresses"`
	Faults            []Fault                  `json:"faults"`
	PodPhase          string                   `json:"podPhase"`  // status.phase of created pods; default Pending
	PodRunner         *PodRunnerConfig         `json:"podRunner"` // run copy pods as local sshd processes
}

func loadConfig(path string) (*Config, error) {
	cfg := &Config{}
	if path != "" {
		data, err := ioutil.ReadFile(path)
		if err != nil {
			return nil, err
		}
		if err := json.Unmarshal(data, cfg); err != nil {
			return nil, err
		}
	}
	if cfg.PodPhase == "" {
		cfg.PodPhase = "Pending"
	}
	return cfg, nil
}
