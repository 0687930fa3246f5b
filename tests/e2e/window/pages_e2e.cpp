// The local pages in a real web view: language, direction, reason, fonts and
// card sizes in Persian and English, light and dark, with a screenshot of
// each (the web view's own snapshot) kept in the build folder (page-shots/)
// for a person to look at.
//
// Each language and colour scheme runs in a child process of this program,
// since the web view reads both when its process starts; each child has a
// private desktop of its own, so the four run side by side without their
// windows covering each other.
#include <cstdlib>
#include <fstream>
#include <future>

#include <cstring>

#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/json.h"
#include "harness.h"
#include "shell/main_thread.h"
#include "support/temp_dir.h"

namespace {

using namespace window_e2e;

// Name, path and fragment, and whether a screenshot is kept; every page is a
// new document (the query makes each address distinct; the lookup ignores it).
struct Page {
    const char* name;
    const char* path;
    const char* fragment;
    bool shot;
};
const Page PAGES[] = {
    {"index", "index.html", "", true},
    {"error-offline", "error.html", "#offline", true},
    {"index-offline", "index.html", "#offline", true},
    {"error-server", "error.html", "#server", true},
    {"index-server", "index.html", "#server", false},
    {"error-memory", "error.html", "#memory", true},
    {"error-crash", "error.html", "#crash", true},
    {"error-none", "error.html", "", false},
    {"error-capitals", "error.html", "#OFFLINE", false},
};

// What the page shows, read in the page.
constexpr const char* FACTS = R"((function () {
  var root = document.documentElement;
  var shown = function (el) { return el && el.offsetParent !== null; };
  var heads = Array.prototype.filter.call(document.querySelectorAll('h1'), shown);
  var card = document.querySelector('.card');
  var status = Array.prototype.filter.call(document.querySelectorAll('#status span'), shown);
  var badge = Array.prototype.filter.call(document.querySelectorAll('.badge'), shown);
  return JSON.stringify({
    lang: root.getAttribute('lang'), dir: root.getAttribute('dir'), data_lang: root.getAttribute('data-lang'),
    reason: root.getAttribute('data-reason'), first_language: (navigator.languages || [])[0] || navigator.language,
    dark: matchMedia('(prefers-color-scheme: dark)').matches,
    headings: heads.map(function (h) { return h.innerText.trim(); }),
    card_width: card.getBoundingClientRect().width,
    background: getComputedStyle(document.body).backgroundColor,
    font_loaded: document.fonts.check('16px Shabnam') && document.fonts.check('bold 16px Shabnam'),
    status: status.map(function (s) { return s.innerText; }).join(''),
    badge: badge.map(function (b) { return b.textContent; }).join('')
  });
})())";

constexpr const char* SETTLED = R"((function () {
  if (document.readyState !== 'complete' || document.fonts.status !== 'loaded') return false;
  if (getComputedStyle(document.querySelector('.card')).visibility !== 'visible') return false;
  // Spinners turn for as long as they like; every other animation has ended.
  return document.getAnimations().every(function (a) {
    return a.playState !== 'running' || a.effect.getTiming().iterations === Infinity ||
           (a.effect.target && a.effect.target.classList.contains('spinner'));
  });
})())";

// At the main window's minimum size, with the page scrolled to its top:
// whether the card's logo row is whole on screen (a card taller than the
// window must start at its top and scroll, not spill out above it), and
// whether "Try again", where the page has it, is whole without scrolling.
constexpr const char* FIT = R"((function () {
  window.scrollTo(0, 0);
  var within = function (el) {
    var r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 &&
           r.bottom <= window.innerHeight && r.right <= window.innerWidth;
  };
  var retry = document.getElementById('retry');
  return JSON.stringify({
    width: window.innerWidth, height: window.innerHeight,
    logo: within(document.querySelector('.card .brand img')),
    card_top: document.querySelector('.card').getBoundingClientRect().top,
    retry: retry ? within(retry) : null
  });
})())";

