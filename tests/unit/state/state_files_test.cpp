#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <functional>
#include <fstream>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/list_utils.hpp"
#include "base/map_utils.hpp"
#include "state/json_writer.hpp"
#include "state/state_files.hpp"
#include "test_helpers.hpp"

using namespace orvane;
using orvane::testing::RecordingContext;
using orvane::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::string jsonString(std::string_view s) {
    std::string out;
    appendJsonString(out, s);
    return out;
}

void writeFile(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(JsonWriter, EscapesExactlyAsTheStateFilesNeed) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "\"plain\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"a&b<c>d", R"("a\u0026b\u003cc\u003ed")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"\xff", R"("\ufffd")"},
        {"a\xc3", R"("a\ufffd")"},                    // truncated sequence
        {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong form
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
        {"/", "\"/\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(jsonString(in), out) << out;
}

TEST(StateFiles, EncodesBothRecordsByteForByte) {
    EXPECT_EQ(encodeUrlConfig({std::vector<std::string>{"U1", "http://a/?x=1&y=2"}, false}),
              "{\n  \"urls\": [\n    \"U1\",\n    \"http://a/?x=1\\u0026y=2\"\n  ]\n}\n");
    EXPECT_EQ(encodeUrlConfig({std::vector<std::string>{}, false}), "{\n  \"urls\": []\n}\n");
    EXPECT_EQ(encodeUrlConfig({std::nullopt, false}), "{\n  \"urls\": null\n}\n");
    IpfsConfig ipfs;
    ipfs.PublishPathByKeyName = std::map<std::string, std::string>{{"b", "/ipfs/B"},
                                                                   {"B", "/ipfs/x"},
                                                                   {"a", "/ipfs/A"}};
    EXPECT_EQ(encodeIpfsConfig(ipfs),
              "{\n  \"publishPathByKeyName\": {\n    \"B\": \"/ipfs/x\",\n    \"a\": \"/ipfs/A\",\n"
              "    \"b\": \"/ipfs/B\"\n  }\n}\n");
    ipfs.PublishPathByKeyName = std::map<std::string, std::string>{};
    EXPECT_EQ(encodeIpfsConfig(ipfs), "{\n  \"publishPathByKeyName\": {}\n}\n");
    EXPECT_EQ(encodeIpfsConfig(IpfsConfig{}), "{\n  \"publishPathByKeyName\": null\n}\n");
}

TEST(StateFiles, LoadTellsMissingNullEmptyAndBrokenFilesApart) {
    struct Case {
        std::optional<std::string> content;  // nullopt: no file
        std::optional<std::vector<std::string>> urls;
        bool error;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::vector<std::string>{}, false},
        {"{}", std::nullopt, false},
        {"null", std::nullopt, false},
        {"{\"urls\": null}", std::nullopt, false},
        {"{\"urls\": []}", std::vector<std::string>{}, false},
        {"{\"URLS\": [\"a\"]}", std::vector<std::string>{"a"}, false},
        {"{\"Urls\": [\"x\"], \"urls\": [\"exact\"], \"URLs\": [\"y\"]}", std::vector<std::string>{"exact"}, false},
        {"{\"urls\": [\"a\", \"b\"]} trailing {garbage", std::vector<std::string>{"a", "b"}, false},
        {"{\"other\": 1, \"urls\": [\"a\\u0026b\"]}", std::vector<std::string>{"a&b"}, false},
        {"{\"urls\": [\"\xff\"]}", std::vector<std::string>{"\xef\xbf\xbd"}, false},
        {"", std::vector<std::string>{}, true},
        {"   ", std::vector<std::string>{}, true},
        {"{\"urls\": [\"a\"", std::vector<std::string>{}, true},
        {"{\"urls\": \"a\"}", std::vector<std::string>{}, true},
        {"{\"urls\": [1]}", std::vector<std::string>{}, true},
        {"[]", std::vector<std::string>{}, true},
        {std::string("\x00\x01\x02garbage", 10), std::vector<std::string>{}, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.content) writeFile(dir.path / "url-check.json", *c.content);
        RecordingContext rc;
        rc.ctx.configDirectory = dir.path.string();
        auto config = loadOrCreateUrlConfig(rc.ctx.stateFolder());
        const std::string label = c.content.value_or("<missing>");
        ASSERT_TRUE(config.has_value()) << label;
        EXPECT_EQ(config->URLs, c.urls) << label;
        EXPECT_EQ(rc.errors.size(), c.error ? 1u : 0u) << label;
        EXPECT_EQ(config->loadedFromUnreadableFile, c.error) << label;
        if (c.error) {
            EXPECT_NE(rc.errors[0].find((dir.path / "url-check.json").string()), std::string::npos);
        }
    }
}

