// Who may use the web view: the listening address, the access token and the
// checks every request passes. Kept apart from the server so that each rule
// is one function with its cases tested on their own.
//
// The rules: the view listens on 127.0.0.1 unless told otherwise. A
// listening address that is not a loopback one needs a token (given in a
// file, or made at start and printed), which every request carries. Without
// a token (loopback only), a request must name this machine in its Host
// header, so that a web page whose host name was pointed at 127.0.0.1 by its
// owner cannot read the view. A command must come from a loopback peer,
// unless remote commands were allowed explicitly: the view has no TLS, and a
// command sent in clear over a network can be read and replayed.
#pragma once

#include <string>

namespace WebAccess {

struct Listen {
    std::string host;  // as given, without brackets: "127.0.0.1", "::1", "0.0.0.0"
    int port = 0;      // 0: any free port
};

// "PORT", "HOST:PORT" or "[IPV6]:PORT". The host is a numeric address
// (no name look-up: the address a view listens on should be plain to see).
// false with one line in `error`.
bool parseListen(const std::string& text, Listen& out, std::string& error);

// A numeric address in 127.0.0.0/8, ::1 or ::ffff:127.x.x.x.
bool isLoopback(const std::string& address);

// A token of 32 hexadecimal digits from the system's random source; empty if
// that cannot be read.
std::string newToken();

// The first line of `path`, without surrounding blanks: at least 16
// characters of printable ASCII without blanks. false with one line in `error`.
bool readTokenFile(const std::string& path, std::string& token, std::string& error);

// The token a request carries: "Authorization: Bearer TOKEN", the cookie
// COOKIE_NAME or the query parameter "token", in that order of preference.
// Each argument is the raw value of that header (or parameter), empty if absent.
std::string requestToken(const std::string& authorization, const std::string& cookieHeader,
                         const std::string& queryToken);

// Compares in time that does not depend on where the first difference is.
bool tokenMatches(const std::string& expected, const std::string& given);

// The Host header of a request to a view on loopback port `port` without a
// token: a loopback address or "localhost", with that port.
bool hostNamesThisMachine(const std::string& hostHeader, int port);

constexpr const char* COOKIE_NAME = "iec104_monitor_token";

}  // namespace WebAccess
