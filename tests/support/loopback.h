#pragma once
// Listening on 127.0.0.1 for the project's development and test servers. A
// port is a server's alone or not at all: the sockets take SO_REUSEADDR (a
// port freed a moment ago binds again) but never SO_REUSEPORT, with which a
// second server binds a taken port without an error and the kernel splits
// the traffic between the two.
#include <httplib.h>

namespace testing_support {

// The socket options for httplib::Server::set_socket_options.
void exclusive_socket_options(socket_t sock);

// Sets the options above and binds `server` to 127.0.0.1:`port` (0: a free
// port the system picks). Returns the port; throws std::runtime_error
// ("127.0.0.1:47810: port in use ...") when it cannot have it.
int bind_loopback(httplib::Server& server, int port = 0);

// From a handler: ends the connection `request` came on without a byte of
// answer, as a service does that reads a request and then goes away; the
// client reads the end of the stream where the answer should begin. False
// when the connection is not found.
bool drop_connection(const httplib::Request& request);

}  // namespace testing_support