TEST(StateFiles, IpfsMapReadsBack) {
    TempDir dir;
    RecordingContext rc;
    rc.ctx.configDirectory = (dir.path / "new" / "sub").string();
    auto loaded = loadOrCreateIpfsConfig(rc.ctx.stateFolder());
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->PublishPathByKeyName.has_value());
    EXPECT_FALSE(fs::exists(dir.path / "new"));  // a load creates nothing
    loaded->PublishPathByKeyName = initializeMapIfNeeded(loaded->PublishPathByKeyName);
    (*loaded->PublishPathByKeyName)["k<1>"] = "/ipfs/Qm";
    saveIpfsConfig(rc.ctx.stateFolder(), *loaded);
    EXPECT_TRUE(rc.errors.empty());
    auto again = loadOrCreateIpfsConfig(rc.ctx.stateFolder());
    ASSERT_TRUE(again && again->PublishPathByKeyName);
    EXPECT_EQ(again->PublishPathByKeyName->at("k<1>"), "/ipfs/Qm");
#ifndef _WIN32  // (Windows has no umask, and a new folder there has no mode bits of its own)
    EXPECT_EQ(fs::status(dir.path / "new").permissions() & fs::perms::all,
              fs::perms(0755) & ~fs::perms(umask(022) & 0777));
#endif
}

TEST(StateFiles, SaveKeepsTheModeAndNeverReplacesAnUnreadableFile) {
    TempDir dir;
    RecordingContext rc;
    rc.ctx.configDirectory = dir.path.string();
    const fs::path file = dir.path / "url-check.json";
    writeFile(file, "{\"urls\": [\"a\"]}");
    fs::permissions(file, fs::perms(0600));
    saveUrlConfig(rc.ctx.stateFolder(), {std::vector<std::string>{"a", "b"}, false});
#ifdef _WIN32
    const auto kept = fs::perms(0666);  // a writable file: all Windows tells of its mode is that it is not read-only
#else
    const auto kept = fs::perms(0600);
#endif
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, kept);
    EXPECT_EQ(readFile(file), "{\n  \"urls\": [\n    \"a\",\n    \"b\"\n  ]\n}\n");

    writeFile(file, "{broken");
    auto config = loadOrCreateUrlConfig(rc.ctx.stateFolder());
    ASSERT_TRUE(config);
    config->URLs = addNotPresent(*config->URLs, {std::string("c")});
    saveUrlConfig(rc.ctx.stateFolder(), *config);
    EXPECT_EQ(readFile(file), "{broken");
    ASSERT_EQ(rc.errors.size(), 2u);
    EXPECT_NE(rc.errors[1].find("left unchanged"), std::string::npos);
    // no temporary file is left behind
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path)) entries += e.path().filename() != "url-check.json.lock";
    EXPECT_EQ(entries, 1);
}

TEST(StateFiles, OpenFailureOtherThanMissingGivesNothing) {
    TempDir dir;
    fs::create_directory(dir.path / "url-check.json");
    RecordingContext rc;
    rc.ctx.configDirectory = dir.path.string();
    // reading a folder fails on read (EISDIR): the load reports it and gives nothing
    EXPECT_FALSE(loadOrCreateUrlConfig(rc.ctx.stateFolder()).has_value());
    EXPECT_EQ(rc.errors.size(), 1u);
    saveUrlConfig(rc.ctx.stateFolder(), {std::vector<std::string>{"a"}, false});
    EXPECT_EQ(rc.errors.size(), 2u);
    EXPECT_TRUE(fs::is_directory(dir.path / "url-check.json"));
}

