// iec104-monitor --http as a user runs it, asked over real HTTP on 127.0.0.1:
// who gets an answer (Host header, access token, cookie), that commands exist
// only with --allow-commands, and what the snapshot holds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/ConfigXml.h"
#include "support/LoopbackPorts.h"
#include "support/TempFile.h"

namespace {

std::string monitorPath() {
    std::string plugin = IEC104_PLUGIN_PATH;
    return plugin.substr(0, plugin.rfind('/')) + "/iec104-monitor";
}

// The monitor with --http LISTEN:0 and `extra`; port() is the one it printed.
class WebMonitor {
public:
    explicit WebMonitor(const std::string& config, std::vector<std::string> extra = {},
                        const std::string& listen = "127.0.0.1") {
        std::vector<std::string> args = {monitorPath(), "--http", listen + ":0", "--seconds", "120"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(config);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        // The address line, within a minute however loaded the machine is.
        std::string text;
        const std::string head = "web view on http://" + listen + ":";
        auto complete = [&] {
            const std::size_t at = text.find(head);
            return at != std::string::npos && text.find('\n', at) != std::string::npos;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!complete() && std::chrono::steady_clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char buf[512];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        if (complete()) {
            // "PORT/" or "PORT/?token=TOKEN", then the line's end.
            const std::size_t at = text.find(head) + head.size();
            const std::string rest = text.substr(at, text.find('\n', at) - at);
            port_ = std::atoi(rest.c_str());
            const std::size_t token = rest.find("/?token=");
            if (token != std::string::npos) token_ = rest.substr(token + 8);
        }
    }
    ~WebMonitor() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        // Stopped by SIGTERM, the monitor ends the web view, stops the driver and exits 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "monitor status " << status;
    }
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    httplib::Client client(const std::string& host = "127.0.0.1") const {
        httplib::Client c(host, port_);
        c.set_read_timeout(30, 0);
        return c;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string token_;
};

std::string config() {
    return configXml({{1, "North", "127.0.0.1", refusedPort()}},
                     {{"n_value", "FI", 1, 100}, {"n_cmd", "DO", 1, 200}});
}

std::string withCommand(std::string xml) {
    const std::string from = "IOA=\"200\"";
    xml.replace(xml.find(from), from.size(), from + " Command=\"C_SC_NA_1\"");
    return xml;
}

TEST(MonitorWeb, LoopbackWithoutTokenAnswersOnlyRequestsForThisMachine) {
    TempFile file(config());
    WebMonitor monitor(file.path());
    ASSERT_GT(monitor.port(), 0);
    EXPECT_TRUE(monitor.token().empty());
    const std::string port = std::to_string(monitor.port());
    struct Case {
        std::string host;
        int status;
    } const cases[] = {
        {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"[::1]:" + port, 200},
        {"attacker.example:" + port, 421},  // a name pointed at 127.0.0.1 by its owner
        {"127.0.0.1", 421},
    };
    for (const Case& c : cases) {
        auto r = monitor.client().Get("/api/snapshot", {{"Host", c.host}});
        ASSERT_TRUE(r) << c.host;
        EXPECT_EQ(r->status, c.status) << c.host;
    }
    auto page = monitor.client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<script src=\"app.js\"></script>"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    auto snapshot = monitor.client().Get("/api/snapshot");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->get_header_value("Content-Type"), "application/json");
    for (const char* part : {"\"commands_allowed\":false", "\"name\":\"North\"", "\"name\":\"n_value\"",
                             "\"name\":\"n_cmd\",\"station\":\"North\",\"ioa\":200,\"type\":\"DO\",\"command\":false"})
        EXPECT_NE(snapshot->body.find(part), std::string::npos) << part << " in " << snapshot->body;
}

TEST(MonitorWeb, AStationWithRedundantPathsCarriesThem) {
    TestConnection c{1, "North", "127.0.0.1", refusedPort()};
    c.networkExtra = "<Redundant IpAddress=\"127.0.0.1\" Port=\"" + std::to_string(refusedPort()) + "\"/>";
    TempFile file(configXml({c}, {{"n_value", "FI", 1, 100}}));
    WebMonitor monitor(file.path());
    ASSERT_GT(monitor.port(), 0);
    auto snapshot = monitor.client().Get("/api/snapshot");
    ASSERT_TRUE(snapshot);
    const std::string& body = snapshot->body;
    const std::size_t paths = body.find(",\"paths\":[{\"path\":1,\"address\":\"127.0.0.1\"");
    ASSERT_NE(paths, std::string::npos) << body;
    EXPECT_NE(body.find("{\"path\":2,\"address\":\"127.0.0.1\"", paths), std::string::npos) << body;
    EXPECT_LT(paths, body.find("\"tags\":")) << "inside the station's object";
    // Without redundant paths, none.
    TempFile single(config());
    WebMonitor plain(single.path());
    auto other = plain.client().Get("/api/snapshot");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body.find("\"paths\""), std::string::npos);
}

TEST(MonitorWeb, ATokenIsNeededForEveryRequest) {
    TempFile token("0123456789abcdef-site-token\n", ".token");
    TempFile file(config());
    WebMonitor monitor(file.path(), {"--token-file", token.path()});
    ASSERT_GT(monitor.port(), 0);
    EXPECT_EQ(monitor.token(), "0123456789abcdef-site-token");
    struct Case {
        const char* what;
        httplib::Headers headers;
        const char* path;
        int status;
    } const cases[] = {
        {"none", {}, "/api/snapshot", 401},
        {"none, the page", {}, "/", 401},
        {"none, the script", {}, "/app.js", 401},
        {"a wrong one", {{"Authorization", "Bearer 0123456789abcdef-site-tokeN"}}, "/api/snapshot", 401},
        {"header", {{"Authorization", "Bearer 0123456789abcdef-site-token"}}, "/api/snapshot", 200},
        {"cookie", {{"Cookie", "iec104_monitor_token=0123456789abcdef-site-token"}}, "/app.js", 200},
        {"query", {}, "/api/snapshot?token=0123456789abcdef-site-token", 200},
    };
    for (const Case& c : cases) {
        auto r = monitor.client().Get(c.path, c.headers);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
    }
    // The printed address: the token moves into a cookie and out of the address.
    auto r = monitor.client().Get("/?token=0123456789abcdef-site-token");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    EXPECT_EQ(r->get_header_value("Set-Cookie"),
              "iec104_monitor_token=0123456789abcdef-site-token; Path=/; HttpOnly; SameSite=Strict");
}

TEST(MonitorWeb, CommandsOnlyWithTheOption) {
    TempFile file(withCommand(config()));
    for (bool allowed : {false, true}) {
        WebMonitor monitor(file.path(), allowed ? std::vector<std::string>{"--allow-commands"} : std::vector<std::string>{});
        ASSERT_GT(monitor.port(), 0);
        auto snapshot = monitor.client().Get("/api/snapshot");
        ASSERT_TRUE(snapshot);
        EXPECT_NE(snapshot->body.find(allowed ? "\"commands_allowed\":true" : "\"commands_allowed\":false"),
                  std::string::npos);
        struct Case {
            const char* what;
            httplib::Headers headers;
            const char* query;
            int status;  // with the option; without it every one is 403
        } const cases[] = {
            {"no header", {}, "tag=1&value=1", 403},
            {"another site's page", {{"X-Monitor-Command", "1"}, {"Origin", "http://attacker.example"}},
             "tag=1&value=1", 403},
            {"not a number", {{"X-Monitor-Command", "1"}}, "tag=1&value=on", 400},
            {"not a command tag", {{"X-Monitor-Command", "1"}}, "tag=0&value=1", 409},
            {"no such tag", {{"X-Monitor-Command", "1"}}, "tag=7&value=1", 409},
            // The station is not in data transfer: the driver refuses.
            {"refused by the driver", {{"X-Monitor-Command", "1"}}, "tag=1&value=1", 409},
        };
        for (const Case& c : cases) {
            auto r = monitor.client().Post(std::string("/api/command?") + c.query, c.headers, "", "text/plain");
            ASSERT_TRUE(r) << c.what;
            EXPECT_EQ(r->status, allowed ? c.status : 403) << c.what << ": " << r->body;
            EXPECT_EQ(r->body.rfind("{\"ok\":false,\"error\":", 0), 0u) << r->body;
        }
    }
}

}  // namespace

