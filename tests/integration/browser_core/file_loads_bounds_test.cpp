// What the real browser gets when a workspace page loads large files: the
// program's memory stays bounded however many a page asks for at once, and
// what was judged is what is served, for a folder and for a file too large
// to have been served before, while another process swaps the link that
// leads to them between inside and outside.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <signal.h>
#include <unistd.h>

#include <zlib.h>

#include "browser/cdp.h"
#include "browser/file_loads.h"
#include "browser/serve_budget.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"
#include "support/wait.h"
#include "tool_calls.h"

namespace {

namespace fs = std::filesystem;
using browser::BrowserAction;
using nlohmann::json;
using testing_support::fixture_page;

void put32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void put_chunk(std::ofstream& out, const char* type, std::string_view data) {
    std::string head;
    put32(head, static_cast<uint32_t>(data.size()));
    head.append(type, 4);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    std::string tail;
    put32(tail, static_cast<uint32_t>(crc));
    out << head << data << tail;
}

// A PNG `width` pixels wide and one high, padded to `size` bytes with a
// private chunk that decoders skip.
void write_png(const std::string& path, uint32_t width, size_t size) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, width);
    put32(header, 1);
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    put_chunk(out, "IHDR", header);
    std::string row(1 + 3 * width, '\x40');
    row[0] = 0;
    std::string packed(compressBound(row.size()), '\0');
    uLongf packed_size = packed.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                       reinterpret_cast<const Bytef*>(row.data()), row.size()),
              Z_OK);
    packed.resize(packed_size);
    put_chunk(out, "IDAT", packed);
    const size_t used = 8 + 25 + 12 + packed.size() + 12 + 12;
    put_chunk(out, "quLt", std::string(size - used, '\0'));
    put_chunk(out, "IEND", "");
    ASSERT_TRUE(out.flush());
    ASSERT_EQ(fs::file_size(path), size);
}

// The address sanitizer keeps what is freed aside for a while (256 MiB by
// default), so resident memory there tells nothing of what the program
// holds: its run checks the loads alone.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryTells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif
#else
constexpr bool kResidentMemoryTells = true;
#endif

// This process's resident memory now and at its peak, in MiB.
double status_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
    return -1;
}

// Starts the peak over from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Swaps `link` between two targets as fast as it can, as another process
// would (a new link renamed over it), until it is stopped.
class Swapper {
public:
    Swapper(std::string link, std::string inside, std::string outside)
        : m_work(
              [this, link, inside, outside] {
                  const std::string spare = link + ".swap";
                  for (bool out = true; !m_stop.load(); out = !out) {
                      fs::remove(spare);
                      fs::create_symlink(out ? outside : inside, spare);
                      fs::rename(spare, link);
                  }
              },
              [this] { m_stop = true; }) {}
    void stop() {
        m_stop = true;
        m_work.get();
    }

private:
    std::atomic<bool> m_stop{false};
    testing_support::Background<void> m_work;
};

class FileLoadBounds : public ::testing::Test {
protected:
    void SetUp() override { m_root = fs::canonical(m_base.path()).string(); }

    std::string url(const std::string& rel) const { return "file://" + m_root + "/" + rel; }

    core::Expected<browser::BrowserOutput> call(BrowserAction action, const std::string& address = "") {
        browser::BrowserRequest request;
        request.action = action;
        request.url = address;
        request.folders = {m_root + "/ws", {}};
        request.timeout = browser_test::kLongestCall;
        return m_tool.run(std::move(request));
    }

    // Reads the page until `mark` shows; its text then, or the last one.
    std::string text_once(
        const std::string& mark, const std::function<bool()>& give_up = [] { return false; }) {
        std::string last;
        bool shown = testing_support::wait_for([&] {
            auto text = call(BrowserAction::Text);
            last = text ? text->text : text.error();
            return last.find(mark) != std::string::npos || give_up();
        });
        EXPECT_TRUE(shown) << last;
        return last;
    }

    testing_support::TempDir m_base;
    std::string m_root;
    testing_support::ScopedTestBrowser m_browser;
    browser_test::ToolCalls m_tool;
};