TEST(StateFiles, OnlyARegularFileOfBoundedSizeIsRead) {
    // A FIFO with no writer would hold the load for ever, a device that never ends would fill the memory: each
    // gives one line in the file error form, and the load gives nothing, at once.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
#ifndef _WIN32  // (no FIFOs and no /dev/zero on Windows)
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "open {}: not a regular file"},
        {"endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "open {}: not a regular file"},
#endif
        {"too large",
         [](const fs::path& p) {
             writeFile(p, "{}");
             fs::resize_file(p, MAX_STATE_FILE_BYTES + 1);  // sparse: takes no room on the disk
         },
         "read {}: File too large"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path file = dir.path / "ipfs.json";
        c.make(file);
        RecordingContext rc;
        rc.ctx.configDirectory = dir.path.string();
        EXPECT_FALSE(loadOrCreateIpfsConfig(rc.ctx.stateFolder()).has_value()) << c.name;
        std::string expected = c.reason;
        expected.replace(expected.find("{}"), 2, file.string());
        EXPECT_EQ(rc.errors, std::vector<std::string>{expected}) << c.name;
    }
}

TEST(StateFiles, ErrorLinesQuoteOnlyAShortPrefixOfABadValue) {
    // A file whose bad part is long (an unterminated string, a huge key of the wrong type) gives a short line.
    const std::string longText(100000, 'k');
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"url-check.json", "{\"urls\": [\"" + longText},
        {"ipfs.json", "{\"publishPathByKeyName\": {\"" + longText + "\": 1}}"},
    };
    for (const auto& [name, content] : cases) {
        TempDir dir;
        writeFile(dir.path / name, content);
        RecordingContext rc;
        rc.ctx.configDirectory = dir.path.string();
        if (std::string(name) == "ipfs.json") {
            loadOrCreateIpfsConfig(rc.ctx.stateFolder());
        } else {
            loadOrCreateUrlConfig(rc.ctx.stateFolder());
        }
        ASSERT_EQ(rc.errors.size(), 1u) << name;
        EXPECT_LT(rc.errors[0].size(), 600u) << name;
        EXPECT_NE(rc.errors[0].find("kkkkkkkk..."), std::string::npos) << rc.errors[0];
    }
}

TEST(StateFiles, LockedCyclesFromManyThreadsLoseNothing) {
    TempDir dir;
    RecordingContext rc;
    rc.ctx.configDirectory = dir.path.string();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                StateFileLock lock(rc.ctx.stateFolder(), URL_CONFIG_FILE);
                auto config = loadOrCreateUrlConfig(rc.ctx.stateFolder());
                config->URLs = addNotPresent(config->URLs.value_or(std::vector<std::string>{}),
                                             {std::to_string(t) + "-" + std::to_string(i)});
                saveUrlConfig(rc.ctx.stateFolder(), *config);
            }
        });
    }
    for (auto& th : threads) th.join();
    auto final = loadOrCreateUrlConfig(rc.ctx.stateFolder());
    ASSERT_TRUE(final && final->URLs);
    EXPECT_EQ(final->URLs->size(), 80u);
    EXPECT_TRUE(rc.errors.empty());
}

