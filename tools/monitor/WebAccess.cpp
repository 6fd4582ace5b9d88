/*
 * Parses the --http listen address and checks the token and host name that a request brings.
 * `requestToken` picks one candidate token from the request's texts, and `tokenMatches` compares
 * it with the expected one. `parseListen` and `readTokenFile` set their result only on success and
 * otherwise fill `error`.
 */
#include "WebAccess.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace WebAccess {

namespace {

bool parsePort(const std::string& text, int& port) {
    // Five digits at most keep the value well within `long`. Checking each character also refuses
    // the signs and leading blanks that `strtol` would accept.
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

bool numericAddress(const std::string& host) {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms.
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

}  // namespace

bool parseListen(const std::string& text, Listen& out, std::string& error) {
    Listen l;
    l.host = "127.0.0.1";
    std::string portText = text;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "--http needs [IPV6]:PORT, not '" + text + "'";
            return false;
        }
        // For "[::1]:8080" the bracket closes at index 4, giving "::1" and "8080".
        l.host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else if (text.find(':') != std::string::npos) {
        const std::size_t colon = text.rfind(':');
        // With several colons and no brackets, the port could not be told from the last group of
        // an IPv6 address.
        if (text.find(':') != colon) {
            error = "--http needs an IPv6 address in brackets, as [::1]:8080, not '" + text + "'";
            return false;
        }
        l.host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (!parsePort(portText, l.port)) {
        error = "--http needs a port from 0 to 65535, not '" + portText + "'";
        return false;
    }
    if (!numericAddress(l.host)) {
        error = "--http needs a numeric address (as 127.0.0.1 or [::1]), not '" + l.host + "'";
        return false;
    }
    out = l;
    return true;
}

// Accepts numeric addresses only; a name such as "localhost" gives false, so
// `hostNamesThisMachine` compares that itself.
bool isLoopback(const std::string& address) {
    unsigned char a[16];
    if (inet_pton(AF_INET, address.c_str(), a) == 1) return a[0] == 127;
    if (inet_pton(AF_INET6, address.c_str(), a) != 1) return false;
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bool isLoop6 = true;
    for (int i = 0; i < 16; ++i) isLoop6 = isLoop6 && a[i] == loop6[i];
    if (isLoop6) return true;
    // An IPv4 peer on an IPv6 socket: ::ffff:127.x.x.x.
    for (int i = 0; i < 10; ++i)
        if (a[i] != 0) return false;
    return a[10] == 0xff && a[11] == 0xff && a[12] == 127;
}

// Returns 32 hex digits for 16 random bytes, or an empty string when they cannot be read in full.
// `tokenMatches` refuses an empty expected token, so a failure here never matches a request.
std::string newToken() {
    unsigned char raw[16];
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (f == nullptr) return {};
    const bool ok = std::fread(raw, 1, sizeof raw, f) == sizeof raw;
    std::fclose(f);
    if (!ok) return {};
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char c : raw) {
        token += digits[c >> 4];
        token += digits[c & 15];
    }
    return token;
}

bool readTokenFile(const std::string& path, std::string& token, std::string& error) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        error = "--token-file " + path + ": cannot read a token from it";
        return false;
    }
    // Trimming comes before the length check, so surrounding blanks or a carriage return do not
    // count toward the 16 characters.
    line = trim(line);
    if (line.size() < 16) {
        error = "--token-file " + path + ": the token on its first line needs at least 16 characters";
        return false;
    }
    for (unsigned char c : line)
        if (c <= 0x20 || c >= 0x7f) {
            error = "--token-file " + path + ": the token may hold only printable ASCII characters without blanks";
            return false;
        }
    token = line;
    return true;
}

// The first source present wins: the bearer header, then the cookie, then the query. A bearer
// header with a wrong token is not made good by a valid cookie.
std::string requestToken(const std::string& authorization, const std::string& cookieHeader,
                         const std::string& queryToken) {
    const std::string bearer = "Bearer ";
    if (authorization.compare(0, bearer.size(), bearer) == 0) return trim(authorization.substr(bearer.size()));
    const std::string name = std::string(COOKIE_NAME) + "=";
    for (std::size_t start = 0; start < cookieHeader.size();) {
        std::size_t end = cookieHeader.find(';', start);
        if (end == std::string::npos) end = cookieHeader.size();
        const std::string item = trim(cookieHeader.substr(start, end - start));
        // Compares from the start of the item and includes the "=", so a cookie whose name merely
        // contains this one is passed over.
        if (item.compare(0, name.size(), name) == 0) return item.substr(name.size());
        start = end + 1;
    }
    return queryToken;
}

bool tokenMatches(const std::string& expected, const std::string& given) {
    if (expected.empty() || given.size() != expected.size()) return false;
    unsigned char diff = 0;
    // Differences are collected over the full length instead of stopping at the first, so the
    // number of rounds does not show where the tokens differ.
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
    return diff == 0;
}

// The host must be "localhost" or a loopback address, and the port must equal `port`.
bool hostNamesThisMachine(const std::string& hostHeader, int port) {
    std::string host = hostHeader;
    std::string portText;
    if (!host.empty() && host[0] == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos) return false;
        portText = close + 1 < host.size() && host[close + 1] == ':' ? host.substr(close + 2) : "";
        if (close + 1 < host.size() && host[close + 1] != ':') return false;
        host = host.substr(1, close - 1);
    } else {
        const std::size_t colon = host.rfind(':');
        if (colon != std::string::npos) {
            portText = host.substr(colon + 1);
            host.resize(colon);
        }
    }
    // A Host header without a port means HTTP's default: "localhost" passes only when `port` is
    // 80, while "localhost:8080" passes for 8080.
    int given = 80;
    if (!portText.empty() && !parsePort(portText, given)) return false;
    if (given != port) return false;
    return host == "localhost" || isLoopback(host);
}

}  // namespace WebAccess
