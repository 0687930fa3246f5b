#include "core/http.h"

#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/text.h"

namespace core::http {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header lines kept per answer: a server that never ends its header block
// must not grow the list without end either.
constexpr size_t MAX_HEADER_BYTES = 1024 * 1024;

struct FreeMulti {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct FreeEasy {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct FreeList {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The request's header lines, freed with their owner.
class HeaderList {
public:
    void append(const char* line) {
        // On failure libcurl keeps the list as it was; the line is left out.
        // Released first: the head it answers is usually the one held.
        if (curl_slist* grown = curl_slist_append(m_list.get(), line)) {
            (void)m_list.release();
            m_list.reset(grown);
        }
    }
    curl_slist* get() const { return m_list.get(); }

private:
    std::unique_ptr<curl_slist, FreeList> m_list;
};

// One request on its way: what libcurl's options point at, what its
// callbacks fill in, and what the outcome is read from. Outlives the
// transfer.
struct Transfer {
    Transfer(const Request& request_, uint64_t max_body_) : request(request_), max_body(max_body_) {}

    const Request& request;
    const uint64_t max_body;
    HeaderList headers;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Response response;
    size_t header_bytes = 0;
    bool headers_done = false;  // the blank line after the final status's headers
    bool too_large = false;
    uint64_t sent = 0;
    std::optional<std::string> read_error;
    int sends = 0;
};

size_t on_read(char* out, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto got = t->request.body_source->read(t->sent, std::span<char>(out, size * n));
    if (!got) {
        t->read_error = got.error();
        return CURL_READFUNC_ABORT;
    }
    t->sent += *got;
    return *got;
}

// Called each time the request is about to go out. libcurl sends it again
// on a fresh connection when a kept one dies before the answer's first byte;
// the service may have acted on the first copy, so the caller's own retry
// rules decide instead, and the second send is refused.
int on_before_send(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    return ++t->sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->response.body.size() + size * n > t->max_body) {
        t->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    t->response.body.append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    t->header_bytes += line.size();
    if (t->header_bytes > MAX_HEADER_BYTES) {
        t->too_large = true;
        return 0;
    }
    if (line.starts_with("HTTP/")) {
        // A new response (after 100-continue, say): start over.
        t->response.headers.clear();
        t->headers_done = false;
        return size * n;
    }
    if (line == "\r\n" || line == "\n") {
        t->headers_done = true;
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name = ascii_lower(trim_ascii(line.substr(0, colon)));
        std::string value(trim_ascii(line.substr(colon + 1)));
        t->response.headers.emplace_back(std::move(name), std::move(value));
    }
    return size * n;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool has_header(const Request& r, std::string_view name) {
    for (auto& [k, v] : r.headers)
        if (ascii_lower(k) == ascii_lower(name)) return true;
    return false;
}

// What would change the request on the wire is refused before anything is
// sent.
Expected<void> check_request(const Request& request) {
    for (auto& [k, v] : request.headers) {
        if (has_line_break(k) || has_line_break(v) || k.empty() || k.find(':') != std::string::npos)
            return fail(ErrorKind::Invalid, "invalid HTTP header value");
    }
    if (has_line_break(request.url)) return fail(ErrorKind::Invalid, "invalid URL");
    return ok();
}

// The method and the body. POST's way of sending a body of known length
// serves a body read piece by piece under any method.
void build_method_and_body(CURL* easy, Transfer& transfer) {
    const Request& request = transfer.request;
    bool has_body = request.body || request.body_source;
    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST" && has_body) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body_source) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_source->size));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
    } else if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    }
}

// Build: the whole request set on `easy`, its options pointing into
// `transfer`.
void build(CURL* easy, const Options& options, Transfer& transfer) {
    const Request& request = transfer.request;
    for (auto& [k, v] : request.headers) transfer.headers.append(fmt::format("{}: {}", k, v).c_str());
    // libcurl adds these on its own; the program sends only what it names.
    if (!has_header(request, "Accept")) transfer.headers.append("Accept:");
    if (!has_header(request, "Expect")) transfer.headers.append("Expect:");
    bool has_body = request.body || request.body_source;
    if (has_body && !has_header(request, "Content-Type")) transfer.headers.append("Content-Type:");

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errbuf);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_before_send);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // An announced length past the bound fails before the body is read.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
    if (options.connect_timeout)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
    if (options.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent->c_str());
    build_method_and_body(easy, transfer);
}

// How a transfer ended.
struct Performed {
    CURLcode result = CURLE_OK;
    bool cancelled = false;
    long status = 0;  // the last status line's, 0 when none came
};

// Perform: runs the transfer to its end, a stop or a failure of libcurl's
// own, calling `on_progress` between its steps.
Performed perform(CURLM* multi, CURL* easy, std::stop_token stop, const std::function<void()>& on_progress) {
    Performed done;
    curl_multi_add_handle(multi, easy);
    {
        // Gone before the handles are given back: a late stop must not
        // wake a transfer of another request.
        std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
        int running = 1;
        while (running) {
            if (stop.stop_requested()) {
                done.cancelled = true;
                break;
            }
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                done.result = CURLE_FAILED_INIT;
                break;
            }
            int queued;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
                if (msg->msg == CURLMSG_DONE) done.result = msg->data.result;
            if (!running) break;
            if (on_progress) on_progress();
            curl_multi_poll(multi, nullptr, 0, 50, nullptr);
        }
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &done.status);
    // Removing an unfinished transfer closes its connection.
    curl_multi_remove_handle(multi, easy);
    return done;
}