TEST(StateFiles, TheLockNeedsNoLockFileAndSaysWhenItCannotBeHad) {
    // A folder (or anything else) where an older lock file would be does not matter: the lock is on the
    // configuration folder.
    TempDir dir;
#ifndef _WIN32  // (Windows cannot lock a folder: there the lock is always on the lock file beside the state file)
    fs::create_directory(dir.path / "url-check.json.lock");
#endif
    RecordingContext rc;
    rc.ctx.configDirectory = dir.path.string();
    {
        StateFileLock lock(rc.ctx.stateFolder(), URL_CONFIG_FILE);
        EXPECT_TRUE(lock.held());
    }
    EXPECT_TRUE(rc.errors.empty());

    // A regular file as the configuration folder: one line naming the lock; threads still take turns.
    writeFile(dir.path / "file", "x");
    RecordingContext bad;
    bad.ctx.configDirectory = (dir.path / "file").string();
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                StateFileLock lock(bad.ctx.stateFolder(), URL_CONFIG_FILE);
                EXPECT_FALSE(lock.held());
                if (inside.fetch_add(1) != 0) overlapped = true;
                std::this_thread::yield();
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(bad.errors.size(), 200u);
#ifdef _WIN32
    EXPECT_EQ(bad.errors[0], "lock " + (dir.path / "file" / "url-check.json.lock").string() + ": Not a directory");
#else
    EXPECT_EQ(bad.errors[0], "lock " + (dir.path / "file").string() + ": Not a directory");
#endif
}

TEST(StateFiles, AConfigurationFolderThatIsAFileIsReportedOnLoad) {
    TempDir dir;
    writeFile(dir.path / "file", "x");
    RecordingContext rc;
    rc.ctx.configDirectory = (dir.path / "file").string();
    EXPECT_FALSE(loadOrCreateUrlConfig(rc.ctx.stateFolder()).has_value());
    ASSERT_EQ(rc.errors.size(), 1u);
    EXPECT_EQ(rc.errors[0], "open " + (dir.path / "file" / "url-check.json").string() + ": Not a directory");
}

TEST(StateFiles, DeepOrOutOfRangeValuesOutsideTheRecordDoNotBreakTheLoad) {
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    const std::string deepObjects = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "{\"a\":";
        s += "1";
        s += std::string(100000, '}');
        return s;
    }();
    struct Case {
        std::string content;
        std::optional<std::vector<std::string>> urls;
        std::string error;  // a part of the one error line, or "" for none
    };
    const std::vector<Case> cases = {
        {"{\"x\": 1e999999, \"urls\": [\"a\"]}", std::vector<std::string>{"a"}, ""},
        {"{\"x\": [-1e999999, {\"y\": 1E+999999}], \"urls\": [\"a\"]}", std::vector<std::string>{"a"}, ""},
        {"{\"x\": " + std::string(999, '[') + std::string(999, ']') + ", \"urls\": [\"a\"]}",
         std::vector<std::string>{"a"}, ""},
        {"{\"x\":" + deep + ",\"urls\":[]}", std::vector<std::string>{}, "nests deeper than 1000 levels"},
        {deepObjects, std::vector<std::string>{}, "nests deeper than 1000 levels"},
        {"{\"urls\": [1e999999]}", std::vector<std::string>{}, "number overflow"},
        {"{\"x\": 01, \"urls\": []}", std::vector<std::string>{}, "syntax error"},
        {"{\"x\": [1,], \"urls\": []}", std::vector<std::string>{}, "syntax error"},
        {"{\"x\": \"\\q\", \"urls\": []}", std::vector<std::string>{}, "syntax error"},
        {"{\"x\" 1}", std::vector<std::string>{}, "syntax error"},
        {"{\"\\ud800\": 1, \"urls\": []}", std::vector<std::string>{}, "surrogate"},
        {"{\"x\": \"\\ud800\", \"urls\": [\"a\"]}", std::vector<std::string>{"a"}, ""},
        {"\"text\"", std::vector<std::string>{}, "cannot read a JSON string as the state object"},
        {"true", std::vector<std::string>{}, "cannot read a JSON bool as the state object"},
        {"-0.5e3", std::vector<std::string>{}, "cannot read a JSON number as the state object"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeFile(dir.path / "url-check.json", c.content);
        RecordingContext rc;
        rc.ctx.configDirectory = dir.path.string();
        auto config = loadOrCreateUrlConfig(rc.ctx.stateFolder());
        const std::string label = c.content.substr(0, 60);
        ASSERT_TRUE(config.has_value()) << label;
        EXPECT_EQ(config->URLs, c.urls) << label;
        if (c.error.empty()) {
            EXPECT_TRUE(rc.errors.empty()) << label << ": " << (rc.errors.empty() ? "" : rc.errors[0]);
        } else {
            ASSERT_EQ(rc.errors.size(), 1u) << label;
            EXPECT_NE(rc.errors[0].find(c.error), std::string::npos) << label << ": " << rc.errors[0];
        }
    }
}

