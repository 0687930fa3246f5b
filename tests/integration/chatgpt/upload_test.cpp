// The upload against a scripted import server on loopback: which parts are
// sent, the retries and their waits, the events in order, the answer.
#include <mutex>

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "app/addresses.h"
#include "archives.h"
#include "chatgpt/upload.h"
#include "support/gunzip.h"
#include "support/import_server.h"
#include "support/jump_clock.h"

namespace {

using namespace std::chrono_literals;
using namespace chatgpt_test;
using testing_support::gunzip;
using chatgpt::ImportProgress;
using testing_support::ImportReply;
using testing_support::ImportServer;
using Route = ImportServer::Route;

// Holds what one import run leaves behind. The answer starts as a failure, so an Outcome that was
// never filled in reads as failed rather than as an empty success.
struct Outcome {
    core::Expected<core::OrderedJson> answer = core::fail("not run");
    std::vector<ImportProgress> events;
    std::vector<std::chrono::milliseconds> waits;
};

// Runs chatgpt_import against the scripted server and collects its answer, its progress events and
// the waits it asked the clock for. The optional arguments let tests choose the spill size and the
// HTTP client, for example a short time-out.
Outcome import(ImportServer& server, const std::string& zip, const std::string& token = "tok-123",
               uint64_t spill_batch = chatgpt::SPILL_BATCH,
               std::shared_ptr<const core::http::Client> client = app::make_import_http_client()) {
    // The import's retry waits go to this clock and are collected, so the back-off in the expected
    // waits below (1000 ms, 2000 ms, …) is checked through clock.waits().
    testing_support::JumpClock clock;
    // Guards run.events against progress calls that may come from other threads, as the Recorder
    // in the scan tests does. It must outlive chatgpt_import, which it does because the call
    // returns before this function does.
    std::mutex mutex;
    Outcome run;
    chatgpt::ImportEnv env;
    // The base gets two extra slashes, yet every expected target below starts with a single
    // "/imports". The tests therefore also check that the import joins base and path without
    // doubling slashes.
    env.api_base = server.base() + "//";
    env.client = std::move(client);
    env.clock = &clock;
    env.spill_batch = spill_batch;
    // Captures run and mutex by reference. This is valid only while chatgpt_import runs, which is
    // the only time the sink is called here.
    env.progress = [&](const ImportProgress& p) {
        std::lock_guard lock(mutex);
        run.events.push_back(p);
    };
    run.answer = chatgpt::chatgpt_import(zip, token, env);
    run.waits = clock.waits();
    return run;
}

// The parts as the scan makes them (the same bytes on any thread count).
std::vector<chatgpt::ImportPart> parts_of(const std::string& zip) {
    // Scans on one thread, which gives the same bytes as any thread count. On failure EXPECT_TRUE
    // records it, but an empty vector is still returned, so the caller's size assertion stops the
    // test instead of dereferencing a failed result.
    auto parts = scan(zip, 1);
    EXPECT_TRUE(parts);
    return parts ? *parts : std::vector<chatgpt::ImportPart>{};
}

// Base64 of the compressed part bytes, which is the "data" field the upload sends. g_base64_encode
// allocates the text, so it is copied into a std::string and then released with g_free. It reads
// bytes(), so it fits only parts held in memory.
std::string data_text(const chatgpt::ImportPart& part) {
    const std::string& bytes = part.data.bytes();
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

// The hash is taken over the base64 text, not the raw gzip bytes, matching how body["sha256"] is
// checked against body["data"] further down.
std::string part_sha(const chatgpt::ImportPart& part) { return chatgpt::sha256_hex(data_text(part)); }

// Each request as "METHOD target", for example "PUT /imports/chatgpt/7/parts/0", so that the whole
// request order compares in one EXPECT_EQ.
std::vector<std::string> targets(const std::vector<testing_support::ImportRequest>& requests) {
    std::vector<std::string> out;
    for (auto& r : requests) out.push_back(r.method + " " + r.target);
    return out;
}

TEST(ImportUpload, FreshImportSendsEveryPartThenStarts) {
    ImportServer server;
    // The start reply's keys are deliberately out of order, so the compact dump below proves the
    // answer keeps key order instead of sorting.
    server.set_default(Route::Start, ImportReply::json(202, R"({"z":1,"a":[true,{"y":null}],"id":7})"));
    std::string zip = archive("valid_zipfile.zip");
    auto parts = parts_of(zip);
    ASSERT_EQ(parts.size(), 3u);

    // The token carries leading and trailing spaces. Every request must still carry "Bearer
    // tok-123", so surrounding whitespace is trimmed, while the inner space in "tok en" is refused
    // further down.
    Outcome run = import(server, zip, "  tok-123 ");
    ASSERT_TRUE(run.answer) << run.answer.error();
    // The start reply, unchanged (key order too).
    EXPECT_EQ(core::dump_compact(*run.answer), R"({"z":1,"a":[true,{"y":null}],"id":7})");

    auto all = server.requests();
    // Create first, then parts 0 to 2 under the id 7 taken from the default create reply, then
    // start. Every request goes out only after the one before it.
    std::vector<std::string> expected_targets = {"POST /imports/chatgpt", "PUT /imports/chatgpt/7/parts/0",
                                                 "PUT /imports/chatgpt/7/parts/1", "PUT /imports/chatgpt/7/parts/2",
                                                 "POST /imports/chatgpt/7/start"};
    EXPECT_EQ(targets(all), expected_targets);
    for (auto& r : all) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(r.header("authorization"), "Bearer tok-123");
        EXPECT_EQ(r.header("x-quelt-client"), "agent");
        EXPECT_EQ(r.header("user-agent"), "quelt-agent/0.6.3");
    }
    EXPECT_EQ(all[0].header("content-type"), "application/json");
    // Start carries no body, while create is JSON.
    EXPECT_TRUE(all[4].body.empty());

    // raw sums each part's uncompressed length and is what create reports as raw_bytes. zipped
    // sums the compressed sizes and is what the progress counts.
    uint64_t raw = 0, zipped = 0;
    for (auto& p : parts) raw += p.raw_len, zipped += p.data.size();
    EXPECT_EQ(all[0].body,
              fmt::format(R"({{"filename":"valid_zipfile.zip","fingerprint":"{}","parts":3,"raw_bytes":{}}})",
                          chatgpt::import_fingerprint(zip), raw));
    // conversations.json, memory.json, user/custom_instructions.json
    const char* kinds[] = {"conversations", "file", "file"};
    // Part bodies n = 0..2 are requests 1..3. Their keys come out in alphabetical order, and size
    // is the compressed byte count, not raw_len.
    for (size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        auto body = core::OrderedJson::parse(all[n + 1].body);
        std::vector<std::string> keys;
        for (auto& [k, v] : body.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"data", "kind", "name", "sha256", "size"}));
        EXPECT_EQ(body["data"], data_text(parts[n]));
        EXPECT_EQ(body["sha256"], part_sha(parts[n]));
        EXPECT_EQ(body["size"], parts[n].data.size());
        EXPECT_EQ(body["kind"], kinds[n]);
        EXPECT_EQ(body["name"], parts[n].name);
    }

    // Four reading events (0 to 3 of 3) come from the scan. Each uploaded part then adds its
    // compressed size to a running total, for example parts[0] alone, then parts[0] + parts[1],
    // and processing closes the run with 0 of 0 and the full total.
    std::vector<ImportProgress> events = {
        {"reading", 0, 3, 0},
        {"reading", 1, 3, 0},
        {"reading", 2, 3, 0},
        {"reading", 3, 3, 0},
        {"uploading", 1, 3, parts[0].data.size()},
        {"uploading", 2, 3, parts[0].data.size() + parts[1].data.size()},
        {"uploading", 3, 3, zipped},
        {"processing", 0, 0, zipped},
    };
    EXPECT_EQ(run.events, events);
    EXPECT_TRUE(run.waits.empty());
}

