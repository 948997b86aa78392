/*
 * Converts between nlohmann JSON and the Pod, ConfigMap and Status types. Decoders read through
 * member and the get helpers, which treat a missing or null field as empty and throw DecodeError
 * on a wrong type. The public decoders wrap that work in decoding, which turns DecodeError and
 * json exceptions into an error text. Encoders write only the fields that are set. jsonRequestText
 * turns the dump of a request into text or an error.
 */
#include "kube/objects.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace orvane {

using nlohmann::json;

namespace {

// Thrown inside this file only; every public decoder turns it into an error text.
struct DecodeError {
    std::string text;
};

// A non-object parent and a null value both count as absent, so every getter returns its empty
// default for them.
const json* member(const json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string getString(const json& j, const char* key) {
    const json* v = member(j, key);
    if (v == nullptr) return "";
    if (!v->is_string()) throw DecodeError{fmt::format("field {} is not a string", key)};
    return v->get<std::string>();
}

// Only JSON integers pass; 80.0 or "80" is refused.
std::int64_t getInt(const json& j, const char* key) {
    const json* v = member(j, key);
    if (v == nullptr) return 0;
    if (!v->is_number_integer()) throw DecodeError{fmt::format("field {} is not an integer", key)};
    return v->get<std::int64_t>();
}

// The static empty object lets this return a reference in every case, and that reference outlives
// the call.
const json& getObject(const json& j, const char* key) {
    static const json empty = json::object();
    const json* v = member(j, key);
    if (v == nullptr) return empty;
    if (!v->is_object()) throw DecodeError{fmt::format("field {} is not an object", key)};
    return *v;
}

const json& getArray(const json& j, const char* key) {
    static const json empty = json::array();
    const json* v = member(j, key);
    if (v == nullptr) return empty;
    if (!v->is_array()) throw DecodeError{fmt::format("field {} is not an array", key)};
    return *v;
}

// Keys come out sorted, since the result is a std::map. Every value must be a string, and the
// error names the key path, as in "data.x".
std::map<std::string, std::string> getStringMap(const json& j, const char* key) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : getObject(j, key).items()) {
        if (!v.is_string()) throw DecodeError{fmt::format("field {}.{} is not a string", key, k)};
        out.emplace(k, v.get<std::string>());
    }
    return out;
}

ObjectMeta metaFrom(const json& obj) {
    const json& m = getObject(obj, "metadata");
    return ObjectMeta{getString(m, "namespace"), getString(m, "name")};
}

// Empty fields are left out, so a default ObjectMeta encodes as {}.
json metaToJson(const ObjectMeta& m) {
    json out = json::object();
    if (!m.namespace_.empty()) out["namespace"] = m.namespace_;
    if (!m.name.empty()) out["name"] = m.name;
    return out;
}

Pod podFrom(const json& j) {
    if (!j.is_object()) throw DecodeError{"a pod is not an object"};
    Pod pod;
    pod.metadata = metaFrom(j);
    const json& spec = getObject(j, "spec");
    pod.spec.restartPolicy = getString(spec, "restartPolicy");
    pod.spec.nodeSelector = getStringMap(spec, "nodeSelector");
    pod.spec.nodeName = getString(spec, "nodeName");
    for (const json& c : getArray(spec, "containers")) {
        Container container{getString(c, "name"), getString(c, "image"), getString(c, "imagePullPolicy"), {}, {}};
        for (const json& p : getArray(c, "ports")) {
            // Each port's name and number are read as separate fields; a port without
            // containerPort gets 0.
            container.ports.push_back({getString(p, "name"), static_cast<std::int32_t>(getInt(p, "containerPort"))});
        }
        for (const json& m : getArray(c, "volumeMounts")) {
            container.volumeMounts.push_back({getString(m, "name"), getString(m, "mountPath")});
        }
        pod.spec.containers.push_back(std::move(container));
    }
    for (const json& v : getArray(spec, "volumes")) {
        Volume volume{getString(v, "name"), std::nullopt, std::nullopt};
        // Each source is read independently, so a volume naming both keeps both.
        if (const json* cm = member(v, "configMap")) volume.configMap = ConfigMapVolumeSource{getString(*cm, "name")};
        if (const json* pvc = member(v, "persistentVolumeClaim")) {
            volume.persistentVolumeClaim = PersistentVolumeClaimVolumeSource{getString(*pvc, "claimName")};
        }
        pod.spec.volumes.push_back(std::move(volume));
    }
    const json& status = getObject(j, "status");
    pod.status.phase = getString(status, "phase");
    for (const json& c : getArray(status, "containerStatuses")) {
        // The reason and message are empty unless the container's state holds a waiting entry.
        const json& waiting = getObject(getObject(c, "state"), "waiting");
        pod.status.containerStatuses.push_back(
            {getString(c, "name"), getString(c, "image"), getString(waiting, "reason"), getString(waiting, "message")});
    }
    return pod;
}

