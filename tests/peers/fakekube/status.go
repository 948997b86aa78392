package main

import (
	"encoding/json"
	"fmt"
	"net/http"
)

// Status is the API server's Status object.
type Status struct {
	Kind       string                 `json:"kind"`
	APIVersion string                 `json:"apiVersion"`
	Metadata   map[string]interface{} `json:"metadata"`
	Status     string                 `json:"status"`
	Message    string                 `json:"message,omitempty"`
	Reason     string                 `json:"reason,omitempty"`
	Details    map[string]interface{} `json:"details,omitempty"`
	Code       int                    `json:"code"`
}

func failure(code int, reason, message string, details map[string]interface{}) Status {
	return Status{Kind: "Status", APIVersion: "v1", Metadata: map[string]interface{}{}, Status: "Failure",
		Message: message, Reason: reason, Details: details, Code: code}
}

func writeJSON(w http.ResponseWriter, code int, v interface{}) {
	data, err := json.Marshal(v)
	if err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return
	}
	w.Header().Set("Content-Type", "application/json")
	w.Header().Set("Content-Length", fmt.Sprint(len(data)))
	w.WriteHeader(code)
	w.Write(data)
}

func writeStatus(w http.ResponseWriter, s Status) { writeJSON(w, s.Code, s) }

func notFound(resource, name string) Status {
	return failure(404, "NotFound", fmt.Sprintf("%s %q not found", resource, name),
		map[string]interface{}{"name": name, "kind": resource})
}

func alreadyExists(resource, group, name string) Status {
	qualified := resource
	if group != "" {
		qualified = resource + "." + group
	}
	d := map[string]interface{}{"name": name, "kind": resource}
	if group != "" {
		d["group"] = group
	}
	return failure(409, "AlreadyExists", fmt.Sprintf("%s %q already exists", qualified, name), d)
}

func unauthorized() Status { return failure(401, "Unauthorized", "Unauthorized", nil) }

// forbidden gives the authorizer's text, e.g. pods "x" is forbidden: User "bob" cannot get resource
// "pods" in API group "" in the namespace "ns".
func forbidden(user, verb, resource, group, namespace, name string) Status {
	qualified := resource
	if group != "" {
		qualified = resource + "." + group
	}
	subject := qualified
	if name != "" {
		subject = fmt.Sprintf("%s %q", qualified, name)
	}
	scope := "at the cluster scope"
	if namespace != "" {
		scope = fmt.Sprintf("in the namespace %q", namespace)
	}
	msg := fmt.Sprintf("%s is forbidden: User %q cannot %s resource %q in API group %q %s",
		subject, user, verb, resource, group, scope)
	d := map[string]interface{}{"kind": resource}
	if name != "" {
		d["name"] = name
	}
	if group != "" {
		d["group"] = group
	}
	return failure(403, "Forbidden", msg, d)
}