// A part too large to hold goes to the server from its file: the body, its
// hash and the resent body after a failed attempt are those of the part.
TEST(ImportUpload, PartsKeptInAFileAreSentWhole) {
    std::string zip = archive("batches.zip");
    auto parts = parts_of(zip);
    ASSERT_EQ(parts.size(), 2u);
    ImportServer server;
    // Only the first part request fails with 503. Later ones fall back to the server's default
    // reply, so the route sees three requests: the failed one, its retry, and part 1.
    server.script(Route::Part, {ImportReply::json(503, "")});
    // A spill size of 1 MiB sends the first batch (eight objects of 400,000 bytes) to a file, as
    // in the scan tests, so part 0 is sent from there.
    Outcome run = import(server, zip, "tok", 1 << 20);
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(run.waits, std::vector<std::chrono::milliseconds>{1000ms});
    auto sent = server.requests(Route::Part);
    ASSERT_EQ(sent.size(), 3u);
    // The retry resends exactly the body of the failed attempt.
    EXPECT_EQ(sent[0].body, sent[1].body);
    // i = 1 and 2 are the two successful sends, of parts 0 and 1. Bodies are compared after
    // gunzip, so only the content must match the scan's part, not the gzip bytes.
    for (size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        const chatgpt::ImportPart& part = parts[i - 1];
        auto body = core::OrderedJson::parse(sent[i].body);
        gsize len = 0;
        guchar* bytes = g_base64_decode(body["data"].get<std::string>().c_str(), &len);
        std::string member(reinterpret_cast<char*>(bytes), len);
        g_free(bytes);
        EXPECT_EQ(gunzip(member), gunzip(part.data.bytes()));
        EXPECT_EQ(body["sha256"], chatgpt::sha256_hex(body["data"].get<std::string>()));
        EXPECT_EQ(body["size"], member.size());
        EXPECT_EQ(body["name"], "conversations.json");
        EXPECT_EQ(body["kind"], "conversations");
    }
}