// The main window's minimum size.
constexpr int MIN_WIDTH = 720, MIN_HEIGHT = 520;
const Page FIT_PAGES[] = {
    {"index-offline", "index.html", "#offline", false},
    {"error-offline", "error.html", "#offline", false},
};

// The web view's own picture of what it shows, written as a PNG and read
// back: its size and the colour of its top right corner (plain page
// background, clear of the backdrop's gradients). From the scenario thread.
core::Expected<core::OrderedJson> save_snapshot(const std::string& title, const std::string& file) {
    using Taken = std::promise<core::Expected<cairo_surface_t*>>;
    // The promise sits behind a shared_ptr so that both this thread and the snapshot callback,
    // which runs later on the main thread, keep it alive. The callback gets its own heap copy of
    // the shared_ptr as user data.
    auto taken = std::make_shared<Taken>();
    auto future = taken->get_future();
    // shell::invoke runs the lookup and the request on the main thread. The trailing .get() waits
    // only until the request is made; the picture itself arrives later through the future.
    auto asked =
        shell::invoke([title, taken]() -> core::Expected<void> {
            // Scans every toplevel window for one whose title equals `title` and whose direct
            // child is a web view. If several match, the last one in the list wins.
            WebKitWebView* view = nullptr;
            GList* all = gtk_window_list_toplevels();
            for (GList* l = all; l; l = l->next) {
                const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
                if (t && title == t && child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
            }
            // Frees only the list; the windows in it are not released.
            g_list_free(all);
            // Returning here means the callback is never registered, so the future is never set;
            // the check after invoke catches this before any wait on it.
            if (!view) return core::fail("no web view in the window " + title);
            // Only the visible region is taken, so the image has the size of the view, not of the
            // whole document. The parent therefore expects the 1180 by 800 of the child's window.
            webkit_web_view_get_snapshot(
                view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    // Takes back ownership of the heap shared_ptr passed as user data, so it is
                    // deleted on every path out of the callback.
                    std::unique_ptr<std::shared_ptr<Taken>> out(static_cast<std::shared_ptr<Taken>*>(data));
                    GError* error = nullptr;
                    cairo_surface_t* surface =
                        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                    // On success the surface's reference moves into the future, and the scenario
                    // thread destroys it after writing. On failure the GError's message, or an
                    // empty string when there is none, becomes the failure.
                    if (surface) {
                        (*out)->set_value(surface);
                    } else {
                        (*out)->set_value(core::fail(std::string("no snapshot: ") + (error ? error->message : "")));
                    }
                    if (error) g_error_free(error);
                },
                new std::shared_ptr<Taken>(taken));
            return {};
        }).get();
    // An error here means no matching web view was found.
    if (!asked) return core::fail(asked.error());
    // Bounded by the shared wait limit, so a snapshot that never comes fails with a message
    // instead of blocking the child until the parent's longer limit.
    if (future.wait_for(testing_support::kWaitLimit) != std::future_status::ready)
        return core::fail("the snapshot never came");
    cairo_surface_t* surface = TRY(future.get());
    const cairo_status_t written = cairo_surface_write_to_png(surface, file.c_str());
    // Destroyed before the write status is checked, so the surface is released whether or not the
    // PNG was written.
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS)
        return core::fail(std::string("writing the PNG: ") + cairo_status_to_string(written));

    // The file is read back rather than the snapshot surface, so the size and colour reported are
    // those of the PNG a person will look at.
    cairo_surface_t* png = cairo_image_surface_create_from_png(file.c_str());
    // On failure cairo returns an error surface rather than null, and that surface still has to be
    // destroyed.
    if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(png);
        return core::fail("the PNG does not read back: " + file);
    }
    // Cairo requires a flush before the pixel data is read directly.
    cairo_surface_flush(png);
    const int width = cairo_image_surface_get_width(png), height = cairo_image_surface_get_height(png);
    // A CAIRO_FORMAT_ARGB32 image stores each pixel as one native-endian 32-bit word. Copying it
    // into a uint32_t makes the shifts below independent of byte order.
    uint32_t pixel;  // native-endian ARGB
    // Offset 4 * (width - 1) is the last pixel of row 0, the top right corner. For a width of 1180
    // that is byte 4716. Row 0 starts at the data pointer, so no stride is needed.
    std::memcpy(&pixel, cairo_image_surface_get_data(png) + 4 * (width - 1), 4);
    cairo_surface_destroy(png);
    core::OrderedJson out;
    out["width"] = width;
    out["height"] = height;
    // Written in the same "rgb(r, g, b)" form that getComputedStyle gives, so the parent compares
    // corner and background with one literal. Alpha is dropped; cairo's premultiplied channels
    // equal the plain ones for an opaque page.
    out["corner"] = "rgb(" + std::to_string(pixel >> 16 & 0xFF) + ", " + std::to_string(pixel >> 8 & 0xFF) + ", " +
                    std::to_string(pixel & 0xFF) + ")";
    return out;
}

