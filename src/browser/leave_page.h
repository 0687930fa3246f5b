#pragma once
// Leaving a page that opens dialogs. Once the browser has readied the next
// document of the page for commit, the DevTools session already speaks for
// that document: a dialog the old one opens then cannot be answered
// ("Not attached to an active page"), holds the page's renderer, and with it
// the commit, for good. A page that has opened a dialog is therefore frozen
// (no timer or task of it runs) before it is left, and thawed and shown
// again once the next document has committed.
//
// Every document of the page, frames included, gets dialogs that answer
// themselves as the browser would have answered them (accepted, a prompt
// given its default text), logged as shown ones, before any script of its
// own runs, frames of other sites too (see page_events.cpp): whatever
// functions a page keeps, it opens no dialog of its own then. What still
// opens one (a question before the page is left) goes the slow way below.
//
// A page left by its own doing (a link clicked, a form sent, a script that
// sets its address) cannot be frozen before it goes: the action has to run
// in it. The event handler freezes it as soon as its navigation starts (see
// page_events.cpp), which needs the page's window, found here. Besides, a
// page that has opened a dialog gets the self-answering ones again before
// each action, so that the few it opens in the moment before that freeze
// cost no round trip.
//
// THREAD-SAFETY: used by the one action that holds the session.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

namespace browser {

struct BrowserSession;

// Makes alert, confirm and prompt of the page answer themselves, and learns
// its window, when its current document has opened a dialog; otherwise does
// nothing. Never fails:
// a step the page refuses is left out. Blocks.
void browser_quiet_dialogs(BrowserSession& session, std::stop_token stop);

class HeldPage {
public:
    // Freezes the page when its current document has opened a dialog;
    // otherwise holds nothing. Never fails: a step the browser refuses is
    // left out. Blocks.
    HeldPage(BrowserSession& session, std::stop_token stop);
    // Releases the page if it is still held.
    ~HeldPage();
    HeldPage(const HeldPage&) = delete;
    HeldPage& operator=(const HeldPage&) = delete;

    // Waits until the next document has committed (or the page has loaded,
    // or `limit` has passed), then releases the page. Returns at once when
    // nothing is held. Blocks.
    void release_after_commit(std::chrono::milliseconds limit, std::stop_token stop);
    // Thaws the page and shows it again, without waiting for the browser.
    void release();

private:
    BrowserSession& m_session;
    bool m_held = false;
    std::optional<int64_t> m_window;
    uint64_t m_commits = 0;
};

}  // namespace browser
