#include "support/loopback.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

namespace {

// Why a bind failed: tried again on a socket of our own, whose errno
// httplib's failure does not keep.
std::string bind_failure(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    exclusive_socket_options(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int err = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(fd);
    if (err == EADDRINUSE) return "port in use (another server listens there; stop it first)";
    return err ? std::strerror(err) : "cannot listen";
}

// The port of an IPv4 socket address from getsockname or getpeername; -1
// for anything else.
int port_of(int fd, int (*get)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (get(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) return -1;
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

void exclusive_socket_options(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

int bind_loopback(httplib::Server& server, int port) {
    server.set_socket_options(exclusive_socket_options);
    int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) throw std::runtime_error("127.0.0.1:" + std::to_string(port) + ": " + bind_failure(port));
    return bound;
}

bool drop_connection(const httplib::Request& request) {
    // httplib gives handlers no socket: the server's end of the connection
    // is the one descriptor of this process with both of the request's ports.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return false;
    bool dropped = false;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd == dirfd(dir)) continue;
        if (port_of(fd, ::getsockname) == request.local_port && port_of(fd, ::getpeername) == request.remote_port) {
            // The server's own write of an answer then fails, and it closes
            // the descriptor as after any failed write.
            dropped = ::shutdown(fd, SHUT_RDWR) == 0;
            break;
        }
    }
    closedir(dir);
    return dropped;
}

}  // namespace testing_support