// Runs inside the child: shows each page and reports its facts.
TEST(DISABLED_PageShotsChild, Show) {
    // The parent sets this tag for each variant, and it names both the window and the PNG files.
    // When the child runs without the parent, the assertion stops it.
    const char* tag = std::getenv("QUELT_SHOT_TAG");
    ASSERT_TRUE(tag);
    LoadLog loads;
    shell::WindowSpec spec;
    spec.label = "main";
    // The snapshot finds the web view by this title.
    spec.title = std::string("Quelt Agent ") + tag;
    // The size every SHOT line is checked against in the parent.
    spec.width = 1180;
    spec.height = 800;
    // Starts blank so the first wait has a known address and every page after it is a real
    // navigation.
    spec.url = "about:blank";
    spec.on_page_load = [&loads](shell::PageLoad e, const std::string& url) { loads.add("main", e, url); };

    // Nothing answers at the app address: the error page's probes fail.
    run_shell(
        "http://127.0.0.1:9/", [&] { return shell::create_window(spec); },
        [&] {
            ASSERT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u == "about:blank"; }));
            // Counter for the ?shot= query: each navigation gets a distinct address, so every page
            // is a full load rather than a fragment change inside the previous document.
            int n = 0;
            // Shows a page as a new document, settled and painted.
            auto show = [&](const Page& p) -> ::testing::AssertionResult {
                const std::string page = std::string(p.path) + p.fragment;
                // Cleared before navigating, so the wait for the finished load cannot be met by a
                // load recorded earlier.
                loads.clear();
                // For example, index-offline as the third page loads
                // local_url("index.html?shot=3#offline"); the fragment stays last so the page
                // still reads it.
                const std::string url =
                    shell::local_url(std::string(p.path) + "?shot=" + std::to_string(++n) + p.fragment);
                if (!shell::window_navigate("main", url)) return ::testing::AssertionFailure() << page << ": navigate";
                if (!loads.wait_finished("main", [&](const std::string& u) { return u == url; }))
                    return ::testing::AssertionFailure() << page << ": never loaded";
                // An eval that fails counts as not settled through value_or(""), so polling simply
                // continues until the wait limit.
                if (!testing_support::wait_for([] { return eval("main", SETTLED).value_or("") == "true"; }))
                    return ::testing::AssertionFailure() << page << ": never settled";
                // Two animation frames after settling, the page has been painted.
                if (!eval("main", "window.__shown = false; requestAnimationFrame(function () { "
                                  "requestAnimationFrame(function () { window.__shown = true; }); }); 1"))
                    return ::testing::AssertionFailure() << page << ": no animation frame";
                // The flag is set by the inner requestAnimationFrame callback, so a "true" here
                // means two frames have run since settling.
                if (!testing_support::wait_for([] { return eval("main", "window.__shown").value_or("") == "true"; }))
                    return ::testing::AssertionFailure() << page << ": never painted";
                return ::testing::AssertionSuccess();
            };
            for (const Page& p : PAGES) {
                ASSERT_TRUE(show(p));
                auto facts = eval("main", FACTS);
                ASSERT_TRUE(facts) << facts.error();
                // eval returns the JSON encoding of the string that JSON.stringify built. One
                // parse recovers that string, which is printed unchanged for the parent to parse
                // again.
                std::printf("FACT %s %s\n", p.name, core::OrderedJson::parse(*facts).get<std::string>().c_str());
                // Flushed after every line so each result reaches the parent's pipe even if a
                // later step fails or the child is stopped.
                std::fflush(stdout);
                if (!p.shot) continue;
                // For example "fa-dark-error-crash.png" in the shot folder, one file per variant
                // and page.
                const std::string file = shot_dir() + "/" + tag + "-" + p.name + ".png";
                auto shot = save_snapshot(spec.title, file);
                ASSERT_TRUE(shot) << shot.error();
                // The line carries width, height and corner as compact JSON with no spaces in its
                // key order, read by the parent under the page's name.
                std::printf("SHOT %s %s\n", p.name, shot->dump().c_str());
                std::fflush(stdout);
            }

            // The same window at the main window's minimum size.
            ASSERT_TRUE(shell::invoke([title = spec.title]() -> core::Expected<void> {
                            GList* all = gtk_window_list_toplevels();
                            for (GList* l = all; l; l = l->next) {
                                const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
                                if (t && title == t) gtk_window_resize(GTK_WINDOW(l->data), MIN_WIDTH, MIN_HEIGHT);
                            }
                            g_list_free(all);
                            return {};
                        }).get());
            // Packs both dimensions into one number so a single string comparison checks both: 720
            // * 10000 + 520 gives "7200520". This works only while heights stay below 10000.
            const std::string size = std::to_string(MIN_WIDTH * 10000 + MIN_HEIGHT);
            ASSERT_TRUE(testing_support::wait_for([&] {
                return eval("main", "window.innerWidth * 10000 + window.innerHeight").value_or("") == size;
            })) << eval("main", "window.innerWidth * 10000 + window.innerHeight").value_or("no answer");
            for (const Page& p : FIT_PAGES) {
                ASSERT_TRUE(show(p));
                auto fit = eval("main", FIT);
                ASSERT_TRUE(fit) << fit.error();
                std::printf("FIT %s %s\n", p.name, core::OrderedJson::parse(*fit).get<std::string>().c_str());
                std::fflush(stdout);
                // Each FIT page is also snapshotted for viewing, with "-fit-" in the file name;
                // its JSON is not printed, and only the success of the call is asserted.
                const std::string file = shot_dir() + "/" + tag + "-fit-" + p.name + ".png";
                ASSERT_TRUE(save_snapshot(spec.title, file));
            }
        });
}

