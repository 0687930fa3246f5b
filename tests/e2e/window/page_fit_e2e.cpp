// The error page in the real program at the main window's minimum size, also
// at twice the scale on a 1080p screen: the window manager keeps the
// window's minimum, the card's logo row is on screen, and the "Try again"
// button is whole on screen without scrolling.
//
// The program runs against an app address that never answers: two probes
// time out and the error page comes, and stays while the probes keep failing,
// so the test looks at it for as long as the machine needs. (The connecting
// page shows the failure only between those two probes, a time the program
// sets; its fit is measured in the page-shot children of pages_e2e.cpp.) Each
// screenshot is the X server's picture of the window (build folder,
// page-shots/fit-*.png).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/fake_api.h"
#include "support/loopback_program.h"
#include "support/temp_dir.h"

// Last: the X headers define names (None, Bool) that clash with others.
#include <gdk/gdkx.h>

namespace {

using namespace window_e2e;

using testing_support::kLoopbackAppPort;
// CSS pixels: the main window's minimum size, the logo and the cards.
constexpr int MIN_WIDTH = 720, MIN_HEIGHT = 520;
constexpr int LOGO = 34, BUTTON_HEIGHT = 44;
constexpr int ERROR_CARD = 540;

struct PixbufFree {
    void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufFree>;

// What a screenshot shows: the widest stretch of the card's white in one
// row, whether a whole logo (a brand-orange square of its size) is in it, and
// whether a whole brand-orange button (its height, wider than high) is.
struct Look {
    int card = 0;
    bool logo = false;
    bool button = false;
};

bool brand_orange(const guchar* p) { return p[0] >= 240 && p[1] >= 70 && p[1] <= 115 && p[2] <= 30; }

Look look_at(const GdkPixbuf* shot, int scale) {
    const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    auto at = [&](int x, int y) { return pixels + y * stride + x * channels; };
    Look look;
    for (int y = 0; y < h; ++y) {
        int run = 0;
        for (int x = 0; x < w; ++x) {
            const guchar* p = at(x, y);
            run = p[0] == 255 && p[1] == 255 && p[2] == 255 ? run + 1 : 0;
            look.card = std::max(look.card, run);
        }
    }
    // Regions of brand orange; the logo is one whose bounds are its size
    // (its white mark sits inside, its anti-aliased rim may fall outside).
    std::vector<bool> seen(size_t(w) * h, false);
    for (int y0 = 0; y0 < h; ++y0) {
        for (int x0 = 0; x0 < w; ++x0) {
            if (seen[size_t(y0) * w + x0] || !brand_orange(at(x0, y0))) continue;
            int left = x0, right = x0, top = y0, bottom = y0;
            std::deque<std::pair<int, int>> todo{{x0, y0}};
            seen[size_t(y0) * w + x0] = true;
            while (!todo.empty()) {
                auto [x, y] = todo.front();
                todo.pop_front();
                left = std::min(left, x), right = std::max(right, x), top = std::min(top, y),
                bottom = std::max(bottom, y);
                for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h || seen[size_t(ny) * w + nx]) continue;
                    if (!brand_orange(at(nx, ny))) continue;
                    seen[size_t(ny) * w + nx] = true;
                    todo.emplace_back(nx, ny);
                }
            }
            auto near = [&](int extent, int size) { return std::abs(extent - size * scale) <= 2 * scale; };
            const int width = right - left + 1, height = bottom - top + 1;
            look.logo = look.logo || (near(width, LOGO) && near(height, LOGO));
            look.button = look.button || (near(height, BUTTON_HEIGHT) && width > height);
        }
    }
    return look;
}

// The picture of X window `xid` as the X server holds it.
core::Expected<Pixbuf> grab(GdkDisplay* display, const std::string& xid) {
    GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, std::stoul(xid));
    if (!window) return core::fail("no window " + xid);
    int x = 0, y = 0, w = 0, h = 0;
    gdk_window_get_geometry(window, &x, &y, &w, &h);
    Pixbuf shot(gdk_pixbuf_get_from_window(window, 0, 0, w, h));
    g_object_unref(window);
    if (!shot) return core::fail("the window cannot be read");
    return shot;
}

struct Variant {
    const char* tag;
    bool persian;
    int scale;
};

void PrintTo(const Variant& v, std::ostream* out) { *out << v.tag; }

