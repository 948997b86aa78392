#pragma once
#include <string>
#include <vector>

namespace orvane {

inline constexpr const char* PVC_RSYNC_CONFIGMAP_NAME = "orvane-pvc-authorized-keys";
inline constexpr const char* PVC_RSYNC_POD_PREFIX = "orvane-pvc-rsync-";
inline constexpr int PVC_RSYNC_REMOTE_PORT = 22;
inline constexpr int PVC_RSYNC_PORT_BASE = 20000;
inline constexpr int PVC_RSYNC_PORT_RANGE = 10000;

// A path that begins with ":" names a place on the claim, which the copy pod mounts at /data:
// ":" + rest becomes "127.0.0.1:/data" + rest. Any other path stays as typed.
std::string mapRsyncPath(const std::string& path);

// The argument vector of the rsync run (program name first), with both paths already mapped.
std::vector<std::string> rsyncArguments(int localPort, const std::string& mappedSrc, const std::string& mappedDst);

// A local port from 20000 to 29999, drawn uniformly from a generator seeded at random once per process.
int drawLocalPort();

}  // namespace orvane
