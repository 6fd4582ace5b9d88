// The web view's HTTP server (cpp-httplib): the page, its script and style
// sheet, the snapshot (GET /api/snapshot), the live updates as server-sent
// events (GET /api/stream) and, only when commands are allowed, commands
// (POST /api/command). Every request first passes WebAccess's checks.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "WebAccess.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

class WebFeed;

class WebServer {
public:
    struct Settings {
        WebAccess::Listen listen;
        std::string token;            // empty: no token (loopback only)
        bool commands = false;        // --allow-commands
        bool remoteCommands = false;  // --allow-remote-commands
    };

    WebServer(WebFeed& feed, Settings settings);
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;
    ~WebServer();

    // Binds and starts serving on a thread of its own. false with one line in `error`.
    bool start(std::string& error);
    // The port bound (the one chosen by the system for port 0).
    int port() const { return port_; }
    // "http://127.0.0.1:8080/", with "?token=..." when a token is needed.
    std::string url() const;
    // Stops serving; returns once every request has ended. The feed must
    // have been stopped first, which ends the open event streams.
    void stop();

    // Event streams served at once; more are turned away (503), so that
    // streams never take every thread of the server.
    static constexpr int MAX_STREAMS = 8;
    static constexpr int THREADS = MAX_STREAMS + 8;

private:
    bool admitted(const httplib::Request& req, httplib::Response& res) const;
    bool commandsFor(const httplib::Request& req) const;
    void routes();

    WebFeed& feed_;
    const Settings settings_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::shared_ptr<std::atomic<int>> streams_;  // event streams open now
};
