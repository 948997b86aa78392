/*
 * Tests the URL check commands: checking a given list of URLs, checking the saved list, and
 * adding, removing and listing entries of the saved list. Each test builds a UrlRun, which points
 * the command context at a fresh temporary configuration folder and supplies a fetcher that
 * answers from a table and records every URL it is asked for. Tests then compare the messages and
 * errors the RecordingContext collected, the URLs fetched, and the saved list read back through
 * the state file helpers. Checking whether url-check.json exists afterwards shows which commands
 * write the file and which leave it alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "commands/url_check/url_check.hpp"
#include "state/state_files.hpp"
#include "test_helpers.hpp"

namespace orvane {
namespace {

using Lines = std::vector<std::string>;
using testing::RecordingContext;
using testing::TempDir;

// One run of a URL command: a fresh configuration folder, and a fetcher that answers from a table and writes
// down every URL it is asked for.
struct UrlRun {
    // Each UrlRun gets its own folder, so no run sees another run's saved list.
    TempDir config{"orvane-url"};
    RecordingContext rc;
    // Holds a status code or a client error text for each URL; std::map::at throws for a URL
    // missing from the table, so an unexpected fetch ends the test with an exception.
    std::map<std::string, tl::expected<long, std::string>> answers;
    Lines fetched;
    // The URL is recorded before the lookup, so `fetched` also lists a URL whose lookup throws.
    UrlStatusFetch fetch = [this](const std::string& url) -> tl::expected<long, std::string> {
        fetched.push_back(url);
        return answers.at(url);
    };

    // Points the commands at the temporary folder, so every read and write of the saved list
    // happens there.
    UrlRun() { rc.ctx.configDirectory = config.str(); }
    StateFolder folder() const {
        // Any line reported about the state file fails the test through ADD_FAILURE, without
        // stopping it.
        return {config.str(), [](const std::string& line) { ADD_FAILURE() << "state file: " << line; }};
    }
    // std::nullopt stores a null list, which is different from having no file at all.
    void save(std::optional<Lines> urls) const { saveUrlConfig(folder(), URLConfig{std::move(urls), false}); }
    std::optional<Lines> saved() const { return loadOrCreateUrlConfig(folder())->URLs; }
    // This is the only file name the tests look for inside the configuration folder.
    bool fileExists() const { return std::filesystem::exists(config.path / "url-check.json"); }
};

TEST(CheckUrlTest, OneLinePerUrlInOrderFromTheStatusOrTheClientsError) {
    UrlRun run;
    const Lines urls = {"http://ok",      "http://moved", "http://created", "http://see-other",
                        "http://missing", "nohost",       "http://ok"};
    run.answers = {{"http://ok", 200},
                   {"http://moved", 301},
                   {"http://created", 201},
                   {"http://see-other", 303},
                   {"http://missing", 404},
                   {"nohost", tl::unexpected(std::string("Get \"nohost\": unsupported protocol scheme \"\""))}};
    checkURLs(run.rc.ctx, urls, run.fetch);
    EXPECT_EQ(run.fetched, urls);
    EXPECT_EQ(run.rc.messages,
              (Lines{"[OK] http://ok", "[OK] http://moved", "[ERROR] http://created - Status code: 201",
                     "[ERROR] http://see-other - Status code: 303", "[ERROR] http://missing - Status code: 404",
                     "[ERROR] nohost - Get \"nohost\": unsupported protocol scheme \"\"", "[OK] http://ok"}));
    EXPECT_TRUE(run.rc.errors.empty());  // failed checks do not change the exit status
    // Checking URLs passed on the command line never writes the saved list.
    EXPECT_FALSE(run.fileExists());
}

// The passing set is exactly 200, 301, 302, 307 and 308. For example, 204 gives "[ERROR] u -
// Status code: 204", and 1xx, 303, 304, 404 and 500 fail in the same way.
TEST(CheckUrlTest, EveryPassingStatusAndNoOther) {
    for (long status : {100L, 200L, 201L, 204L, 301L, 302L, 303L, 304L, 307L, 308L, 404L, 500L}) {
        UrlRun run;
        run.answers = {{"u", status}};
        checkURLs(run.rc.ctx, {"u"}, run.fetch);
        const bool passes = status == 200 || status == 301 || status == 302 || status == 307 || status == 308;
        EXPECT_EQ(run.rc.messages,
                  Lines{passes ? std::string("[OK] u") : fmt::format("[ERROR] u - Status code: {}", status)})
            << status;
    }
}

// The saved list {"b", "a", "b"} is checked as stored, duplicate included.
TEST(CheckSavedUrlTest, ChecksTheSavedListInItsOrderAndLeavesTheFile) {
    {
        UrlRun run;
        run.save(Lines{"b", "a", "b"});
        run.answers = {{"a", 200}, {"b", 500}};
        checkSavedURL(run.rc.ctx, run.fetch);
        EXPECT_EQ(run.fetched, (Lines{"b", "a", "b"}));
        // There are three lines, one per entry, whether the entry passed (a gave 200) or failed (b
        // gave 500).
        EXPECT_EQ(run.rc.messages.size(), 3u);
        // Checking leaves the stored list as it was, without deduplicating or rewriting it.
        EXPECT_EQ(run.saved(), (Lines{"b", "a", "b"}));
    }
    for (bool nullList : {false, true}) {  // no file, or a file whose list is null: nothing to check
        UrlRun run;
        if (nullList) run.save(std::nullopt);
        checkSavedURL(run.rc.ctx, run.fetch);
        EXPECT_TRUE(run.fetched.empty());
        EXPECT_TRUE(run.rc.messages.empty());
        EXPECT_TRUE(run.rc.errors.empty());
        // Without a file, none is created. With a null list, the saved file stays in place.
        EXPECT_EQ(run.fileExists(), nullList);
    }
}

// The config file path is made a directory, so reading the list fails.
TEST(CheckSavedUrlTest, AnUnreadableListIsOneErrorLineAndNothingChecked) {
    UrlRun run;
    std::filesystem::create_directory(run.config.path / "url-check.json");  // a folder where the file should be
    checkSavedURL(run.rc.ctx, run.fetch);
    // The failure is reported once through errors, and no URL is fetched.
    EXPECT_EQ(run.rc.errors.size(), 1u);
    EXPECT_TRUE(run.fetched.empty());
}

// Each case seeds the saved list, runs one command, and compares the list read back with the
// messages written.
TEST(UrlListTest, AddRemoveAndListEditTheSavedList) {
    struct Case {
        const char* title;
        std::optional<std::optional<Lines>> before;  // absent: no file
        std::function<void(ProcessCommandContext&)> command;
        std::optional<Lines> after;  // the list afterwards
        Lines messages;
    };
    // The lambdas capture the URL list by value, so each Case owns its command after the temporary
    // list is gone.
    auto add = [](Lines urls) { return [urls](ProcessCommandContext& ctx) { addURL(ctx, urls); }; };
    auto remove = [](Lines urls) { return [urls](ProcessCommandContext& ctx) { removeURL(ctx, urls); }; };
    const std::vector<Case> cases = {
        {"add to no file: duplicates of the given list dropped",
         std::nullopt,
         add({"a", "b", "a"}),
         Lines{"a", "b"},
         {}},
        {"add what is saved: the list unchanged", Lines{"a"}, add({"a"}), Lines{"a"}, {}},
        {"add keeps the saved order and appends", Lines{"b", "a"}, add({"c", "a"}), Lines{"b", "a", "c"}, {}},
        {"add of nothing to a null list keeps it null", std::optional<Lines>{}, add({}), std::nullopt, {}},
        {"remove takes the first equal entry only", Lines{"a", "b", "a"}, remove({"a"}), Lines{"b", "a"}, {}},
        {"remove of what is not saved changes nothing", Lines{"a"}, remove({"x"}), Lines{"a"}, {}},
        {"URLs are compared byte for byte",
         Lines{"http://a/"},
         remove({"http://a", "HTTP://a/"}),
         Lines{"http://a/"},
         {}},
        {"list writes each saved URL",
         Lines{"b", "a", "b"},
         [](ProcessCommandContext& ctx) { listURL(ctx); },
         Lines{"b", "a", "b"},
         {"b", "a", "b"}},
    };
    for (const auto& c : cases) {
        UrlRun run;
        // An outer value holding std::nullopt writes a null list; an empty outer optional writes
        // nothing, so no file exists.
        if (c.before) run.save(*c.before);
        c.command(run.rc.ctx);
        EXPECT_EQ(run.saved(), c.after) << c.title;
        EXPECT_EQ(run.rc.messages, c.messages) << c.title;
        // Every command succeeds, including removing a URL that was never saved.
        EXPECT_TRUE(run.rc.errors.empty()) << c.title;
    }
}

// With no file, listing prints nothing and does not write one.
TEST(UrlListTest, ListingWithoutAFileCreatesNone) {
    UrlRun run;
    listURL(run.rc.ctx);
    EXPECT_TRUE(run.rc.messages.empty());
    EXPECT_FALSE(run.fileExists());
}

}  // namespace
}  // namespace orvane
