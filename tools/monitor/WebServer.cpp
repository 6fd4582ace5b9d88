/*
 * Answers the web view's requests from the built-in files and from a WebFeed. start() registers
 * the routes, binds the port on the caller's thread and only then starts the thread that listens.
 * A request goes through the pre-routing handler, where admitted() either fills in a refusal or
 * lets it on to its route; the API routes then turn parameters into feed calls. Handlers run on
 * pool threads at the same time, so what they share is either fixed before listening starts
 * (settings_, port_) or atomic (the stream count). The feed is held by reference and must outlive
 * the server.
 */
#include "WebServer.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "WebFeed.h"
#include "WebFiles.h"
#include "common/JsonString.h"

namespace {

using namespace std::chrono_literals;

// The page loads only its own files and talks only to this server; no
// inline script runs, so a tag name that slips into the markup stays inert.
const char* const SECURITY_HEADERS[][2] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
    {"X-Frame-Options", "DENY"},
};

const WebFile* findFile(const std::string& path) {
    for (std::size_t i = 0; i < WEB_FILE_COUNT; ++i)
        if (path == WEB_FILES[i].path) return &WEB_FILES[i];
    return nullptr;
}

void plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// `error` is used only when `ok` is false. It can echo text from the request, so it goes through
// appendJsonString, which also has to supply the quotes around it.
void jsonReply(httplib::Response& res, int status, bool ok, const std::string& error) {
    std::string body = ok ? "{\"ok\":true}" : "{\"ok\":false,\"error\":";
    if (!ok) {
        appendJsonString(body, error);
        body += '}';
    }
    res.status = status;
    res.set_content(body, "application/json");
}

// A command request names its tag by position and its value as a number
// that is the whole text.
bool parseCommand(const httplib::Request& req, std::size_t& tag, double& value, std::string& error) {
    // `tag` and `value` are written only once both texts have parsed; on failure just `error` is
    // set. Whether the position exists is not checked here but left to the feed.
    if (!req.has_param("tag") || !req.has_param("value")) {
        error = "a command needs tag and value";
        return false;
    }
    const std::string t = req.get_param_value("tag");
    const std::string v = req.get_param_value("value");
    char* end = nullptr;
    // strtoull and strtod set errno on a range error but never clear it, so it is reset before
    // each call.
    errno = 0;
    const unsigned long long position = std::strtoull(t.c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the result, so "-1" has to be refused by its first
    // character. "12x" fails because `end` stops at the x, and a number too large for 64 bits
    // fails through errno.
    if (t.empty() || t[0] == '-' || *end != '\0' || errno != 0) {
        error = "tag '" + t + "' is not a tag number";
        return false;
    }
    errno = 0;
    const double number = std::strtod(v.c_str(), &end);
    // strtod also reads "nan" and "inf" without an error, which is why isfinite is needed; "1e999"
    // is caught by errno.
    if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(number)) {
        error = "value '" + v + "' is not a number";
        return false;
    }
    tag = static_cast<std::size_t>(position);
    value = number;
    return true;
}

}  // namespace

WebServer::WebServer(WebFeed& feed, Settings settings)
    : feed_(feed), settings_(std::move(settings)), server_(new httplib::Server), streams_(std::make_shared<std::atomic<int>>(0)) {}

WebServer::~WebServer() { stop(); }

std::string WebServer::url() const {
    const std::string& h = settings_.listen.host;
    std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
    std::string out = "http://" + host + ":" + std::to_string(port_) + "/";
    if (!settings_.token.empty()) out += "?token=" + settings_.token;
    return out;
}

// On false the response is already complete, with 421 or 401. The Host check applies only without
// a token; with one, the token alone decides, taken from the Authorization header, the cookie or
// the query.
bool WebServer::admitted(const httplib::Request& req, httplib::Response& res) const {
    if (settings_.token.empty()) {
        // Loopback without a token: the page must have been asked for by this
        // machine's own name, not by a host name that someone pointed here.
        if (!WebAccess::hostNamesThisMachine(req.get_header_value("Host"), port_)) {
            plain(res, 421, "this view answers only to 127.0.0.1, [::1] or localhost with its port");
            return false;
        }
        return true;
    }
    const std::string given = WebAccess::requestToken(req.get_header_value("Authorization"),
                                                      req.get_header_value("Cookie"), req.get_param_value("token"));
    if (!WebAccess::tokenMatches(settings_.token, given)) {
        plain(res, 401,
              "this view needs its access token: open the address the monitor printed at start "
              "(with ?token=...)");
        return false;
    }
    return true;
}

// remoteCommands only widens who may send commands: with `commands` off the answer is false for
// everyone, loopback included.
bool WebServer::commandsFor(const httplib::Request& req) const {
    return settings_.commands && (settings_.remoteCommands || WebAccess::isLoopback(req.remote_addr));
}