ConfigMap configMapFrom(const json& j) {
    if (!j.is_object()) throw DecodeError{"a config map is not an object"};
    return ConfigMap{metaFrom(j), getStringMap(j, "data")};
}

// The return type is taken from f's result, so one wrapper serves single objects and lists alike.
template <class F>
auto decoding(F&& f) -> tl::expected<decltype(f()), std::string> {
    try {
        return f();
    } catch (const DecodeError& e) {
        return tl::unexpected(e.text);
    } catch (const json::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
}

}  // namespace

namespace {

json containerToJson(const Container& c) {
    json cj = json::object();
    if (!c.name.empty()) cj["name"] = c.name;
    if (!c.image.empty()) cj["image"] = c.image;
    if (!c.imagePullPolicy.empty()) cj["imagePullPolicy"] = c.imagePullPolicy;
    if (!c.ports.empty()) {
        json ports = json::array();
        for (const ContainerPort& p : c.ports) {
            json pj = json::object();
            if (!p.name.empty()) pj["name"] = p.name;
            // containerPort is always written, even when 0, while an empty port name is left out.
            pj["containerPort"] = p.containerPort;
            ports.push_back(std::move(pj));
        }
        cj["ports"] = std::move(ports);
    }
    if (!c.volumeMounts.empty()) {
        json mounts = json::array();
        // Mounts always carry both keys, even when they are empty.
        for (const VolumeMount& m : c.volumeMounts) mounts.push_back({{"name", m.name}, {"mountPath", m.mountPath}});
        cj["volumeMounts"] = std::move(mounts);
    }
    return cj;
}

json volumeToJson(const Volume& v) {
    // The name is always written; each source appears only when set.
    json vj = {{"name", v.name}};
    if (v.configMap) vj["configMap"] = {{"name", v.configMap->name}};
    if (v.persistentVolumeClaim) {
        vj["persistentVolumeClaim"] = {{"claimName", v.persistentVolumeClaim->claimName}};
    }
    return vj;
}

}  // namespace

json podToJson(const Pod& pod) {
    json spec = json::object();
    if (!pod.spec.restartPolicy.empty()) spec["restartPolicy"] = pod.spec.restartPolicy;
    if (!pod.spec.nodeSelector.empty()) spec["nodeSelector"] = pod.spec.nodeSelector;
    if (!pod.spec.nodeName.empty()) spec["nodeName"] = pod.spec.nodeName;
    if (!pod.spec.containers.empty()) {
        json containers = json::array();
        for (const Container& c : pod.spec.containers) containers.push_back(containerToJson(c));
        spec["containers"] = std::move(containers);
    }
    if (!pod.spec.volumes.empty()) {
        json volumes = json::array();
        for (const Volume& v : pod.spec.volumes) volumes.push_back(volumeToJson(v));
        spec["volumes"] = std::move(volumes);
    }
    // apiVersion and kind are fixed. Status is written only as its phase, and only when the phase
    // is non-empty, so container statuses are never sent.
    json out = {{"apiVersion", "v1"},
                {"kind", "Pod"},
                {"metadata", metaToJson(pod.metadata)},
                {"spec", std::move(spec)}};
    if (!pod.status.phase.empty()) out["status"] = {{"phase", pod.status.phase}};
    return out;
}

json configMapToJson(const ConfigMap& configMap) {
    json out = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", metaToJson(configMap.metadata)}};
    if (!configMap.data.empty()) out["data"] = configMap.data;
    return out;
}

tl::expected<std::string, std::string> jsonRequestText(const json& j) {
    try {
        // dump throws type_error when a string is not valid UTF-8; that is mapped to the text
        // below.
        return j.dump();
    } catch (const json::type_error&) {
        return tl::unexpected(std::string("the request holds a text that is not valid UTF-8"));
    }
}

tl::expected<Pod, std::string> podFromJson(const json& j) {
    return decoding([&] { return podFrom(j); });
}

tl::expected<ConfigMap, std::string> configMapFromJson(const json& j) {
    return decoding([&] { return configMapFrom(j); });
}

// A single bad item fails the whole list, and its error text is returned.
tl::expected<std::vector<Pod>, std::string> podListFromJson(const json& j) {
    return decoding([&] {
        if (!j.is_object()) throw DecodeError{"the list is not an object"};
        std::vector<Pod> pods;
        for (const json& item : getArray(j, "items")) pods.push_back(podFrom(item));
        return pods;
    });
}

// Anything that is not an object of kind "Status", or any field of the wrong type, gives nullopt
// instead of an error. The kind is checked with find so that nothing throws before the try.
std::optional<Status> statusFromJson(const json& j) {
    if (!j.is_object()) return std::nullopt;
    auto kind = j.find("kind");
    if (kind == j.end() || !kind->is_string() || kind->get<std::string>() != "Status") return std::nullopt;
    try {
        return Status{getString(j, "status"), getString(j, "message"), getString(j, "reason"),
                      static_cast<int>(getInt(j, "code"))};
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace orvane
