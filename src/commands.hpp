#pragma once
#include <optional>
#include <string>
#include <vector>

#include "context.hpp"
#include "ipfs/key_record.hpp"

namespace orvane {

// ipfs family
void ipfsKeyList(ProcessCommandContext& ctx);
// The new key, or nothing after the failure has been reported.
std::optional<KeyRecord> ipfsKeyGenerate(ProcessCommandContext& ctx, const std::string& name);
void ipfsPublishSaved(ProcessCommandContext& ctx);
void ipfsPublish(ProcessCommandContext& ctx, const std::string& keyName, const std::string& publishPath);
void ipfsPublishAdd(ProcessCommandContext& ctx, const std::string& keyName, const std::string& inPath,
                    const std::string& addPath);

// k8s family
void findK8sURLsPrint(ProcessCommandContext& ctx);
// The URLs of every ingress rule host, or nothing after the failure has been reported.
std::optional<std::vector<std::string>> findK8sURLs(ProcessCommandContext& ctx);
void rsyncPVC(ProcessCommandContext& ctx, const std::string& namespace_, const std::string& pvcName,
              const std::string& srcPath, const std::string& dstPath);

// url-check family
void checkSavedURL(ProcessCommandContext& ctx);
void checkURLs(ProcessCommandContext& ctx, const std::vector<std::string>& urls);
void checkURL(ProcessCommandContext& ctx, const std::string& url);
void addURL(ProcessCommandContext& ctx, const std::vector<std::string>& urls);
void addK8sURLs(ProcessCommandContext& ctx);
void removeURL(ProcessCommandContext& ctx, const std::vector<std::string>& urls);
void listURL(ProcessCommandContext& ctx);

}  // namespace orvane