TEST(ImportUpload, ResumesWhatTheServerHolds) {
    std::string zip = archive("valid_zipfile.zip");
    auto parts = parts_of(zip);
    ASSERT_EQ(parts.size(), 3u);
    // An uppercased copy of part 1's hash, used to show that a held part is matched only by the
    // exact lowercase text.
    std::string upper = part_sha(parts[1]);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Row {
        const char* name;
        std::string have;
        std::vector<std::string> sent;
    } rows[] = {
        {"one_held", fmt::format(R"([{{"n":0,"sha256":"{}"}}])", part_sha(parts[0])), {"1", "2"}},
        {"hash_case_matters", fmt::format(R"([{{"n":1,"sha256":"{}"}}])", upper), {"0", "1", "2"}},
        {"hash_of_another_part", fmt::format(R"([{{"n":2,"sha256":"{}"}}])", part_sha(parts[1])), {"0", "1", "2"}},
        {"all_held",
         fmt::format(R"([{{"n":2,"sha256":"{}"}},"junk",{{"n":0,"sha256":"{}"}},{{"n":1,"sha256":"{}"}}])",
                     part_sha(parts[2]), part_sha(parts[0]), part_sha(parts[1])),
         {}},
        {"have_not_a_list", R"({"n":0})", {"0", "1", "2"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ImportServer server;
        // The create reply carries import id 12 and the row's "have" list. Parts whose number and
        // hash both match are skipped, entries that are not objects are passed over, and a "have"
        // that is not a list skips nothing.
        server.set_default(Route::Create, ImportReply::json(200, R"({"import":{"id":12,"have":)" + r.have + "}}"));
        Outcome run = import(server, zip);
        ASSERT_TRUE(run.answer) << run.answer.error();
        std::vector<std::string> sent;
        // Keeps only the part number, the text after the last "/" of the target.
        for (auto& req : server.requests(Route::Part)) sent.push_back(req.target.substr(req.target.rfind('/') + 1));
        EXPECT_EQ(sent, r.sent);
        EXPECT_EQ(server.requests(Route::Start).size(), 1u);
        EXPECT_EQ(server.requests(Route::Start)[0].target, "/imports/chatgpt/12/start");
        // Held parts still count in the progress.
        uint64_t bytes = 0;
        std::vector<ImportProgress> uploading;
        // Events 4 to 6 follow the four reading events. A held part still raises the running byte
        // total as if it had been sent, for example one_held still reports parts[0]'s size first.
        for (size_t n = 0; n < 3; ++n) uploading.push_back({"uploading", n + 1, 3, bytes += parts[n].data.size()});
        EXPECT_EQ(std::vector<ImportProgress>(run.events.begin() + 4, run.events.begin() + 7), uploading);
    }
}

TEST(ImportUpload, RetriesTransportFailuresAndServerErrorsOnly) {
    using ms = std::chrono::milliseconds;
    const std::string busy = R"({"message":"busy, later"})";
    struct Row {
        const char* name;
        Route route;
        std::vector<ImportReply> script;
        const char* error;  // "" for success
        std::vector<ms> waits;
        // Requests the scripted route gets, counting the first attempt. Four waits at most mean
        // five attempts, and each wait doubles from 1000 ms.
        size_t route_requests;
    } rows[] = {
        {"503_storm_then_ok",
         Route::Create,
         {ImportReply::json(503, busy), ImportReply::json(503, ""), ImportReply::json(503, busy)},
         "",
         {1000ms, 2000ms, 4000ms},
         4},
        {"503_five_times",
         Route::Part,
         std::vector<ImportReply>(5, ImportReply::json(503, busy)),
         "busy, later",
         {1000ms, 2000ms, 4000ms, 8000ms},
         5},
        {"500_without_message",
         Route::Start,
         std::vector<ImportReply>(5, ImportReply::json(500, "oops")),
         "The server refused the request.",
         {1000ms, 2000ms, 4000ms, 8000ms},
         5},
        {"dropped_then_ok", Route::Start, {ImportReply::dropped()}, "", {1000ms}, 2},
        {"dropped_five_times",
         Route::Part,
         std::vector<ImportReply>(5, ImportReply::dropped()),
         "Could not reach the server. Check your internet connection.",
         {1000ms, 2000ms, 4000ms, 8000ms},
         5},
        {"400_with_message",
         Route::Part,
         {ImportReply::json(400, R"({"message":"quota exceeded"})")},
         "quota exceeded",
         {},
         1},
        {"404_not_json", Route::Create, {ImportReply::json(404, "<html>")}, "The server refused the request.", {}, 1},
        {"message_not_string",
         Route::Create,
         {ImportReply::json(409, R"({"message":7})")},
         "The server refused the request.",
         {},
         1},
        // A reply cut short is an answer: its status counts, its body is lost.
        {"400_cut_short",
         Route::Part,
         {ImportReply::cut_short(400, R"({"messag)")},
         "The server refused the request.",
         {},
         1},
        {"503_cut_short_five_times",
         Route::Part,
         std::vector<ImportReply>(5, ImportReply::cut_short(503, R"({"message":"busy"})")),
         "The server refused the request.",
         {1000ms, 2000ms, 4000ms, 8000ms},
         5},
        // Each of the export's three parts sent once.
        {"200_cut_short_on_a_part", Route::Part, {ImportReply::cut_short(200, R"({"ok":)")}, "", {}, 3},
        {"200_cut_short_on_create",
         Route::Create,
         {ImportReply::cut_short(200, R"({"import":{"id":7}})")},
         "The server did not start an import.",
         {},
         1},
        {"redirect_is_no_success",
         Route::Create,
         {ImportReply::json(302, "{}")},
         "The server refused the request.",
         {},
         1},
    };
    std::string zip = archive("valid_zipfile.zip");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ImportServer server;
        server.script(r.route, r.script);
        Outcome run = import(server, zip);
        // An empty error text marks a row that must succeed.
        if (*r.error) {
            ASSERT_FALSE(run.answer);
            EXPECT_EQ(run.answer.error(), r.error);
        } else {
            EXPECT_TRUE(run.answer) << run.answer.error();
        }
        EXPECT_EQ(run.waits, r.waits);
        EXPECT_EQ(server.requests(r.route).size(), r.route_requests);
        // A part that finally fails ends the run before any uploading event, so the last event is
        // the scan's final reading event and start is never called.
        if (*r.error && r.route == Route::Part) {
            // Nothing after a failed part: no later part, no start.
            EXPECT_EQ(server.requests(Route::Part).size(), r.route_requests);
            EXPECT_TRUE(server.requests(Route::Start).empty());
            EXPECT_EQ(run.events.back().phase, "reading");
        }
    }
}

// A server that took the request and keeps its answer past the client's
// time-out was reached: once the attempts are spent, it is slow, not out of
// reach. Its reply whose import number never came is no refusal.
TEST(ImportUpload, ServerThatAnswersTooSlowly) {
    // Shown once the server took the request but answered past the client's time-out. A create
    // whose status line never ends is retried HTTP_ATTEMPTS times, while a trickling body after a
    // 200 status is not retried.
    const char* too_slow = "The server answered too slowly. Try again later.";
    struct Row {
        const char* name;
        Route route;
        ImportReply reply;
        size_t attempts;  // requests the route gets
        const char* error;
    } rows[] = {
        {"create: its body trickles", Route::Create, ImportReply::trickling(200, R"({"import":)"), 1, too_slow},
        {"create: its status line never ends", Route::Create, ImportReply::unfinished_status(), chatgpt::HTTP_ATTEMPTS,
         too_slow},
        {"part: its body trickles", Route::Part, ImportReply::trickling(200, R"({"ok")"), 3, ""},
    };
    // The program's client waits 120 seconds; a few do here.
    core::http::Options options;
    // A two-second time-out keeps the trickling replies short. The production client's 120 seconds
    // is checked in ClientRecipe.
    options.timeout = 2s;
    options.user_agent = "quelt-agent/0.6.3";
    auto client = std::make_shared<const core::http::Client>(options);
    std::string zip = archive("valid_zipfile.zip");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ImportServer server;
        server.script(r.route, std::vector<ImportReply>(r.attempts, r.reply));
        Outcome run = import(server, zip, "tok", chatgpt::SPILL_BATCH, client);
        // Each part row expects three requests, one per part of the export, each taken once its
        // 200 status arrived.
        EXPECT_EQ(server.requests(r.route).size(), r.attempts);
        if (*r.error) {
            ASSERT_FALSE(run.answer);
            EXPECT_EQ(run.answer.error(), r.error);
            // A failed create sends nothing after it, so all requests are on that route.
            EXPECT_EQ(server.requests().size(), r.attempts);
        } else {
            // The part's status came in time: it was taken.
            EXPECT_TRUE(run.answer) << run.answer.error();
        }
    }
}

// Only an integer from 0 to the largest uint64 counts as an import id. A string, a negative
// number, a fraction, 7.0, 2^64, a missing "import" object, an empty body or non-JSON text all
// fail the same way after the single create request.
TEST(ImportUpload, CreateReplyWithoutAnImportNumber) {
    struct Row {
        const char* body;
        const char* error;
    } rows[] = {
        {R"({"import":{"id":"7"}})", "The server did not start an import."},
        {R"({"import":{"id":-1}})", "The server did not start an import."},
        {R"({"import":{"id":7.5}})", "The server did not start an import."},
        {R"({"import":{"id":7.0}})", "The server did not start an import."},
        {R"({"import":{"id":18446744073709551616}})", "The server did not start an import."},
        {R"({"id":7})", "The server did not start an import."},
        {R"({"import":[7]})", "The server did not start an import."},
        {"", "The server did not start an import."},
        {"not json", "The server did not start an import."},
        {R"({"import":{"id":0}})", ""},
        {R"({"import":{"id":18446744073709551615,"have":null}})", ""},
    };
    std::string zip = archive("valid_zipfile.zip");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.body);
        ImportServer server;
        // Status 201 is taken as success, so only the body decides the row.
        server.set_default(Route::Create, ImportReply::json(201, r.body));
        Outcome run = import(server, zip);
        if (*r.error) {
            ASSERT_FALSE(run.answer);
            EXPECT_EQ(run.answer.error(), r.error);
            EXPECT_EQ(server.requests().size(), 1u);
        } else {
            ASSERT_TRUE(run.answer) << run.answer.error();
            // The id's JSON text becomes the start path, for example
            // "/imports/chatgpt/18446744073709551615/start", so the largest id passes through
            // unchanged.
            std::string id = core::OrderedJson::parse(r.body)["import"]["id"].dump();
            EXPECT_EQ(server.requests(Route::Start).at(0).target, "/imports/chatgpt/" + id + "/start");
        }
    }
}

