// What a browser sends: every message, however odd, goes through the page
// event handler (as one event of the page session, whatever its method)
// without a crash, and leaves the logs within their bounds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "browser/page_events.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const char* kMethods[] = {
    "Runtime.consoleAPICalled",     "Runtime.exceptionThrown", "Log.entryAdded",        "Network.requestWillBeSent",
    "Network.responseReceived",     "Network.loadingFinished", "Network.loadingFailed", "Page.frameStartedLoading",
    "Page.frameStoppedLoading",     "Page.loadEventFired",     "Page.frameNavigated",   "Page.navigatedWithinDocument",
    "Page.javascriptDialogOpening",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    static browser::CdpConnection connection;
    static browser::PageEvents events;
    events.page_session_id = "PAGE";
    events.main_frame_id = "MAIN";
    auto params = nlohmann::json::parse(text, nullptr, false);
    if (params.is_discarded()) return 0;
    for (const char* method : kMethods) browser::browser_on_cdp_event(events, connection, "PAGE", method, params);
    std::lock_guard lock(events.mutex);
    check(events.console.size() <= browser::kPageRingSize);
    check(events.problems.size() <= browser::kPageRingSize);
    check(events.network.size() <= browser::kPageRingSize);
    check(events.requests.size() == events.request_order.size());
    // Of an address and a method, 300 and 100 characters of at most four
    // bytes and " …".
    constexpr size_t most_url = browser::kRequestUrlChars * 4 + 4;
    constexpr size_t most_method = browser::kRequestMethodChars * 4 + 4;
    for (const auto& [id, record] : events.requests)
        check(record.url.size() <= most_url && record.method.size() <= most_method);
    for (const auto& entry : events.network) check(entry.url.size() <= most_url && entry.method.size() <= most_method);
    // Dialog answers pile up in the queue nobody writes out here.
    connection.outgoing->close();
    return 0;
}