// The kind of a request that failed before its answer: a time-out after
// the service had the whole request found it reached, and slow.
ErrorKind failure_kind(CURL* easy, const Transfer& transfer, CURLcode result) {
    if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
        result == CURLE_COULDNT_RESOLVE_PROXY)
        return ErrorKind::Connect;
    if (result != CURLE_OPERATION_TIMEDOUT) return ErrorKind::Other;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    const Request& request = transfer.request;
    uint64_t body = request.body_source ? request.body_source->size : request.body ? request.body->size() : 0;
    bool sent = transfer.sends > 0 && static_cast<uint64_t>(uploaded) >= body;
    return sent ? ErrorKind::SlowAnswer : ErrorKind::Timeout;
}

// Read: the answer, or the failure, that the ended transfer amounts to.
Expected<Response> read_outcome(CURL* easy, Transfer& transfer, const Performed& done) {
    if (done.cancelled) return fail(ErrorKind::Cancelled, "the request was cancelled");
    if (done.result != CURLE_OK && transfer.read_error) return fail(ErrorKind::Other, std::move(*transfer.read_error));
    // libcurl refuses an announced length past the bound while it reads the
    // headers, before their end: the status has arrived all the same.
    // From its status line on, an answer counts, however it ends: the
    // service has acted on the request and said how. What came of a body
    // that stopped short is dropped, so that no reader takes it for whole.
    bool answered = done.status >= 200 && transfer.header_bytes <= MAX_HEADER_BYTES;
    if (answered && (done.result != CURLE_OK || !transfer.headers_done)) {
        transfer.response.status = done.status;
        transfer.response.body = std::string();
        transfer.response.cut = true;
        transfer.response.timed_out = done.result == CURLE_OPERATION_TIMEDOUT;
        return std::move(transfer.response);
    }
    if (done.result != CURLE_OK && transfer.too_large)
        return fail(ErrorKind::TooLarge,
                    fmt::format("the response headers are larger than {} bytes", MAX_HEADER_BYTES));
    if (done.result != CURLE_OK && transfer.sends > 1)
        return fail(ErrorKind::Other, "the connection was closed before an answer arrived");
    if (done.result != CURLE_OK)
        return fail(failure_kind(easy, transfer, done.result),
                    transfer.errbuf[0] ? transfer.errbuf : curl_easy_strerror(done.result));
    transfer.response.status = done.status;
    return std::move(transfer.response);
}

}  // namespace

// The handles of idle requests. Each pair is one transfer at a time: its
// multi handle holds the connections its requests left open, the DNS
// answers and TLS sessions, so the next request on it starts warm.
class Client::Handles {
public:
    // Declared in this order so the easy handle goes before its multi.
    struct Pair {
        std::unique_ptr<CURLM, FreeMulti> multi;
        std::unique_ptr<CURL, FreeEasy> easy;
    };

    // A pair lent to one request. It goes back to the idle ones when the
    // request kept it usable (keep()), else it is freed: whatever state a
    // failed request left it in stays out of the next request.
    class Lease {
    public:
        Lease(Handles& owner, Pair pair) : m_owner(owner), m_pair(std::move(pair)) {}
        ~Lease() {
            if (m_keep) m_owner.give_back(std::move(m_pair));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        CURLM* multi() const { return m_pair.multi.get(); }
        CURL* easy() const { return m_pair.easy.get(); }
        void keep() { m_keep = true; }

    private:
        Handles& m_owner;
        Pair m_pair;
        bool m_keep = false;
    };

    // An idle pair, the last one given back first (its connection is the
    // likeliest to be open still); a new one when none is idle.
    std::optional<Lease> take() {
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                Pair p = std::move(m_idle.back());
                m_idle.pop_back();
                return std::optional<Lease>(std::in_place, *this, std::move(p));
            }
        }
        Pair p{std::unique_ptr<CURLM, FreeMulti>(curl_multi_init()), std::unique_ptr<CURL, FreeEasy>(curl_easy_init())};
        if (!p.multi || !p.easy) return std::nullopt;
        return std::optional<Lease>(std::in_place, *this, std::move(p));
    }

private:
    // After a finished transfer; its options are cleared, its connection
    // stays open for the next request. Freed when enough are idle.
    void give_back(Pair p) {
        curl_easy_reset(p.easy.get());
        std::lock_guard lock(m_mutex);
        if (m_idle.size() < kMaxIdle) m_idle.push_back(std::move(p));
    }

    // The long poll and the result posts of a few calls at once, with room
    // to spare; more idle connections would only hold descriptors.
    static constexpr size_t kMaxIdle = 4;

    std::mutex m_mutex;
    std::vector<Pair> m_idle;
};

Client::Client(Options options) : m_options(std::move(options)), m_handles(std::make_unique<Handles>()) {}

Client::~Client() = default;

std::optional<std::string> Response::header(std::string_view name) const {
    std::string lower = ascii_lower(name);
    for (auto& [k, v] : headers)
        if (k == lower) return v;
    return std::nullopt;
}

Expected<Response> Client::send(const Request& request, std::stop_token stop,
                                const std::function<void()>& on_progress) const {
    global_init();
    TRY(check_request(request));
    auto handles = m_handles->take();
    if (!handles) return fail(ErrorKind::Other, "could not create an HTTP handle");
    Transfer transfer(request, m_options.max_body);
    build(handles->easy(), m_options, transfer);
    Performed done = perform(handles->multi(), handles->easy(), stop, on_progress);
    if (!done.cancelled && done.result == CURLE_OK) handles->keep();
    return read_outcome(handles->easy(), transfer, done);
}

std::string encode_path_segment(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    // "." and ".." are path steps even when they stand alone.
    if (out == ".") return "%2E";
    if (out == "..") return "%2E%2E";
    return out;
}

}  // namespace core::http
