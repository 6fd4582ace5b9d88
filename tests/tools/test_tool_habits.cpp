// Every program of the project answers on the command line the way a Linux
// user expects: --version and --help on standard output with status 0, a bad
// command line as one line plus a pointer to --help on standard error with
// status 2. Runs each built program as a child process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "iec104/Version.h"

extern char** environ;

namespace {

struct Outcome {
    int status = -1;  // exit status, -1 when killed or not started
    std::string out, err;
};

// Runs path with args; gives up (and kills it) after 10 s.
Outcome run(const std::string& path, const std::vector<std::string>& args) {
    Outcome r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& f : fds)
        if (f.fd >= 0) close(f.fd);
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    return r;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// The built programs, separated by ':'.
std::vector<std::string> tools() {
    std::vector<std::string> v;
    std::istringstream in(IEC104_TOOL_PATHS);
    for (std::string p; std::getline(in, p, ':');)
        if (!p.empty()) v.push_back(p);
    return v;
}

class ToolHabits : public ::testing::TestWithParam<std::string> {};

TEST_P(ToolHabits, VersionAndHelpGoToStandardOutput) {
    const std::string path = GetParam(), name = baseName(path);
    const Outcome v = run(path, {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, name + " " IEC104_VERSION "\n");
    EXPECT_EQ(v.err, "");

    for (const char* help : {"--help", "-h"}) {
        const Outcome h = run(path, {help});
        EXPECT_EQ(h.status, 0) << help;
        EXPECT_EQ(h.out.rfind("Usage: " + name + " ", 0), 0u) << help << ":\n" << h.out;
        EXPECT_NE(h.out.find("--version"), std::string::npos) << help << ": the help names --version";
        EXPECT_EQ(h.err, "") << help;
    }
    // --version and --help win over what else is on the line, as they are
    // the way to find out how to write the rest of it.
    EXPECT_EQ(run(path, {"--version", "--no-such-option"}).status, 0);
    EXPECT_EQ(run(path, {"--help", "--no-such-option"}).status, 0);
}

TEST_P(ToolHabits, BadCommandLineIsOneLineAndAPointerToHelp) {
    const std::string path = GetParam(), name = baseName(path);
    // Unknown options, with and without a value after them, and an option
    // whose value is missing: none prints the whole usage.
    const std::vector<std::vector<std::string>> bad = {
        {"--no-such-option"},
        {"--no-such-option", "1"},
        {"--seconds"},
    };
    for (const auto& args : bad) {
        const Outcome r = run(path, args);
        const std::string what = args[0] + (args.size() > 1 ? " " + args[1] : "");
        EXPECT_EQ(r.status, 2) << what;
        EXPECT_EQ(r.out, "") << what;
        const std::vector<std::string> l = lines(r.err);
        ASSERT_EQ(l.size(), 2u) << what << ":\n" << r.err;
        EXPECT_EQ(l[0].rfind(name + ": ", 0), 0u) << l[0];
        EXPECT_EQ(l[1], "Try '" + name + " --help'.");
    }
}

INSTANTIATE_TEST_SUITE_P(Built, ToolHabits, ::testing::ValuesIn(tools()),
                         [](const auto& info) {
                             std::string n = baseName(info.param);
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