namespace {

// In a network namespace of this test's own (one test per process under
// ctest): loopback up, and 10.200.0.1 on it as a second address, so that a
// request to that address comes from an address that is not a loopback one.
bool ownNetworkWithSecondAddress() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* a = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, "10.200.0.1", &a->sin_addr);
    ok = ok && ioctl(s, SIOCSIFADDR, &alias) == 0;
    close(s);
    return ok;
}

TEST(MonitorWeb, CommandsFromAnotherAddressOnlyWhenAllowed) {
    if (!ownNetworkWithSecondAddress()) GTEST_SKIP() << "no network namespace of our own (needs CAP_SYS_ADMIN)";
    TempFile file(withCommand(config()));
    struct Case {
        std::vector<std::string> options;
        const char* peer;   // the address the request goes to, and so comes from
        bool offered;       // the snapshot offers commands
        int status;         // POST of a command to the command tag (the driver refuses it: not in data transfer)
    } const cases[] = {
        {{"--allow-commands"}, "10.200.0.1", false, 403},
        {{"--allow-commands"}, "127.0.0.1", true, 409},
        {{"--allow-commands", "--allow-remote-commands"}, "10.200.0.1", true, 409},
        {{}, "10.200.0.1", false, 403},
    };
    for (const Case& c : cases) {
        WebMonitor monitor(file.path(), c.options, "0.0.0.0");
        ASSERT_GT(monitor.port(), 0);
        ASSERT_EQ(monitor.token().size(), 32u);  // another address than loopback: a token made at start
        const httplib::Headers auth = {{"Authorization", "Bearer " + monitor.token()}};
        auto snapshot = monitor.client(c.peer).Get("/api/snapshot", auth);
        ASSERT_TRUE(snapshot) << c.peer;
        EXPECT_NE(snapshot->body.find(c.offered ? "\"commands_allowed\":true" : "\"commands_allowed\":false"),
                  std::string::npos) << c.peer;
        httplib::Headers headers = auth;
        headers.emplace("X-Monitor-Command", "1");
        auto r = monitor.client(c.peer).Post("/api/command?tag=1&value=1", headers, "", "text/plain");
        ASSERT_TRUE(r) << c.peer;
        EXPECT_EQ(r->status, c.status) << c.peer << ": " << r->body;
        if (c.status == 403 && c.options.size() == 1) {
            EXPECT_NE(r->body.find("from another address over plain HTTP are refused"), std::string::npos) << r->body;
        }
        EXPECT_EQ(monitor.client(c.peer).Get("/api/snapshot")->status, 401) << "without the token";
    }
}

}  // namespace