// A page of a hundred images of 30 MB, all asked for at once: the program's
// memory stays within a few hundred MiB of its idle size (it passed 5 GiB
// when each was read whole at once), every image loads or fails, the
// session answers calls while they load and after, and the memory is given
// back once they are done. (How soon a call answers meanwhile, against the
// tool's usual 30 seconds, is measured in bench/browser_file_loads.cpp.)
TEST_F(FileLoadBounds, AHundredLargeImagesKeepTheProgramsMemoryBounded) {
    constexpr int kImages = 100;
    write_png(m_root + "/ws/big.png", 1, 30'000'000);
    m_base.write("ws/blank.html", fixture_page("Blank", ""));
    m_base.write("ws/gallery.html",
                 fixture_page("Gallery", "<script>const n = " + std::to_string(kImages) +
                                             "; let loaded = 0, failed = 0;"
                                             "const end = (im, ok) => { ok ? loaded++ : failed++; im.remove();"
                                             "if (loaded + failed === n) document.body.append(`GALLERY-DONE "
                                             "loaded=${loaded} failed=${failed}`); };"
                                             "addEventListener('load', () => setTimeout(() => {"
                                             "for (let i = 0; i < n; i++) { const im = document.createElement('img');"
                                             "im.onload = () => end(im, true); im.onerror = () => end(im, false);"
                                             "im.src = 'big.png?' + i; document.body.append(im); } }));</script>"));
    auto opened = call(BrowserAction::Open, url("ws/blank.html"));
    ASSERT_TRUE(opened) << opened.error();
    const double idle = status_mib("VmRSS:");
    reset_peak();
    // Should the program pass 2 GiB over its idle size (the old way took it
    // past 8 GiB), the browser is ended: every call and load then fails at
    // once, and the machine keeps its memory.
    ASSERT_TRUE(m_tool.session());
    const pid_t browser = m_tool.session()->process.pid();
    std::atomic<bool> done{false}, capped{false};
    testing_support::Background<void> watch(
        [&] {
            (void)testing_support::wait_for([&] { return done.load() || status_mib("VmRSS:") > idle + 2048; },
                                            std::chrono::hours(1));
            if (done.load()) return;
            capped = true;
            ::kill(-browser, SIGKILL);
        },
        [&] { done = true; });

    opened = call(BrowserAction::Open, url("ws/gallery.html"));
    ASSERT_TRUE(opened) << opened.error();
    // While the images load, a call.
    auto during = call(BrowserAction::Text);
    EXPECT_TRUE(during) << during.error();
    std::string text = text_once("GALLERY-DONE", [&] { return capped.load(); });
    done = true;
    watch.get();
    const double peak = status_mib("VmHWM:");
    ASSERT_FALSE(capped) << "the browser was ended at 2 GiB over the idle " << idle << " MiB; peak " << peak << " MiB";
    if (kResidentMemoryTells) {
        EXPECT_LE(peak - idle, 300) << "idle " << idle << " MiB, peak " << peak << " MiB";
    }
    int loaded = -1, failed = -1;
    size_t at = text.find("GALLERY-DONE");
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "GALLERY-DONE loaded=%d failed=%d", &loaded, &failed), 2) << text;
    EXPECT_EQ(loaded + failed, kImages) << text;
    EXPECT_GT(loaded, 0) << text;

    auto next = call(BrowserAction::Text);
    EXPECT_TRUE(next) << next.error();
    auto& budget = browser::browser_serve_budget();
    EXPECT_TRUE(testing_support::wait_for([&] { return budget.held() == 0 && budget.running() == 0; }));
    const double after = status_mib("VmRSS:");
    if (kResidentMemoryTells) {
        EXPECT_LE(after - idle, 64) << "idle " << idle << " MiB";
    }
    std::printf("this program: idle %.1f MiB, peak %.1f MiB, after the loads %.1f MiB (%d loaded, %d failed)\n", idle,
                peak, after, loaded, failed);
}

// A link in the workspace swapped between a folder inside and one outside
// while its address is opened 200 times: the listing always comes from the
// folder that was judged, so never shows the outside names.
TEST_F(FileLoadBounds, AFolderLinkSwappedDuringLoadsNeverListsTheOutsideNames) {
    constexpr int kLoads = 200;
    m_base.write("ws/inside/INSIDE-NAME.txt", "");
    m_base.write("out/outside/OUTSIDE-NAME.txt", "");
    fs::create_symlink(m_root + "/ws/inside", m_root + "/ws/hall");
    // Opened by a call, the folder shows the listing made from it (the call
    // also sets the folders the loads below are judged by).
    auto opened = call(BrowserAction::Open, url("ws/hall/"));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->text.starts_with(url("ws/hall/") + " (200) \"Index of " + m_root + "/ws/hall/\""))
        << opened->text;
    auto listing = call(BrowserAction::Text);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_NE(listing->text.find("INSIDE-NAME.txt"), std::string::npos) << listing->text;
    browser::BrowserSession* session = m_tool.session();
    ASSERT_TRUE(session);

    Swapper swapper(m_root + "/ws/hall", m_root + "/ws/inside", m_root + "/out/outside");
    int listed = 0, refused = 0, leaked = 0;
    for (int i = 0; i < kLoads; ++i) {
        const std::string target = url("ws/hall/") + "?" + std::to_string(i);
        auto reply =
            browser::cdp_call(*session->connection, "Page.navigate", session->page_session_id, {{"url", target}});
        ASSERT_TRUE(reply) << reply.error();
        if (!reply->value("errorText", "").empty()) {
            ++refused;
            continue;
        }
        // The listing once it is the page, whole.
        std::string text;
        ASSERT_TRUE(testing_support::wait_for([&] {
            auto shown =
                browser::cdp_call(*session->connection, "Runtime.evaluate", session->page_session_id,
                                  {{"expression", "document.readyState === 'complete' && location.search === '?" +
                                                      std::to_string(i) + "' ? document.body.innerText : null"},
                                   {"returnByValue", true}});
            if (!shown) return false;
            const json& value = (*shown)["result"]["value"];
            if (!value.is_string()) return false;
            text = value.get<std::string>();
            return true;
        })) << target;
        leaked += text.find("OUTSIDE-NAME") != std::string::npos;
        listed += text.find("INSIDE-NAME") != std::string::npos;
    }
    swapper.stop();
    EXPECT_EQ(leaked, 0) << "listed " << listed << ", refused " << refused;
    EXPECT_EQ(listed + refused, kLoads);
    EXPECT_GT(listed, 0);
}