#ifndef _WIN32  // (the Windows build's library cannot make symbolic links)
TEST(StateFiles, SaveWritesThroughLiveAndDanglingLinks) {
    TempDir dir;
    fs::create_directory(dir.path / "real");
    RecordingContext rc;
    rc.ctx.configDirectory = dir.path.string();
    const fs::path file = dir.path / "url-check.json";
    const std::string saved = "{\n  \"urls\": [\n    \"a\"\n  ]\n}\n";
    struct Case {
        std::string linkText;  // what the state file's link holds
        fs::path target;       // where the content must land
        bool targetExists;
    };
    const std::vector<Case> cases = {
        {"real/live.json", dir.path / "real" / "live.json", true},
        {"real/dangling.json", dir.path / "real" / "dangling.json", false},
        {(dir.path / "hop").string(), dir.path / "real" / "twice.json", false},  // a link to a dangling link
    };
    fs::create_symlink("real/twice.json", dir.path / "hop");
    for (const auto& c : cases) {
        fs::remove(file);
        if (c.targetExists) writeFile(c.target, "{}");
        fs::create_symlink(c.linkText, file);
        saveUrlConfig(rc.ctx.stateFolder(), {std::vector<std::string>{"a"}, false});
        EXPECT_TRUE(fs::is_symlink(file)) << c.linkText;
        EXPECT_EQ(readFile(c.target), saved) << c.linkText;
    }
    EXPECT_TRUE(rc.errors.empty());
}
#endif

TEST(NameLocks, FileNamesKeepOddNamesApartAndShort) {
    const struct {
        std::string name;
        std::string file;
    } cases[] = {
        {"site", "ipfs-key-site.lock"},
        {"a-b_c.d", "ipfs-key-a-b_c.d.lock"},
        {"../victim", "ipfs-key-..%2Fvictim.lock"},
        {"..", "ipfs-key-...lock"},
        {"", "ipfs-key-.lock"},
        {"a b%", "ipfs-key-a%20b%25.lock"},
        {std::string("\n\x00\xff", 3), "ipfs-key-%0A%00%FF.lock"},
        {"\xc3\xbc", "ipfs-key-%C3%BC.lock"},
    };
    for (const auto& c : cases) EXPECT_EQ(nameLockFileName("ipfs-key", c.name), c.file);
    // A long name is cut and told apart by a hash of the whole name, within the system's name limit.
    const std::string a = nameLockFileName("ipfs-key", std::string(300, '/'));
    const std::string b = nameLockFileName("ipfs-key", std::string(299, '/') + "x");
    EXPECT_NE(a, b);
    EXPECT_LE(a.size(), 200u);
    EXPECT_EQ(a.substr(0, 20), "ipfs-key-%2F%2F%2F%2");
}

TEST(NameLocks, HoldersOfOneNameTakeTurnsAndOtherNamesDoNotWait) {
    TempDir dir;
    RecordingContext rc;
    rc.ctx.configDirectory = (dir.path / "config").string();  // made on first use
    const std::string name = "../odd\nkey";
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> waits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                NameLock lock(rc.ctx.stateFolder(), "ipfs-key", name, [&] { ++waits; });
                ASSERT_TRUE(lock.held());
                if (inside.fetch_add(1) != 0) overlapped = true;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                // another name is free meanwhile
                NameLock other(rc.ctx.stateFolder(), "ipfs-key", "other", [&] { ADD_FAILURE() << "waited"; });
                EXPECT_TRUE(other.held());
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_GT(waits.load(), 0);
    EXPECT_TRUE(rc.errors.empty());
    EXPECT_TRUE(fs::is_regular_file(dir.path / "config" / "locks" / "ipfs-key-..%2Fodd%0Akey.lock"));
}