// The page's repeating timers are the test's: it sees which run and fires
// them itself, so the retry schedule is checked without waiting 8 s a tick.
constexpr const char* FAKE_INTERVALS = R"((function () {
  var timers = new Map(), next = 1;
  window.setInterval = function (fn, ms) { var id = next++; timers.set(id, { fn: fn, ms: ms }); return id; };
  window.clearInterval = function (id) { timers.delete(id); };
  window.__intervals = function () { return Array.from(timers.values()).map(function (t) { return t.ms; }); };
  window.__tick = function () { Array.from(timers.values()).forEach(function (t) { t.fn(); }); };
})();)";

// Evaluated by facts() below. It depends on __intervals from the injected fake timers and on the
// __sameDocument marker the test sets after the first load.
constexpr const char* ERROR_FACTS = R"((function () {
  var $ = function (id) { return document.getElementById(id); };
  var sections = Array.prototype.filter.call(document.querySelectorAll('#copy [data-for]'),
                                             function (s) { return !s.hidden; });
  return JSON.stringify({
    reason: document.documentElement.getAttribute('data-reason'),
    shown: sections.map(function (s) { return s.getAttribute('data-for'); }).join(','),
    badge: $('badge-en').textContent, code: $('code-en').textContent, status: $('status-en').textContent,
    intervals: window.__intervals(), same_document: window.__sameDocument === true
  });
})())";

