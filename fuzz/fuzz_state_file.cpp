// The state-file reader: the input is the content of url-check.json and ipfs.json. A record read
// successfully must come back unchanged from the bytes the tool would save for it.
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "state/state_files.hpp"

namespace {

// Truncates, so a shorter input leaves none of the previous input's bytes behind in the file.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane;
    // Static: one scratch folder serves every input of the run, and each input overwrites both
    // files in it.
    static const std::string dir = fuzz::makeScratchDir("state");
    const StateFolder folder{dir, [](const std::string&) {}};
    const std::string content(reinterpret_cast<const char*>(data), size);
    const std::string urlPath = dir + "/" + URL_CONFIG_FILE;
    const std::string ipfsPath = dir + "/" + IPFS_CONFIG_FILE;
    writeFile(urlPath, content);
    writeFile(ipfsPath, content);

    // A value is required for any bytes at all; content that cannot be read is only flagged
    // through loadedFromUnreadableFile.
    auto urls = loadOrCreateUrlConfig(folder);
    ORVANE_FUZZ_CHECK(urls.has_value());
    // Only content that was read is round-tripped: it is encoded, written back and loaded again,
    // and the URL list must come back equal.
    if (!urls->loadedFromUnreadableFile) {
        writeFile(urlPath, encodeUrlConfig(*urls));
        auto again = loadOrCreateUrlConfig(folder);
        ORVANE_FUZZ_CHECK(again && !again->loadedFromUnreadableFile && again->URLs == urls->URLs);
    }
    auto ipfs = loadOrCreateIpfsConfig(folder);
    ORVANE_FUZZ_CHECK(ipfs.has_value());
    // The same round trip for the IPFS record, compared by its key-name-to-path map.
    if (!ipfs->loadedFromUnreadableFile) {
        writeFile(ipfsPath, encodeIpfsConfig(*ipfs));
        auto again = loadOrCreateIpfsConfig(folder);
        ORVANE_FUZZ_CHECK(again && !again->loadedFromUnreadableFile &&
                          again->PublishPathByKeyName == ipfs->PublishPathByKeyName);
    }
    return 0;
}