// A token with CR/LF, a space or a NUL, and an export the scan refuses, all fail before any
// request or progress event.
TEST(ImportUpload, NothingIsSentForABadTokenOrABadExport) {
    struct Row {
        const char* zip;
        std::string token;
        const char* error;
    } rows[] = {
        {"valid_zipfile.zip", "tok\r\nX-Injected: 1", "invalid token"},
        {"valid_zipfile.zip", "tok en", "invalid token"},
        {"valid_zipfile.zip", std::string("tok\0en", 6), "invalid token"},
        {"not_zip.zip", "tok", "this is not a zip file"},
        {"only_memory.zip", "tok", "no conversations.json was found in this zip"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error);
        ImportServer server;
        // The server still runs, so an empty request list shows that nothing reached it.
        Outcome run = import(server, archive(r.zip), r.token);
        ASSERT_FALSE(run.answer);
        EXPECT_EQ(run.answer.error(), r.error);
        EXPECT_TRUE(server.requests().empty());
        EXPECT_TRUE(run.events.empty());
    }
}

// The production client waits 120,000 ms and sends the same user agent the upload tests expect on
// every request.
TEST(ImportUpload, ClientRecipe) {
    auto client = app::make_import_http_client();
    EXPECT_EQ(client->options().timeout, std::chrono::milliseconds(120000));
    EXPECT_EQ(client->options().user_agent, "quelt-agent/0.6.3");
}

}  // namespace