class PageFit : public ::testing::TestWithParam<Variant> {};

TEST_P(PageFit, LogoRowAndTryAgainAreOnScreenAtTheMinimumSize) {
    const Variant& v = GetParam();
    ASSERT_TRUE(desktop());
    // A 1080p screen of its own for the doubled scale.
    std::unique_ptr<testing_support::E2eEnv> own;
    testing_support::E2eEnv* env = desktop();
    if (v.scale != 1) {
        testing_support::E2eOptions options;
        options.screen = "1920x1080x24";
        auto started = testing_support::E2eEnv::start(options);
        ASSERT_TRUE(started) << started.error();
        own = std::move(*started);
        env = own.get();
    }
    ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
    GdkDisplay* display = gdk_display_open(env->display().c_str());
    ASSERT_TRUE(display) << env->display();
    std::shared_ptr<GdkDisplay> display_guard(display, gdk_display_close);

    // Every probe of the app address is held until it times out.
    std::unique_ptr<testing_support::FakeApi> app;
    ASSERT_TRUE(testing_support::wait_for([&] { return testing_support::port_free(kLoopbackAppPort); },
                                          testing_support::kPortWait))
        << "port " << kLoopbackAppPort;
    app = std::make_unique<testing_support::FakeApi>(kLoopbackAppPort);
    ASSERT_EQ(app->port(), kLoopbackAppPort);
    app->set_default("GET", "/", {200, "", "text/html", std::chrono::milliseconds(0), true});

    testing_support::SpawnOptions options;
    options.env = {{"SHELL", "/bin/sh"}, {"GDK_SCALE", std::to_string(v.scale)}};
    if (v.persian) options.env.insert({{"LOCPATH", persian_locale_dir()}, {"LC_ALL", "fa_IR.UTF-8"}, {"LANGUAGE", ""}});
    auto program = env->spawn({QUELT_BINARY_DIR "/quelt-agent-loopback"}, options);
    ASSERT_TRUE(program) << program.error();
    auto output = [&] { return (*program)->stderr_text(); };

    std::string why;
    auto found = env->find_windows({"--onlyvisible", "--limit", "1", "--name", "^Quelt Agent$"},
                                   testing_support::kWaitLimit, &why);
    ASSERT_EQ(found.size(), 1u) << why << output();
    const std::string xid = found[0];

    // Asked for less, the window manager keeps the window's minimum.
    auto resized = env->run({"xdotool", "windowsize", xid, "1", "1"}, testing_support::kWaitLimit);
    ASSERT_EQ(resized.status, 0) << resized.err;
    ASSERT_TRUE(testing_support::wait_for([&] {
        auto shot = grab(display, xid);
        return shot && gdk_pixbuf_get_width(shot->get()) == MIN_WIDTH * v.scale &&
               gdk_pixbuf_get_height(shot->get()) == MIN_HEIGHT * v.scale;
    }));

    // Looks at the window until the page shows a card `card` wide with its
    // whole logo (and its whole button, when `button`); the last screenshot
    // is kept.
    auto shows_card = [&](const char* page, int card, bool button, std::chrono::seconds limit) {
        const std::string file = shot_dir() + "/fit-" + v.tag + "-" + page + ".png";
        Look last;
        const bool shown = testing_support::wait_for(
            [&] {
                auto shot = grab(display, xid);
                if (!shot) return false;
                gdk_pixbuf_save(shot->get(), file.c_str(), "png", nullptr, nullptr);
                last = look_at(shot->get(), v.scale);
                return std::abs(last.card - (card - 2) * v.scale) <= 2 * v.scale && last.logo &&
                       (last.button || !button);
            },
            limit);
        EXPECT_TRUE(shown) << page << ": card " << last.card << " px wide, logo " << (last.logo ? "whole" : "not whole")
                           << ", button " << (last.button ? "whole" : "not whole") << "; see " << file << "\n"
                           << output();
    };

    shows_card("error", ERROR_CARD, true, testing_support::kWaitLimit);
    (*program)->stop();
}

INSTANTIATE_TEST_SUITE_P(Variants, PageFit,
                         ::testing::Values(Variant{"en", false, 1}, Variant{"fa", true, 1},
                                           Variant{"fa-scale2", true, 2}),
                         [](const auto& info) {
                             std::string name = info.param.tag;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
