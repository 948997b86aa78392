#pragma once
#include <functional>
#include <string>
#include <vector>

#include "commands/command_context.hpp"

namespace orvane {

// The commands the dispatchers can call; the real table routes to the command functions, tests
// put recorders in their place.
struct CommandTable {
    std::function<void(ProcessCommandContext&)> ipfsKeyList;
    std::function<void(ProcessCommandContext&, const std::string&)> ipfsKeyGenerate;
    std::function<void(ProcessCommandContext&)> ipfsPublishSaved;
    std::function<void(ProcessCommandContext&, const std::string&, const std::string&)> ipfsPublish;
    std::function<void(ProcessCommandContext&, const std::string&, const std::string&, const std::string&)>
        ipfsPublishAdd;
    std::function<void(ProcessCommandContext&)> findK8sURLsPrint;
    std::function<void(ProcessCommandContext&)> checkK8sURLs;  // findK8sURLs, then checkURLs with its list
    std::function<void(ProcessCommandContext&, const std::string&, const std::string&, const std::string&,
                       const std::string&)>
        rsyncPVC;
    std::function<void(ProcessCommandContext&)> checkSavedURL;
    std::function<void(ProcessCommandContext&, const std::string&)> checkURL;
    std::function<void(ProcessCommandContext&)> addK8sURLs;
    std::function<void(ProcessCommandContext&, const std::vector<std::string>&)> addURL;
    std::function<void(ProcessCommandContext&, const std::vector<std::string>&)> removeURL;
    std::function<void(ProcessCommandContext&)> listURL;
    std::string_view versionText;
};

const CommandTable& realCommands();

void processCommand(ProcessCommandContext& ctx);
void processCommand(ProcessCommandContext& ctx, const CommandTable& commands);

void printHelpMain(ProcessCommandContext& ctx);
void printHelpIPFS(ProcessCommandContext& ctx);
void printHelpK8s(ProcessCommandContext& ctx);
void printHelpUrlCheck(ProcessCommandContext& ctx);
void printHelpOther(ProcessCommandContext& ctx);

}  // namespace orvane
