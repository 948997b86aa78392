#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace orvane {

// The Kubernetes objects the tool reads and writes, with exactly the fields it uses. Serialising writes
// only the fields that are set (non-empty), so the API server's defaults apply to the rest.

struct ObjectMeta {
    std::string namespace_;
    std::string name;
};

struct ContainerPort {
    std::string name;
    std::int32_t containerPort = 0;
};

struct VolumeMount {
    std::string name;
    std::string mountPath;
};

struct Container {
    std::string name;
    std::string image;
    std::string imagePullPolicy;
    std::vector<ContainerPort> ports;
    std::vector<VolumeMount> volumeMounts;
};

struct ConfigMapVolumeSource {
    std::string name;
};

struct PersistentVolumeClaimVolumeSource {
    std::string claimName;
};

struct Volume {
    std::string name;
    std::optional<ConfigMapVolumeSource> configMap;
    std::optional<PersistentVolumeClaimVolumeSource> persistentVolumeClaim;
};

struct PodSpec {
    std::string restartPolicy;
    std::map<std::string, std::string> nodeSelector;
    std::string nodeName;
    std::vector<Container> containers;
    std::vector<Volume> volumes;
};

// One container's status as the node reports it; only the state "waiting" is read.
struct ContainerStatus {
    std::string name;
    std::string image;
    std::string waitingReason;  // empty unless the container is waiting
    std::string waitingMessage;
};

struct PodStatus {
    std::string phase;
    std::vector<ContainerStatus> containerStatuses;
};

struct Pod {
    ObjectMeta metadata;
    PodSpec spec;
    PodStatus status;
};

struct ConfigMap {
    ObjectMeta metadata;
    std::map<std::string, std::string> data;
};

// The Status object the API server sends with a failed request.
struct Status {
    std::string status;
    std::string message;
    std::string reason;
    int code = 0;
};

nlohmann::json podToJson(const Pod& pod);
nlohmann::json configMapToJson(const ConfigMap& configMap);

// The text of a JSON value that goes out in a request; an error text, never an exception, when a text in it
// is not valid UTF-8.
tl::expected<std::string, std::string> jsonRequestText(const nlohmann::json& j);

// Decoders of the published representations; an error text names what did not fit. Unknown fields are
// ignored, absent ones stay empty.
tl::expected<Pod, std::string> podFromJson(const nlohmann::json& j);
tl::expected<ConfigMap, std::string> configMapFromJson(const nlohmann::json& j);
tl::expected<std::vector<Pod>, std::string> podListFromJson(const nlohmann::json& j);
// A Status when j is one (kind "Status"), else nothing.
std::optional<Status> statusFromJson(const nlohmann::json& j);

}  // namespace orvane