// The connect task moves the error page from one reason to the next by its
// fragment alone; the document stays and must follow.
TEST(ErrorPage, FollowsItsFragmentAndRestartsItsRetrySchedule) {
    ASSERT_TRUE(desktop());
    // The app origin fails every probe with a server error.
    testing_support::HttpServer origin;
    // Every request, the page's own probes included, gets a 503, so an automatic retry never
    // succeeds and the page keeps its current reason.
    origin.handle("GET", "/*", [](const testing_support::HttpRequest&) {
        testing_support::HttpReply reply{503, "", "text/plain", {}};
        reply.headers.emplace("Connection", "close");
        return reply;
    });
    const std::string app_url = origin.url("/");
    // The page's probes are counted as requests for /favicon.ico; the tick checks below compare
    // this count before and after.
    auto probes = [&origin] { return origin.count([](const auto& r) { return r.path == "/favicon.ico"; }); };
    LoadLog loads;
    shell::WindowSpec spec;
    spec.label = "main";
    spec.title = "Quelt Agent";
    // The window opens on the server reason, which matches the first wait and the one interval
    // expected before any move.
    spec.url = shell::local_url("error.html#server");
    // Added to the window's scripts, so the page's setInterval calls go to the fake and the test
    // decides when they fire.
    spec.scripts.push_back({FAKE_INTERVALS, false});
    spec.on_page_load = [&loads](shell::PageLoad e, const std::string& url) { loads.add("main", e, url); };

    run_shell(
        app_url, [&] { return shell::create_window(spec); },
        [&] {
            ASSERT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u.ends_with("#server"); }));
            // The marker lives on the window object, so a new document would lose it;
            // same_document staying true shows every change happened in place.
            ASSERT_TRUE(eval("main", "window.__sameDocument = true; 1"));
            // Two parses, because eval yields a JSON string literal whose content is the page's
            // JSON. If eval fails, "\"null\"" parses to the string "null" and then to a JSON null,
            // so no reason matches and waits keep polling.
            auto facts = [] {
                return core::OrderedJson::parse(
                    core::OrderedJson::parse(eval("main", ERROR_FACTS).value_or("\"null\"")).get<std::string>());
            };
            // Navigates the same page to a new fragment and waits until the page itself reports
            // the new reason.
            auto go = [&](const std::string& reason) {
                ASSERT_TRUE(shell::window_navigate("main", shell::local_url("error.html#" + reason)));
                ASSERT_TRUE(testing_support::wait_for([&] { return facts()["reason"] == reason; }))
                    << reason << ": " << facts().dump();
            };
            struct Expect {
                const char* reason;
                const char* badge;
                const char* code;
                const char* status;
                bool retries;
            };
            // The order covers every kind of move: offline to crash stops retries, crash to server
            // starts them, server to memory stops them, and memory to offline restarts them. The
            // repeated offline therefore checks a schedule that has been restarted.
            const Expect expected[] = {
                {"offline", "NETWORK", "QUELT-NET-01", "Please wait while we reconnect.", true},
                {"crash", "PAGE", "QUELT-UI-04", "", false},
                {"server", "SERVER", "QUELT-SRV-02", "Please wait while we reconnect.", true},
                {"memory", "MEMORY", "QUELT-MEM-03", "", false},
                {"offline", "NETWORK", "QUELT-NET-01", "Please wait while we reconnect.", true},
            };
            // Before any move, the page on #server already holds exactly one 8000 ms timer.
            EXPECT_EQ(facts()["intervals"], core::OrderedJson::parse("[8000]"));
            for (const Expect& e : expected) {
                SCOPED_TRACE(e.reason);
                go(e.reason);
                const auto f = facts();
                EXPECT_EQ(f["shown"], e.reason);
                EXPECT_EQ(f["badge"], e.badge);
                EXPECT_EQ(f["code"], e.code);
                EXPECT_EQ(f["status"], e.status);
                // A retrying reason must hold exactly one timer: a move that added a timer without
                // clearing the old one would show [8000, 8000].
                EXPECT_EQ(f["intervals"], core::OrderedJson::parse(e.retries ? "[8000]" : "[]"));
                EXPECT_TRUE(f["same_document"].get<bool>());
                if (!e.retries) continue;
                // A fresh schedule probes on its first tick, skips the second and
                // probes again on the third.
                const size_t before = probes();
                ASSERT_TRUE(eval("main", "window.__tick(); 1"));
                ASSERT_TRUE(testing_support::wait_for([&] { return probes() == before + 1; }));
                // Ticks two and three are sent together; a probe on the second tick as well would
                // take the count past before + 2.
                ASSERT_TRUE(eval("main", "window.__tick(); window.__tick(); 1"));
                ASSERT_TRUE(testing_support::wait_for([&] { return probes() == before + 2; }));
                EXPECT_EQ(facts()["status"], e.status) << "a failed automatic probe leaves the page as it is";
            }
            // Only the first document's load finished, so none of the fragment changes counted as
            // a load.
            EXPECT_EQ(loads.finished("main").size(), 1u) << "every change stayed in the first document";
        });
}