TEST(NameLocks, SaysWhenTheLockCannotBeHad) {
    TempDir dir;
    writeFile(dir.path / "file", "x");
    RecordingContext rc;
    rc.ctx.configDirectory = (dir.path / "file").string();
    NameLock lock(rc.ctx.stateFolder(), "ipfs-key", "site");
    EXPECT_FALSE(lock.held());
    ASSERT_EQ(rc.errors.size(), 1u);
    EXPECT_EQ(rc.errors[0],
              "lock " + (dir.path / "file" / "locks" / "ipfs-key-site.lock").string() + ": Not a directory");
}

// The one update step of both state files: every change from many threads at once is kept, and a change is
// made only on a record that was loaded under the lock.
TEST(StateFiles, UpdateStepKeepsEveryChangeOfEitherFile) {
    TempDir dir;
    RecordingContext rc;
    rc.ctx.configDirectory = (dir.path / "new" / "config").string();  // made by the first lock
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string item = std::to_string(t) + "-" + std::to_string(i);
                if (t % 2 == 0) {
                    updateStateFile(rc.ctx.stateFolder(), [&](URLConfig& config) {
                        config.URLs = addNotPresent(config.URLs.value_or(std::vector<std::string>{}), {item});
                    });
                } else {
                    updateStateFile(rc.ctx.stateFolder(), [&](IpfsConfig& config) {
                        auto map = initializeMapIfNeeded(std::move(config.PublishPathByKeyName));
                        map[item] = "/ipfs/" + item;
                        config.PublishPathByKeyName = std::move(map);
                    });
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(rc.errors.empty());
    auto urls = loadOrCreateUrlConfig(rc.ctx.stateFolder());
    auto paths = loadOrCreateIpfsConfig(rc.ctx.stateFolder());
    ASSERT_TRUE(urls && urls->URLs && paths && paths->PublishPathByKeyName);
    EXPECT_EQ(urls->URLs->size(), 30u);
    EXPECT_EQ(paths->PublishPathByKeyName->size(), 30u);
    EXPECT_EQ(paths->PublishPathByKeyName->at("5-9"), "/ipfs/5-9");
}

TEST(StateFiles, UpdateStepStopsOrKeepsTheFileWhenItCannotBeDone) {
    struct Case {
        const char* title;
        std::function<std::string(const fs::path&)> prepare;  // gives the configuration folder
        bool changeCalled;
        size_t errorLines;
        std::string fileAfter;  // url-check.json afterwards, "" for none
    };
    const std::vector<Case> cases = {
        {"the configuration folder is a file: the lock fails",
         [](const fs::path& d) {
             writeFile(d / "file", "x");
             return (d / "file").string();
         },
         false, 1, ""},
        {"the state file is a folder: the load fails",
         [](const fs::path& d) {
             fs::create_directory(d / "url-check.json");
             return d.string();
         },
         false, 1, ""},
        {"the state file is unreadable: changed in memory, kept on disk",
         [](const fs::path& d) {
             writeFile(d / "url-check.json", "{broken");
             return d.string();
         },
         true, 2, "{broken"},
        {"no state file yet: created", [](const fs::path& d) { return d.string(); }, true, 0,
         "{\n  \"urls\": [\n    \"a\"\n  ]\n}\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        RecordingContext rc;
        rc.ctx.configDirectory = c.prepare(dir.path);
        bool called = false;
        updateStateFile(rc.ctx.stateFolder(), [&](URLConfig& config) {
            called = true;
            config.URLs = addNotPresent(config.URLs.value_or(std::vector<std::string>{}), {std::string("a")});
        });
        EXPECT_EQ(called, c.changeCalled) << c.title;
        EXPECT_EQ(rc.errors.size(), c.errorLines) << c.title;
        const fs::path file = dir.path / "url-check.json";
        EXPECT_EQ(fs::is_regular_file(file) ? readFile(file) : "", c.fileAfter) << c.title;
    }
}