void WebServer::routes() {
    httplib::Server& s = *server_;
    // The headers are set before the check so that refusals carry them too. Handled ends the
    // request with what admitted() wrote; Unhandled passes it on to the routes below.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        for (const auto& h : SECURITY_HEADERS) res.set_header(h[0], h[1]);
        return admitted(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                  : httplib::Server::HandlerResponse::Handled;
    });

    s.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
        if (!settings_.token.empty() && req.has_param("token")) {
            // The token moves from the address into a cookie only this site
            // gets, and the address loses it (history, screenshots, referrers).
            res.set_header("Set-Cookie", std::string(WebAccess::COOKIE_NAME) + "=" + settings_.token +
                                             "; Path=/; HttpOnly; SameSite=Strict");
            // 303 makes the browser fetch "/" again with GET, now sending the cookie. Without the
            // parameter that second request skips this branch, so there is no redirect loop.
            res.set_redirect("/", 303);
            return;
        }
        const WebFile* f = findFile("/index.html");
        res.set_content(reinterpret_cast<const char*>(f->data), f->size, f->type);
    });
    // The pattern must match the whole path: "/app.js" reaches the table, "/lib/app.js" and
    // "/app.min.js" do not. A new file needs a lower-case name of letters only and one of these
    // extensions.
    s.Get(R"(/[a-z]+\.(js|css|svg))", [](const httplib::Request& req, httplib::Response& res) {
        const WebFile* f = findFile(req.path);
        if (f == nullptr) return plain(res, 404, "no such file");
        res.set_content(reinterpret_cast<const char*>(f->data), f->size, f->type);
    });
    s.Get("/api/snapshot", [this](const httplib::Request& req, httplib::Response& res) {
        res.set_content(feed_.snapshotJson(commandsFor(req)), "application/json");
    });
    s.Get("/api/history", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string t = req.get_param_value("tag");
        char* end = nullptr;
        const unsigned long long position = std::strtoull(t.c_str(), &end, 10);
        if (t.empty() || t[0] == '-' || *end != '\0') return plain(res, 400, "history needs tag=POSITION");
        res.set_content(feed_.historyJson(static_cast<std::size_t>(position)), "application/json");
    });
    s.Get("/api/stream", [this](const httplib::Request& req, httplib::Response& res) {
        std::shared_ptr<std::atomic<int>> streams = streams_;
        // fetch_add returns the count before this stream. With 7 open it returns 7 and the stream
        // is taken; with 8 open it returns 8, so the addition is undone and 503 sent. Adding first
        // keeps two simultaneous requests from both taking the last place.
        if (streams->fetch_add(1) >= MAX_STREAMS) {
            streams->fetch_sub(1);
            return plain(res, 503, "too many open views of this monitor");
        }
        const bool commands = commandsFor(req);
        // The stream's own position in the feed, starting at 0. It is shared because the provider
        // is called repeatedly and its copies must advance the same number.
        auto seq = std::make_shared<uint64_t>(0);
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, seq, commands](std::size_t, httplib::DataSink& sink) {
                std::string out;
                // A false from the feed ends the stream, which is how stopping the feed frees this
                // thread. The wait is limited to one second per call.
                if (!feed_.next(*seq, out, 1000ms, commands)) return false;
                return sink.write(out.data(), out.size());
            },
            [streams](bool) { streams->fetch_sub(1); });
    });
    s.Post("/api/command", [this](const httplib::Request& req, httplib::Response& res) {
        if (!settings_.commands)
            return jsonReply(res, 403, false, "commands are off: start the monitor with --allow-commands");
        if (!commandsFor(req))
            return jsonReply(res, 403, false,
                             "commands from another address over plain HTTP are refused "
                             "(--allow-remote-commands allows them)");
        // A page of another site cannot send this header without the
        // browser asking first, which this server never allows.
        if (req.get_header_value("X-Monitor-Command") != "1")
            return jsonReply(res, 403, false, "a command needs the header X-Monitor-Command: 1");
        const std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && origin != "http://" + req.get_header_value("Host"))
            return jsonReply(res, 403, false, "a command from another site's page is refused");
        std::size_t tag = 0;
        double value = 0.0;
        std::string error;
        if (!parseCommand(req, tag, value, error)) return jsonReply(res, 400, false, error);
        // 409 means the request was well formed but the feed refused it; 400 above means it could
        // not be read.
        if (!feed_.command(tag, value, error)) return jsonReply(res, 409, false, error);
        jsonReply(res, 200, true, "");
    });
}

bool WebServer::start(std::string& error) {
    // Each open stream occupies a pool thread. With 16 threads and at most 8 streams, 8 remain for
    // pages, snapshots and commands.
    server_->new_task_queue = [] { return new httplib::ThreadPool(THREADS); };
    server_->set_payload_max_length(64 * 1024);
    routes();
    const std::string& host = settings_.listen.host;
    if (settings_.listen.port == 0) {
        port_ = server_->bind_to_any_port(host);
    } else {
        port_ = server_->bind_to_port(host, settings_.listen.port) ? settings_.listen.port : -1;
    }
    // Both ways of binding report failure as -1. Returning here leaves thread_ unstarted, so a
    // later stop() does nothing.
    if (port_ <= 0) {
        error = "--http: cannot listen on " + host + ":" + std::to_string(settings_.listen.port) + ": " +
                std::strerror(errno);
        return false;
    }
    // port_ must be final before this thread starts, because admitted() compares the Host header
    // with it.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

void WebServer::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop(), and covers
    // a server that never started. The join waits for running requests, so an event stream the
    // feed has not ended would hold it up.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}
