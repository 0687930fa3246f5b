#pragma once
// A stand-in for the API's import endpoints on 127.0.0.1, scripted per
// test: POST /imports/chatgpt (create), PUT /imports/chatgpt/{id}/parts/{n}
// and POST /imports/chatgpt/{id}/start. Each route answers from a queue of
// scripted replies, then from its default; a reply may also drop the
// connection after the request has arrived, without a byte of answer, or
// keep it open, its answer unfinished, until the client gives up.
// Every request is recorded (the dropped ones too).
//
// Written on plain sockets (one connection per request, "Connection:
// close") so that a dropped connection is a real one.
//
// THREAD-SAFETY: every member may be called from any thread.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct ImportReply {
    int status = 200;
    std::string body;
    bool drop = false;  // close the connection instead of answering
    bool cut = false;   // announce 100 body bytes, send `body` (shorter), close
    // Announce a megabyte more than `body`, send `body`, then a space every
    // tenth of a second until the client closes the connection.
    bool trickle = false;
    // Send these bytes instead of an answer (the start of a status line, say)
    // and nothing more until the client closes the connection.
    std::string unfinished;

    static ImportReply json(int status, std::string body) { return {status, std::move(body), false, false, false, ""}; }
    static ImportReply dropped() { return {0, "", true, false, false, ""}; }
    static ImportReply cut_short(int status, std::string body) {
        return {status, std::move(body), false, true, false, ""};
    }
    static ImportReply trickling(int status, std::string body) {
        return {status, std::move(body), false, false, true, ""};
    }
    static ImportReply unfinished_status() { return {0, "", false, false, false, "HTTP/1.1 20"}; }
};

struct ImportRequest {
    std::string method;
    std::string target;                          // as sent
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool dropped = false;
    std::string header(const std::string& lower_name) const;
};

class ImportServer {
public:
    enum class Route { Create, Part, Start };

    ImportServer();  // throws std::runtime_error when it cannot listen
    ~ImportServer();
    ImportServer(const ImportServer&) = delete;
    ImportServer& operator=(const ImportServer&) = delete;

    // "http://127.0.0.1:{port}"
    std::string base() const;

    // Replies used in order, one per request of the route.
    void script(Route route, std::vector<ImportReply> replies);
    // The reply once the route's script is used up. Defaults: create
    // {"import":{"id":7}}, part {"ok":true}, start {"status":"queued"}.
    void set_default(Route route, ImportReply reply);

    std::vector<ImportRequest> requests() const;
    std::vector<ImportRequest> requests(Route route) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace testing_support