// On a busy machine the script at the end of the error page's body runs
// seconds after the page is drawn. Until it has run the page shows no card, or
// at least no other reason's words; here it never runs, as its first lookup
// fails.
TEST(ErrorPage, BeforeItsScriptRunsShowsNoOtherReason) {
    ASSERT_TRUE(desktop());
    LoadLog loads;
    shell::WindowSpec spec;
    spec.label = "main";
    spec.title = "Quelt Agent";
    spec.url = "about:blank";
    // Replaces getElementById in each document before the page's scripts run, so the page script's
    // first lookup throws and nothing after it runs.
    spec.scripts.push_back({"Document.prototype.getElementById = function () { throw new Error('held back'); };"});
    spec.on_page_load = [&loads](shell::PageLoad e, const std::string& url) { loads.add("main", e, url); };
    // Uses computed display rather than the hidden attribute, since it reports what is drawn while
    // no script has changed anything.
    constexpr const char* DRAWN = R"((function () {
  var displayed = Array.prototype.filter.call(document.querySelectorAll('#copy [data-for]'),
                                              function (s) { return getComputedStyle(s).display !== 'none'; });
  return JSON.stringify({
    card: getComputedStyle(document.querySelector('.card')).visibility,
    sections: displayed.map(function (s) { return s.getAttribute('data-for'); }).join(',')
  });
})())";

    run_shell(
        "http://127.0.0.1:9/", [&] { return shell::create_window(spec); },
        [&] {
            ASSERT_TRUE(loads.wait_finished("main", [](const std::string& u) { return u == "about:blank"; }));
            int n = 0;
            for (const char* reason : {"offline", "server", "memory", "crash"}) {
                SCOPED_TRACE(reason);
                // The held= query makes each address distinct, so every reason is a full load of
                // its own document and not a fragment change.
                const std::string url =
                    shell::local_url("error.html?held=" + std::to_string(++n) + "#" + std::string(reason));
                ASSERT_TRUE(shell::window_navigate("main", url));
                ASSERT_TRUE(loads.wait_finished("main", [&](const std::string& u) { return u == url; }));
                // Settled: a card about to be drawn would be by now.
                ASSERT_TRUE(testing_support::wait_for([] {
                    return eval("main", "document.readyState === 'complete' && document.fonts.status === 'loaded'")
                               .value_or("") == "true";
                }));
                auto drawn = eval("main", DRAWN);
                ASSERT_TRUE(drawn) << drawn.error();
                const auto f = core::OrderedJson::parse(core::OrderedJson::parse(*drawn).get<std::string>());
                // Only the section for the address's own reason may be displayed, even though the
                // page script never ran.
                EXPECT_EQ(f["sections"], std::string(reason));
                EXPECT_EQ(f["card"], "hidden");
            }
        });
}

// One child's settings: the tag for its output and files, its LC_ALL value, and whether it uses
// the dark theme.
struct Variant {
    const char* tag;
    const char* language;
    bool dark;
};

