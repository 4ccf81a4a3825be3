/*
 * Accepts loopback connections one at a time on a background thread, parses each request's head,
 * passes it to the handler given at construction and closes the socket once the handler returns.
 * The handler writes its answer through a Connection, which looks at the server's stop flag
 * between short waits. That flag and the two counters are atomic because the serving thread and
 * the test's thread share them. A test builds its URLs with address(), and a handler may call
 * serveFile() to answer like a file server that can resume downloads.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace qirelo::test {

// A loopback HTTP/1.1 server on a thread of its own that answers each
// request with whatever its handler writes, byte for byte: a well-behaved
// file server as much as a hostile one. One connection at a time, closed
// after each answer. It counts what it sent.
class ArchiveServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string header(const std::string& name) const
        {
            const auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };

    // What a handler writes through; false once the client has gone or the
    // server is stopping.
    class Connection {
    public:
        Connection(int fd, ArchiveServer& server) : fd_(fd), server_(server) {}
        bool send(std::string_view bytes)
        {
            while (!bytes.empty()) {
                if (server_.stopping_)
                    return false;
                pollfd out{fd_, POLLOUT, 0};
                if (::poll(&out, 1, 50) <= 0)
                    continue;
                // MSG_NOSIGNAL turns a write to a closed connection into an error return; without
                // it SIGPIPE would end the whole test process.
                const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (sent <= 0)
                    return false;
                // Counts what the kernel accepted, heads as well as bodies; the client need not
                // have read it yet.
                server_.bytesSent_ += static_cast<std::uint64_t>(sent);
                bytes.remove_prefix(static_cast<std::size_t>(sent));
            }
            return true;
        }
        // Waits, unless the server stops or the client closes first.
        bool pause(int milliseconds)
        {
            pollfd in{fd_, POLLIN | POLLRDHUP, 0};
            // The wait is rounded up to steps of 20 ms: 50 gives passes at 0, 20 and 40, so three
            // polls.
            for (int waited = 0; waited < milliseconds; waited += 20) {
                if (server_.stopping_)
                    return false;
                if (::poll(&in, 1, 20) > 0 && (in.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                    return false;
            }
            return true;
        }

    private:
        int fd_;
        ArchiveServer& server_;
    };

    using Handler = std::function<void(const Request&, Connection&)>;

    explicit ArchiveServer(Handler handler) : handler_(std::move(handler))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port stays 0 from the zeroed struct, so the system picks a free one; getsockname()
        // below reads back which.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, in the body: by now the port is known and the members declared after
        // thread_, such as stopping_, are initialised for serve() to read.
        thread_ = std::thread([this] { serve(); });
    }
    ~ArchiveServer()
    {
        // The order matters: the flag ends serve(), the join waits for it, and only then may the
        // listener be closed, since serve() polls it until the end.
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    // The serving thread captured this, so the object must stay where it was built.
    ArchiveServer(const ArchiveServer&) = delete;
    ArchiveServer& operator=(const ArchiveServer&) = delete;

    std::string address(const std::string& path = "") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::uint64_t bytesSent() const { return bytesSent_; }
    int requests() const { return requests_; }

    // Serves `file` as a file server does: the whole with its length, or the
    // range a "Range: bytes=N-" asks for when If-Range matches `etag`.
    // `cutAfter` bytes of body, if given, end the connection early.
    static void serveFile(const Request& request, Connection& connection, const std::string& file,
                          const std::string& etag, std::uint64_t cutAfter = UINT64_MAX)
    {
        std::uint64_t from = 0;
        const std::string range = request.header("range");
        const std::string ifRange = request.header("if-range");
        // A range without If-Range is honoured too. For "bytes=400-" stoull() reads 400 and stops
        // at the dash; an end position after it is ignored.
        if (range.rfind("bytes=", 0) == 0 && (ifRange.empty() || ifRange == etag))
            from = std::stoull(range.substr(6));
        std::string head;
        // For a 1000-byte file and from = 400 the head says "bytes 400-999/1000" with a length of
        // 600. A start of 0 or past the end gets the whole file with 200.
        if (from > 0 && from < file.size()) {
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                   std::to_string(file.size() - 1) + "/" + std::to_string(file.size()) + "\r\n";
        } else {
            from = 0;
            head = "HTTP/1.1 200 OK\r\n";
        }
        head += "Content-Length: " + std::to_string(file.size() - from) + "\r\nETag: " + etag +
                "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
        if (!connection.send(head) || request.method == "HEAD")
            return;
        const std::string_view body = std::string_view(file).substr(from);
        // Content-Length has already promised the full remainder, so a smaller cutAfter looks to
        // the client like a transfer broken off midway.
        connection.send(body.substr(0, std::min<std::uint64_t>(body.size(), cutAfter)));
    }

private:
    void serve()
    {
        while (!stopping_) {
            // Polling before accepting lets the loop see stopping_ even when no client ever
            // connects.
            pollfd in{listener_, POLLIN, 0};
            if (::poll(&in, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            Request request;
            if (readRequest(fd, request)) {
                // Counted before the handler runs, so a client that has its answer is already
                // included.
                ++requests_;
                Connection connection(fd, *this);
                handler_(request, connection);
            }
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    bool readRequest(int fd, Request& request)
    {
        std::string text;
        char buffer[4096];
        // Ends at the blank line after the headers, at 64 KiB or when the server stops; a request
        // body is not waited for.
        while (text.find("\r\n\r\n") == std::string::npos && text.size() < 65536 && !stopping_) {
            pollfd in{fd, POLLIN, 0};
            if (::poll(&in, 1, 50) <= 0)
                continue;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        const auto lineEnd = text.find("\r\n");
        if (lineEnd == std::string::npos)
            return false;
        const std::string line = text.substr(0, lineEnd);
        const auto space = line.find(' ');
        request.method = line.substr(0, space);
        // In "GET /a.zip HTTP/1.1" the spaces are at 3 and 10, so the path is the 10 - 3 - 1 = 6
        // characters from 4.
        request.path = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
        for (std::size_t at = lineEnd + 2; at < text.size();) {
            const auto end = text.find("\r\n", at);
            if (end == std::string::npos || end == at)
                break;
            const std::string field = text.substr(at, end - at);
            const auto colon = field.find(':');
            // A field with a blank value is dropped, so header() returns an empty string for it
            // just as for a missing one.
            if (colon != std::string::npos && field.find_first_not_of(' ', colon + 1) != std::string::npos) {
                std::string name = field.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                // A repeated header keeps its last value.
                request.headers[name] = field.substr(field.find_first_not_of(' ', colon + 1));
            }
            at = end + 2;
        }
        return true;
    }

    Handler handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> bytesSent_{0};
    std::atomic<int> requests_{0};
};

}  // namespace qirelo::test
