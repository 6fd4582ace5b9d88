/*
 * Turns the optional field settings below one connection's protocol element into a FieldSettings,
 * refusing the file at the first value it cannot accept. The single entry point runs one reader
 * per setting in a fixed order. Each reader returns true when its element is acceptable or, for
 * the optional ones, absent, and otherwise reports one rejection and returns false, which stops
 * the chain. K, W and the four timers arrive already parsed, so here they are only range-checked,
 * and only when their element asks to be applied. Once all are accepted, a sink that wants silent
 * notes also gets a description of the settings in force.
 */
#include "config/FieldSettingsReader.h"

#include <tinyxml2.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/ConfigReporter.h"

using tinyxml2::XMLElement;

namespace FieldSettingsReader {

namespace {

// Highest K, W and timer the driver runs with: the timers are whole seconds
// up to 255 as the standard has them, and one send time is kept per
// outstanding I-frame.
constexpr int MAX_WINDOW = 255;
constexpr int MAX_TIMER_SECONDS = 255;
// One day in seconds. The rejection text for the interval attribute spells out 86400 itself, so
// the two have to change together.
constexpr long long MAX_GROUP_INTERVAL = 86400;

// Accepts null, shown as '', because GetText() and Attribute() return null for empty or absent
// text and a std::string must not be built from that.
std::string quoted(const char* text) { return std::string("'") + (text ? text : "") + "'"; }

// A whole decimal number within [low, high], spaces around it allowed.
bool wholeNumber(const char* text, long long low, long long high, long long& out) {
    // Null covers both a missing attribute and an element without text, so callers can pass the
    // tinyxml2 result straight in.
    if (text == nullptr) return false;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a stale ERANGE from an earlier call
    // would otherwise reject a good number.
    errno = 0;
    const long long v = std::strtoll(p, &end, 10);
    // end == p means no digits were read, as with "abc". ERANGE means the text exceeded long long
    // and v is only the clamped limit.
    if (errno == ERANGE || end == p) return false;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    // Whatever follows the digits and trailing spaces makes the text invalid: " 7 " gives 7, while
    // "7s" and "7.5" are refused. `out` is written only after this check, so it keeps its old
    // value on failure.
    if (*end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

// Element text with the spaces around it removed.
std::string trimmedText(const XMLElement& e) {
    const char* text = e.GetText();
    std::string s = text ? text : "";
    const auto first = s.find_first_not_of(" \t\r\n");
    // Empty or all-blank text ends here; substr with npos as its start would throw
    // std::out_of_range.
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Line of the named child, or of the parent when the child is absent, so that a note about a
// missing element still points into the right block.
int lineOf(const XMLElement& parent, const char* name) {
    const XMLElement* e = parent.FirstChildElement(name);
    return e ? e->GetLineNum() : parent.GetLineNum();
}

// Apply="1" on `e`: true in `apply`; absent or "0": false. false for another text.
bool readApply(const XMLElement& e, const char* path, const char* fixed, bool& apply, ConfigReporter& report) {
    const char* text = e.Attribute("Apply");
    apply = false;
    if (text == nullptr || std::strcmp(text, "0") == 0) return true;
    // Assigns and returns true in one step. The return value says whether the attribute was
    // acceptable, `apply` whether it was switched on, so callers have to look at both.
    if (std::strcmp(text, "1") == 0) return apply = true;
    report.reject(fixed, "invalid-attribute", e.GetLineNum(), path, "Apply", quoted(text) + " is not 0 or 1");
    return false;
}

// The WindowParameters element must exist: it is dereferenced without a null check. k and w are
// the values already read from it.
bool readWindow(const XMLElement& protocol, int k, int w, FieldSettings& out, ConfigReporter& report) {
    const XMLElement* window = protocol.FirstChildElement("WindowParameters");
    static const char FIXED[] = "Invalid WindowParameters\n";
    if (!readApply(*window, "Protocol/WindowParameters", FIXED, out.applyWindow, report)) return false;
    // Without Apply="1" the numbers are not judged at all, so a file with an odd K or W is still
    // accepted as long as they stay unused.
    if (!out.applyWindow) return true;
    // Reports at the line of the offending child and yields false, so each check below can return
    // its result directly.
    auto refuse = [&](const char* name, const std::string& why) {
        report.reject(FIXED, "invalid-window", lineOf(*window, name), std::string("Protocol/WindowParameters/") + name,
                      "", why);
        return false;
    };
    if (k < 1 || k > MAX_WINDOW)
        return refuse("K", std::to_string(k) + " is not a window of 1 to " + std::to_string(MAX_WINDOW) + " I-frames");
    if (w < 1 || w > MAX_WINDOW)
        return refuse("W", std::to_string(w) + " is not a window of 1 to " + std::to_string(MAX_WINDOW) + " I-frames");
    // Equal values pass. K=12 with W=8 is accepted; K=8 with W=12 is refused, since a sender
    // stopped after 8 unacknowledged frames never reaches the 12 that would trigger the
    // acknowledgement.
    if (w > k)
        return refuse("W", std::to_string(w) + " is above K (" + std::to_string(k) +
                               "): the outstation would wait for an acknowledgement the driver holds back");
    return true;
}

// The Timers element must exist, as it is dereferenced without a null check. `t` holds T0 to T3 in
// that order, matching the indexes of NAMES.
bool readTimers(const XMLElement& protocol, const int (&t)[4], FieldSettings& out, ConfigReporter& report) {
    const XMLElement* timers = protocol.FirstChildElement("Timers");
    static const char FIXED[] = "Invalid Timers\n";
    if (!readApply(*timers, "Protocol/Timers", FIXED, out.applyTimers, report)) return false;
    if (!out.applyTimers) return true;
    static const char* const NAMES[4] = {"T0", "T1", "T2", "T3"};
    auto refuse = [&](int i, const std::string& why) {
        report.reject(FIXED, "invalid-timer", lineOf(*timers, NAMES[i]), std::string("Protocol/Timers/") + NAMES[i], "",
                      why);
        return false;
    };
    // Ranges are checked for all four before T2 is compared with T1, so the first timer out of
    // range is the one reported.
    for (int i = 0; i < 4; ++i) {
        if (t[i] < 1 || t[i] > MAX_TIMER_SECONDS)
            return refuse(i, std::to_string(t[i]) + " is not a time of 1 to " + std::to_string(MAX_TIMER_SECONDS) +
                                 " seconds");
    }
    // Strictly below: T1=15 with T2=10 passes, T1=10 with T2=10 is refused. T0 and T3 are not
    // compared with the others.
    if (t[2] >= t[1])
        return refuse(2, std::to_string(t[2]) + " is not below T1 (" + std::to_string(t[1]) +
                             "): the outstation would close the connection before the acknowledgement");
    return true;
}

bool readTimeBase(const XMLElement& protocol, FieldSettings& out, ConfigReporter& report) {
    const XMLElement* e = protocol.FirstChildElement("TimeBase");
    if (e == nullptr) return true;
    const std::string text = trimmedText(*e);
    // The comparison is exact and case-sensitive after trimming: " UTC " is accepted, "utc" is
    // rejected. With no element at all, the default from FieldSettings stays.
    if (text == "LocalStandard") out.timeBase = TimeBase::LocalStandard;
    else if (text == "Local") out.timeBase = TimeBase::Local;
    else if (text == "UTC") out.timeBase = TimeBase::Utc;
    else {
        report.reject("Invalid TimeBase\n", "invalid-value", e->GetLineNum(), "Protocol/TimeBase", "",
                      quoted(text.c_str()) + " is not LocalStandard, Local or UTC");
        return false;
    }
    return true;
}

bool readOriginator(const XMLElement& protocol, FieldSettings& out, ConfigReporter& report) {
    const XMLElement* e = protocol.FirstChildElement("OriginatorAddress");
    if (e == nullptr) return true;
    long long v = 0;
    if (!wholeNumber(e->GetText(), 0, 255, v)) {
        report.reject("Invalid OriginatorAddress\n", "invalid-value", e->GetLineNum(), "Protocol/OriginatorAddress",
                      "", quoted(e->GetText()) + " is not an originator address of 0 to 255");
        return false;
    }
    // The range check has already held v to 0..255, so the narrowing loses nothing.
    out.originatorAddress = static_cast<uint8_t>(v);
    return true;
}

// Appends to out.groupInterrogations, which should be empty on entry, since entries already there
// would count as earlier elements in the duplicate check. Elements before a rejected one remain in
// the list, so `out` is not to be used after a false return.
bool readGroups(const XMLElement& protocol, FieldSettings& out, ConfigReporter& report) {
    static const char FIXED[] = "Invalid GroupInterrogation\n";
    static const char PATH[] = "Protocol/GroupInterrogation";
    for (const XMLElement* e = protocol.FirstChildElement("GroupInterrogation"); e != nullptr;
         e = e->NextSiblingElement("GroupInterrogation")) {
        long long group = 0;
        long long interval = 0;
        if (!wholeNumber(e->Attribute("group"), 1, 16, group)) {
            // wholeNumber fails alike for an absent and a malformed attribute; looking the
            // attribute up again picks the message that fits.
            report.reject(FIXED, "invalid-attribute", e->GetLineNum(), PATH, "group",
                          e->Attribute("group") ? quoted(e->Attribute("group")) + " is not a group of 1 to 16"
                                                : std::string("the attribute is missing"));
            return false;
        }
        if (!wholeNumber(e->Attribute("interval"), 0, MAX_GROUP_INTERVAL, interval)) {
            report.reject(FIXED, "invalid-attribute", e->GetLineNum(), PATH, "interval",
                          e->Attribute("interval")
                              ? quoted(e->Attribute("interval")) + " is not a number of seconds 0 to 86400"
                              : std::string("the attribute is missing"));
            return false;
        }
        // A group may be listed once only, even with the same interval. The scan is quadratic but
        // the list can never exceed 16 entries.
        for (const GroupInterrogation& earlier : out.groupInterrogations) {
            if (earlier.group != group) continue;
            report.reject(FIXED, "invalid-attribute", e->GetLineNum(), PATH, "group",
                          "group " + std::to_string(group) + " is already interrogated by an earlier element");
            return false;
        }
        out.groupInterrogations.push_back({static_cast<uint8_t>(group), static_cast<uint32_t>(interval)});
    }
    return true;
}

bool readNormalizedScale(const XMLElement& protocol, FieldSettings& out, ConfigReporter& report) {
    const XMLElement* e = protocol.FirstChildElement("NormalizedScale");
    if (e == nullptr) return true;
    // Compared as text, not as a number, so "32768.0" or "+32768" is refused too.
    if (trimmedText(*e) != "32768") {
        report.reject("Invalid NormalizedScale\n", "invalid-value", e->GetLineNum(), "Protocol/NormalizedScale", "",
                      quoted(e->GetText()) + " is not 32768 (leave the element out for the driver's own scale)");
        return false;
    }
    out.normalizedScale32768 = true;
    return true;
}

bool readInterrogationTimeTags(const XMLElement& protocol, FieldSettings& out, ConfigReporter& report) {
    const XMLElement* e = protocol.FirstChildElement("InterrogationTimeTags");
    if (e == nullptr) return true;
    if (trimmedText(*e) != "accept") {
        report.reject("Invalid InterrogationTimeTags\n", "invalid-value", e->GetLineNum(),
                      "Protocol/InterrogationTimeTags", "",
                      quoted(e->GetText()) + " is not accept (leave the element out to drop such answers)");
        return false;
    }
    out.acceptInterrogationTimeTags = true;
    return true;
}

// For the check tool: one note per setting in force, saying what it does.
void noteSettings(const XMLElement& protocol, int k, int w, const int (&t)[4], const FieldSettings& s,
                  ConfigReporter& report) {
    auto info = [&](const char* name, const char* path, const std::string& text) {
        report.note(ConfigNote::Severity::Info, ConfigNote::Shown::Nowhere, "field-setting", lineOf(protocol, name),
                    path, "", text);
    };
    if (s.applyWindow)
        info("WindowParameters", "Protocol/WindowParameters",
             "applied: at most " + std::to_string(k) + " unacknowledged I-frames sent, an acknowledgement after " +
                 std::to_string(w) + " received");
    if (s.applyTimers)
        info("Timers", "Protocol/Timers",
             "applied: a connection attempt ends after " + std::to_string(t[0]) + " s, t1 " + std::to_string(t[1]) +
                 " s, t2 " + std::to_string(t[2]) + " s, t3 " + std::to_string(t[3]) + " s");
    // Indexed by the numeric value of TimeBase, so the order here must follow the enumerators; a
    // new one needs its text at the same position.
    static const char* const BASES[] = {"local standard time (the summer-time bit ignored)",
                                        "local time, the summer-time bit honoured", "UTC"};
    // Tests for the element rather than the value, so a default written out explicitly, such as
    // LocalStandard or originator address 0, is still reported.
    if (protocol.FirstChildElement("TimeBase") != nullptr)
        info("TimeBase", "Protocol/TimeBase",
             std::string("time tags received and sent are ") + BASES[static_cast<int>(s.timeBase)]);
    if (protocol.FirstChildElement("OriginatorAddress") != nullptr)
        info("OriginatorAddress", "Protocol/OriginatorAddress",
             "every ASDU sent carries originator address " + std::to_string(s.originatorAddress));
    // Group 3 with interval 600 reads as "group 3 (QOI 23) is interrogated when data transfer
    // starts and every 600 s"; interval 0 drops the repeating part.
    for (const GroupInterrogation& g : s.groupInterrogations)
        info("GroupInterrogation", "Protocol/GroupInterrogation",
             "group " + std::to_string(g.group) + " (QOI " + std::to_string(20 + g.group) + ") is interrogated " +
                 (g.interval == 0 ? std::string("when data transfer starts")
                                  : "when data transfer starts and every " + std::to_string(g.interval) + " s"));
    if (s.normalizedScale32768)
        info("NormalizedScale", "Protocol/NormalizedScale", "normalized values read raw / 32768");
    if (s.acceptInterrogationTimeTags)
        info("InterrogationTimeTags", "Protocol/InterrogationTimeTags",
             "types 30 to 40 with causes 20 to 36 are stored as interrogation answers");
}

}  // namespace

// `out` should come in freshly constructed: optional settings whose elements are absent are left
// untouched, not reset. On false, exactly one rejection has been reported and `out` may be partly
// filled.
bool read(const XMLElement& protocol, int k, int w, const int (&t)[4], FieldSettings& out, ConfigReporter& report) {
    const bool accepted = readWindow(protocol, k, w, out, report) && readTimers(protocol, t, out, report) &&
                          readTimeBase(protocol, out, report) && readOriginator(protocol, out, report) &&
                          readGroups(protocol, out, report) && readNormalizedScale(protocol, out, report) &&
                          readInterrogationTimeTags(protocol, out, report);
    // The notes are built only for a sink that asks for them, and only after every reader has
    // passed, so they never describe settings of a rejected connection.
    if (accepted && report.wantsSilentNotes()) noteSettings(protocol, k, w, t, out, report);
    return accepted;
}

}  // namespace FieldSettingsReader