// The parent of the child test above. It spawns one child per variant, then reads that child's
// FACT, SHOT and FIT lines and checks them.
TEST(LocalPages, LookRightInBothLanguagesLightAndDark) {
    ASSERT_TRUE(desktop());
    // Used as LOCPATH, so the children can load fa_IR.UTF-8 from this folder.
    const std::string locales = persian_locale_dir();
    // "C" is the English variant; the check for fa below tests the start of this string.
    const Variant variants[] = {{"fa-light", "fa_IR.UTF-8", false},
                                {"fa-dark", "fa_IR.UTF-8", true},
                                {"en-light", "C", false},
                                {"en-dark", "C", true}};
    // The four children run side by side.
    std::vector<std::shared_ptr<testing_support::E2eProcess>> children;
    for (const auto& v : variants) {
        testing_support::SpawnOptions options;
        // LANGUAGE is set empty, so a value inherited from the parent cannot take precedence over
        // LC_ALL in gettext lookups. GTK_THEME chooses Adwaita or its dark form for the whole
        // child process.
        options.env = {{"QUELT_SHOT_TAG", v.tag},
                       {"LOCPATH", locales},
                       {"LC_ALL", v.language},
                       {"LANGUAGE", ""},
                       {"GTK_THEME", v.dark ? "Adwaita:dark" : "Adwaita"}};
        // Reruns this same binary through /proc/self/exe with only the child test selected. The
        // flag is needed because the DISABLED_ prefix keeps that test out of ordinary runs.
        auto child = desktop()->spawn(
            {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_PageShotsChild.Show"},
            options);
        ASSERT_TRUE(child) << child.error();
        children.push_back(*child);
    }
    // Children are awaited in order while the others keep running, so later waits usually find
    // their child already finished.
    for (size_t i = 0; i < std::size(variants); ++i) {
        const Variant& v = variants[i];
        SCOPED_TRACE(v.tag);
        const auto& child = children[i];
        // Four web views side by side: minutes on a busy machine. Each
        // child bounds its own steps by the wait limit; this leaves it room
        // to run out on one and still say which.
        const auto status = child->wait_exit(2 * testing_support::kWaitLimit);
        // On a non-zero exit the whole of the child's stdout and stderr goes into the failure
        // message.
        ASSERT_EQ(status, 0) << [&] {
            std::string all;
            for (auto& l : child->stdout_lines()) all += l + "\n";
            return all + child->stderr_text();
        }();
        const auto out = child->stdout_lines();
        std::map<std::string, core::OrderedJson> facts;
        // Each line reads "FACT <name> <json>". The name starts after the five-character prefix
        // and ends at the next space: "FACT index {…}" is stored under "index".
        for (const auto& line : out) {
            if (!line.starts_with("FACT ")) continue;
            const auto space = line.find(' ', 5);
            facts[line.substr(5, space - 5)] = core::OrderedJson::parse(line.substr(space + 1));
        }
        std::map<std::string, core::OrderedJson> shots;
        for (const auto& line : out) {
            if (!line.starts_with("SHOT ")) continue;
            const auto space = line.find(' ', 5);
            shots[line.substr(5, space - 5)] = core::OrderedJson::parse(line.substr(space + 1));
        }
        std::map<std::string, core::OrderedJson> fits;
        for (const auto& line : out) {
            if (!line.starts_with("FIT ")) continue;
            // The FIT prefix is one character shorter, so the name starts at 4.
            const auto space = line.find(' ', 4);
            fits[line.substr(4, space - 4)] = core::OrderedJson::parse(line.substr(space + 1));
        }
        for (const Page& p : FIT_PAGES) {
            SCOPED_TRACE(std::string("at the minimum size: ") + p.name);
            // Assert first: otherwise fits[p.name] below would insert an empty entry and hide the
            // missing line behind unrelated failures.
            ASSERT_TRUE(fits.count(p.name)) << "not measured";
            const auto& fit = fits[p.name];
            EXPECT_EQ(fit["width"], MIN_WIDTH);
            EXPECT_EQ(fit["height"], MIN_HEIGHT);
            EXPECT_TRUE(fit["logo"].get<bool>()) << fit.dump();
            EXPECT_GE(fit["card_top"].get<double>(), 0) << fit.dump();
        }
        // The offline connecting page has no retry element, and the FIT script reports null for
        // it; the error page's retry must be fully on screen.
        EXPECT_EQ(fits["index-offline"]["retry"], nullptr);
        EXPECT_EQ(fits["error-offline"]["retry"], true) << fits["error-offline"].dump();
        // Only pages marked for a shot are looked up, and each must have a SHOT line.
        for (const auto& [name, path, fragment, shot] : PAGES) {
            if (!shot) continue;
            SCOPED_TRACE(name);
            ASSERT_TRUE(shots.count(name)) << "no screenshot";
            EXPECT_EQ(shots[name]["width"], 1180);
            EXPECT_EQ(shots[name]["height"], 800);
            // The top right corner must show plain page background, the same colour the FACT lines
            // report from CSS.
            EXPECT_EQ(shots[name]["corner"], v.dark ? "rgb(17, 18, 21)" : "rgb(248, 247, 245)");
        }
        // One FACT line per PAGES entry; on a mismatch the child's output shows which page is
        // missing.
        ASSERT_EQ(facts.size(), std::size(PAGES)) << [&] {
            std::string all;
            for (auto& l : out) all += l + "\n";
            return all + child->stderr_text();
        }();
        // True for both fa_IR variants and false for "C".
        const bool fa = std::string_view(v.language).starts_with("fa");
        for (const auto& [name, f] : facts) {
            SCOPED_TRACE(name);
            EXPECT_EQ(f["lang"], fa ? "fa" : "en");
            EXPECT_EQ(f["dir"], fa ? "rtl" : "ltr");
            EXPECT_EQ(f["data_lang"], fa ? "fa" : "en");
            EXPECT_EQ(f["dark"], v.dark);
            EXPECT_EQ(f["background"], v.dark ? "rgb(17, 18, 21)" : "rgb(248, 247, 245)");
            EXPECT_TRUE(f["font_loaded"].get<bool>());
            // Exactly one visible h1 per page, so the [0] lookups below compare the only heading.
            ASSERT_EQ(f["headings"].size(), 1u) << f.dump();
        }
        EXPECT_EQ(facts["index"]["card_width"], 460);
        EXPECT_EQ(facts["error-crash"]["card_width"], 540);
        // The server reason leaves the connecting page's heading unchanged, while the offline
        // reason replaces it.
        EXPECT_EQ(facts["index"]["headings"][0], facts["index-server"]["headings"][0]);
        EXPECT_NE(facts["index"]["headings"][0], facts["index-offline"]["headings"][0]);
        // In English the offline connecting page's heading is checked literally; in Persian it
        // must equal the offline error page's heading.
        EXPECT_EQ(facts["index-offline"]["headings"][0],
                  fa ? facts["error-offline"]["headings"][0] : "Connecting to Quelt AI failed");
        // No fragment and an upper-case fragment both end as the crash reason, and the upper-case
        // case shows no reconnect status.
        EXPECT_EQ(facts["error-none"]["reason"], "crash");
        EXPECT_EQ(facts["error-capitals"]["reason"], "crash");
        EXPECT_EQ(facts["error-capitals"]["status"], "");
        // The Persian badges are compared byte for byte as UTF-8 escapes.
        EXPECT_EQ(facts["error-offline"]["badge"], fa ? "\xd8\xb4\xd8\xa8\xda\xa9\xd9\x87" : "NETWORK");
        EXPECT_EQ(facts["error-memory"]["badge"], fa ? "\xd8\xad\xd8\xa7\xd9\x81\xd8\xb8\xd9\x87" : "MEMORY");
        // The server and offline reasons share one status line in both languages.
        EXPECT_EQ(facts["error-server"]["status"],
                  fa ? facts["error-offline"]["status"] : "Please wait while we reconnect.");
        // Literal heading texts are checked for English only; the Persian pages are checked
        // against each other above.
        if (!fa) {
            EXPECT_EQ(facts["error-crash"]["headings"][0], "The page stopped unexpectedly");
            EXPECT_EQ(facts["error-server"]["headings"][0], "Quelt AI is not responding");
            EXPECT_EQ(facts["index"]["headings"][0], "Quelt Agent is connecting");
        }
    }
}

}  // namespace