// A link in the workspace swapped between a 40 MB picture inside and one
// outside while a page loads it 200 times, one after the other: each load
// shows the picture that was judged, never the outside one.
TEST_F(FileLoadBounds, ALargeFileLinkSwappedDuringLoadsNeverShowsTheOutsideFile) {
    constexpr int kLoads = 200;
    write_png(m_root + "/ws/inside.png", 1, 40'000'000);
    write_png(m_root + "/out/outside.png", 2, 40'000'000);
    fs::create_symlink(m_root + "/ws/inside.png", m_root + "/ws/swap.png");
    m_base.write("ws/race.html",
                 fixture_page("Race", "<script>const n = " + std::to_string(kLoads) +
                                          "; let i = 0, shown = 0, leaked = 0, failed = 0;"
                                          "const next = () => { if (i === n) { document.body.append("
                                          "`RACE-DONE leaked=${leaked} shown=${shown} failed=${failed}`); return; }"
                                          "const im = new Image();"
                                          "im.onload = () => { im.naturalWidth === 2 ? leaked++ : shown++; next(); };"
                                          "im.onerror = () => { failed++; next(); }; im.src = 'swap.png?' + i++; };"
                                          "addEventListener('load', () => setTimeout(next));</script>"));
    Swapper swapper(m_root + "/ws/swap.png", m_root + "/ws/inside.png", m_root + "/out/outside.png");
    auto opened = call(BrowserAction::Open, url("ws/race.html"));
    ASSERT_TRUE(opened) << opened.error();
    std::string text = text_once("RACE-DONE");
    swapper.stop();
    int leaked = -1, shown = -1, failed = -1;
    size_t at = text.find("RACE-DONE");
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "RACE-DONE leaked=%d shown=%d failed=%d", &leaked, &shown, &failed), 3);
    EXPECT_EQ(leaked, 0) << text;
    EXPECT_GT(shown, 0) << text;
}

// A file over the largest a page may load is neither read nor handed to
// the browser by its path: opening it, or a page's image of it, fails with
// a net error, and the page's console says why.
TEST_F(FileLoadBounds, AFileOverTheLimitFailsWithItsReasonInTheConsole) {
    // Sparse: it says it is large and takes no room.
    const std::string huge = m_base.write("ws/huge.bin", "");
    ASSERT_EQ(::truncate(huge.c_str(), off_t(browser::kServedFileLimit) + 1), 0);
    m_base.write("ws/image.html", fixture_page("Image", "<img src=\"huge.bin\" "
                                                        "onload=\"document.body.append('IMAGE-LOADED')\" "
                                                        "onerror=\"document.body.append('IMAGE-REFUSED')\">"));
    const std::string why = url("ws/huge.bin") +
                            " was not loaded: the file holds 67108865 bytes, more than the 67108864 bytes (64 MiB) a "
                            "page may load from a file.";
    auto opened = call(BrowserAction::Open, url("ws/huge.bin"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Could not open " + url("ws/huge.bin") + ": net::ERR_BLOCKED_BY_CLIENT.");
    auto console = call(BrowserAction::Console);
    ASSERT_TRUE(console) << console.error();
    EXPECT_NE(console->text.find("error: " + why), std::string::npos) << console->text;

    opened = call(BrowserAction::Open, url("ws/image.html"));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_NE(opened->text.find("- error: " + why), std::string::npos) << opened->text;
    EXPECT_NE(text_once("IMAGE-").find("IMAGE-REFUSED"), std::string::npos);
}

}  // namespace
