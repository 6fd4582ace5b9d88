// The web view's access rules, one function each: the listening address, the
// loopback test, the token from a file and from a request, and the Host
// header of a view without a token.
#include <gtest/gtest.h>

#include <fstream>

#include "WebAccess.h"
#include "support/TempFile.h"

namespace {

TEST(WebAccess, ListenAddresses) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } const cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"0", true, "127.0.0.1", 0},
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"[::1]:8080", true, "::1", 8080},
        {"[::]:65535", true, "::", 65535},
        {"65536", false, "", 0},
        {"::1:8080", false, "", 0},          // IPv6 needs brackets
        {"localhost:8080", false, "", 0},   // numeric only
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"[::1]8080", false, "", 0},
        {"", false, "", 0},
        {"1.2.3:80", false, "", 0},
    };
    for (const Case& c : cases) {
        WebAccess::Listen l;
        std::string error;
        EXPECT_EQ(WebAccess::parseListen(c.text, l, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(l.host, c.host) << c.text;
            EXPECT_EQ(l.port, c.port) << c.text;
        } else {
            // rfind with position 0 matches only at the very start, so a refusal must open with
            // the option's name.
            EXPECT_EQ(error.rfind("--http needs", 0), 0u) << c.text << ": " << error;
        }
    }
}

TEST(WebAccess, LoopbackAddresses) {
    for (const char* a : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(WebAccess::isLoopback(a)) << a;
    for (const char* a : {"0.0.0.0", "10.0.0.1", "128.0.0.1", "::", "::ffff:10.0.0.1", "::2", "localhost", ""})
        EXPECT_FALSE(WebAccess::isLoopback(a)) << a;
}

TEST(WebAccess, HostHeaderOfAViewWithoutToken) {
    struct Case {
        const char* host;
        bool ok;
    } const cases[] = {
        {"127.0.0.1:8080", true}, {"localhost:8080", true}, {"[::1]:8080", true}, {"127.0.0.2:8080", true},
        {"127.0.0.1:8081", false},  // another port: another service's page
        {"127.0.0.1", false},       // port 80 implied
        {"evil.example:8080", false}, {"localhost.evil.example:8080", false}, {"[::1]", false},
        {"", false}, {"[::1]x:8080", false}, {"127.0.0.1:80a", false},
    };
    // The port passed in is the view's own, so a header must name both this machine and 8080. The
    // whole name has to match: "localhost.evil.example" fails although it begins with localhost.
    for (const Case& c : cases) EXPECT_EQ(WebAccess::hostNamesThisMachine(c.host, 8080), c.ok) << c.host;
}

TEST(WebAccess, TokenOfARequest) {
    // Built from COOKIE_NAME so that the rows still hold if the cookie is renamed.
    const std::string cookie = std::string(WebAccess::COOKIE_NAME) + "=fromcookie";
    struct Case {
        const char* authorization;
        std::string cookies;
        const char* query;
        const char* token;
    } const cases[] = {
        {"Bearer fromheader", cookie, "fromquery", "fromheader"},
        {"", "a=b; " + cookie + "; c=d", "fromquery", "fromcookie"},
        {"", "other=x", "fromquery", "fromquery"},
        {"Basic abc", "", "", ""},
        {"", "x" + cookie, "", ""},  // another cookie whose name ends like ours
    };
    // The rows fix the order of precedence: Bearer header, then cookie, then query. In the third
    // row the only cookie has another name, so the query's token is used. An authorization scheme
    // other than Bearer gives no token.
    for (const Case& c : cases)
        EXPECT_EQ(WebAccess::requestToken(c.authorization, c.cookies, c.query), c.token) << c.authorization << c.cookies;
    EXPECT_TRUE(WebAccess::tokenMatches("0123456789abcdef", "0123456789abcdef"));
    // The wrong tokens are near misses: one differs only in the case of its last letter, the other
    // is a prefix one character short.
    EXPECT_FALSE(WebAccess::tokenMatches("0123456789abcdef", "0123456789abcdeF"));
    EXPECT_FALSE(WebAccess::tokenMatches("0123456789abcdef", "0123456789abcde"));
    EXPECT_FALSE(WebAccess::tokenMatches("", ""));  // no token never matches
}

// Only the first line counts, with the blanks around it removed. A 16-character token passes and
// "short" does not. The row with inner blanks is longer than 16, so it is refused for the blanks
// and not for its length.
TEST(WebAccess, TokenFiles) {
    struct Case {
        const char* content;
        bool ok;
        const char* token;
    } const cases[] = {
        {"  s3cret-token-for-site\n", true, "s3cret-token-for-site"},
        {"abcdefghijklmnop\nsecond line\n", true, "abcdefghijklmnop"},
        {"short\n", false, ""},
        {"with a blank inside it\n", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        TempFile file(c.content, ".token");
        std::string token, error;
        EXPECT_EQ(WebAccess::readTokenFile(file.path(), token, error), c.ok) << c.content;
        if (c.ok) EXPECT_EQ(token, c.token);
        else EXPECT_NE(error.find("--token-file"), std::string::npos);
    }
    // Two calls in a row must differ, so a constant token would fail here.
    const std::string a = WebAccess::newToken(), b = WebAccess::newToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

}  // namespace
