/*
 * Turns the control-direction attributes of a tag and the control elements of a protocol into
 * checked settings. Numeric attributes pass through one strict parser that tells a missing value
 * from a bad one, so a default applies only to what was left out and is not used in place of a
 * typo. A command tag is built in a local copy and handed over once every check has passed; the
 * first failed check leaves one note and ends the tag. The optional protocol elements are judged
 * separately, so a bad one does not affect the other.
 */
#include "config/CommandConfigReader.h"

#include <tinyxml2.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/ConfigReporter.h"
#include "config/CommandTypes.h"

namespace CommandConfigReader {

namespace {

// A command goes to exactly the address and with exactly the qualifier the
// file spells out, so these attributes take a whole decimal number and
// nothing else ("1.5", "12abc" and numbers beyond the range are refused,
// never cut down).
enum class Number { Absent, Valid, Invalid };

// Absent means the attribute is missing; an empty or blank one is Invalid. `out` is written only
// for Valid, so a caller can preset a default and keep it in the other two cases.
Number readNumber(const tinyxml2::XMLElement& e, const char* attribute, long long low, long long high,
                  long long& out) {
    const char* text = e.Attribute(attribute);
    if (text == nullptr) return Number::Absent;
    // Leading blanks are skipped by hand, although strtoll would skip them too, so that a value of
    // blanks alone is found here.
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') return Number::Invalid;
    char* end = nullptr;
    // strtoll sets errno only on failure, so a stale ERANGE from an earlier call would refuse a
    // good number.
    errno = 0;
    const long long v = std::strtoll(p, &end, 10);
    if (errno == ERANGE || end == p) return Number::Invalid;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    // Whatever follows the digits, other than blanks, refuses the value: "1.5" stops at the point
    // and "12abc" at the "a". A sign is parsed, so "-1" gets this far and is refused by `low`.
    if (*end != '\0' || v < low || v > high) return Number::Invalid;
    out = v;
    return Number::Valid;
}

// Accepts null, which Attribute() returns for a missing attribute, and shows it as ''.
std::string quoted(const char* value) { return std::string("'") + (value ? value : "") + "'"; }

// Returns Skip itself so that a failed check can report and leave in one statement, which keeps it
// at one note for each tag.
TagResult skip(ConfigReporter& report, const tinyxml2::XMLElement& tag, const char* name, const char* attribute,
               const char* value, const char* why) {
    report.tagNote(ConfigNote::Severity::Warning, ConfigNote::Shown::Stderr, "tag-skipped", tag.GetLineNum(), name,
                   "", attribute, quoted(value) + " " + why + ": the command tag is skipped");
    return TagResult::Skip;
}

// A command goes to one station at the address the file spells out: never
// to the broadcast address, which every station on the path takes (and
// whose replies any station could give), nor to the low 16 bits of a
// number beyond 65535. Empty when the address may be commanded.
std::string addressProblem(int32_t slaveAddress) {
    // The same narrowing to 16 bits that the messages speak of: 65537 becomes 1, and -1 becomes
    // 65535.
    const uint16_t sent = static_cast<uint16_t>(slaveAddress);
    const std::string file = std::to_string(slaveAddress);
    // Tested before the range, so that -1 or 131071, whose low 16 bits are all ones, is reported
    // as the broadcast address and not merely as out of range.
    if (sent == 0xFFFF)
        return "would go to the broadcast address 65535 (SlaveAddress " + file + "), which every station takes";
    if (slaveAddress < 0 || slaveAddress > 0xFFFF)
        return "would go to common address " + std::to_string(sent) + ", the low 16 bits of SlaveAddress " + file;
    return std::string();
}

}  // namespace

TagResult readTag(const tinyxml2::XMLElement& tag, const char* name, TagType type, uint32_t ioa,
                  int32_t slaveAddress, CommandTagConfig& out, ConfigReporter& report) {
    const char* command = tag.Attribute("Command");
    if (command == nullptr) return TagResult::NotCommand;
    // Filled step by step and copied to `out` only at the end, so a skipped tag leaves the
    // caller's `out` unchanged.
    CommandTagConfig c;
    c.typeId = CommandTypes::typeFromMnemonic(command);
    if (c.typeId == 0) return skip(report, tag, name, "Command", command, "is not a command type");
    // Checked after the type, so an unknown mnemonic is the problem reported when both are wrong.
    const std::string unfit = addressProblem(slaveAddress);
    if (!unfit.empty()) return skip(report, tag, name, "Command", command, unfit.c_str());

    long long v = 0;
    switch (readNumber(tag, "CommandIOA", 0, CommandTypes::MAX_IOA, v)) {
        case Number::Valid:
            c.ioa = static_cast<uint32_t>(v);
            break;
        case Number::Invalid:
            return skip(report, tag, name, "CommandIOA", tag.Attribute("CommandIOA"), "is not an address 0..16777215");
        case Number::Absent:
            // The tag's own address stands in for a missing CommandIOA and has not been
            // range-checked in this function, so it gets the same limit; the note then names IOA
            // as the attribute at fault.
            if (ioa > CommandTypes::MAX_IOA) {
                // Ten digits at most for a 32-bit number, plus the terminator, fit in 16
                // characters.
                char text[16];
                std::snprintf(text, sizeof text, "%u", ioa);
                return skip(report, tag, name, "IOA", text, "is not an address 0..16777215");
            }
            c.ioa = ioa;
            break;
    }

    // Also picks the wording of the refusal below. For a bitstring it is 0, so Qualifier="0" is
    // accepted and any other number is refused.
    const long long maxQualifier = CommandTypes::maxQualifier(c.typeId);
    switch (readNumber(tag, "Qualifier", 0, maxQualifier, v)) {
        case Number::Valid:
            c.qualifier = static_cast<uint8_t>(v);
            break;
        case Number::Invalid:
            return skip(report, tag, name, "Qualifier", tag.Attribute("Qualifier"),
                        maxQualifier == 31    ? "is not a qualifier 0..31"
                        : maxQualifier == 127 ? "is not a qualifier 0..127"
                                              : "is not 0 (the type has no qualifier)");
        case Number::Absent:
            break;
    }

    switch (readNumber(tag, "Select", 0, 1, v)) {
        case Number::Valid:
            c.select = v == 1;
            break;
        case Number::Invalid:
            return skip(report, tag, name, "Select", tag.Attribute("Select"), "is not 0 or 1");
        case Number::Absent:
            break;
    }
    // The tag type forces select even when the file has Select="0".
    if (type == TagType::DO_S) c.select = true;
    // Must come after both sources of `select`, the attribute and the type DO_S; tested earlier, a
    // bitstring command of type DO_S would get through.
    if (c.select && !CommandTypes::hasSelect(c.typeId))
        return skip(report, tag, name, "Command", command, "has no select (S/E); drop Select or Type DO_S");

    // The lower bound of 1 refuses a zero timeout; without the attribute the default of 15 from
    // CommandTagConfig stays.
    switch (readNumber(tag, "CommandTimeout", 1, 3600, v)) {
        case Number::Valid:
            c.timeoutSeconds = static_cast<uint32_t>(v);
            break;
        case Number::Invalid:
            return skip(report, tag, name, "CommandTimeout", tag.Attribute("CommandTimeout"), "is not a number of seconds 1..3600");
        case Number::Absent:
            break;
    }
    out = c;
    return TagResult::Command;
}

void readControl(const tinyxml2::XMLElement& protocol, ControlConfig& out, ConfigReporter& report) {
    long long v = 0;
    auto ignored = [&](const tinyxml2::XMLElement& e, const char* path, const char* attribute, const char* why) {
        report.note(ConfigNote::Severity::Warning, ConfigNote::Shown::Stderr, "element-ignored", e.GetLineNum(), path,
                    attribute, quoted(e.Attribute(attribute)) + " " + why + ": the element is ignored");
    };
    // Only the first ClockSync element is looked at. Its interval is required: an absent one is
    // not Valid either and gets the note with an empty value. 0 is within the range here, unlike
    // for the counter interrogation.
    if (const tinyxml2::XMLElement* e = protocol.FirstChildElement("ClockSync")) {
        if (readNumber(*e, "interval", 0, 86400, v) == Number::Valid) {
            out.clockSync = true;
            out.clockSyncInterval = static_cast<uint32_t>(v);
        } else {
            ignored(*e, "Protocol/ClockSync", "interval", "is not a number of seconds 0..86400");
        }
    }
    if (const tinyxml2::XMLElement* e = protocol.FirstChildElement("CounterInterrogation")) {
        // Stays 5 when the qualifier is absent, because readNumber leaves its output alone then.
        // That is why the test below looks for Invalid and not for anything but Valid.
        long long q = 5;
        if (readNumber(*e, "interval", 1, 86400, v) != Number::Valid) {
            ignored(*e, "Protocol/CounterInterrogation", "interval", "is not a number of seconds 1..86400");
        } else if (readNumber(*e, "qualifier", 0, 255, q) == Number::Invalid) {
            ignored(*e, "Protocol/CounterInterrogation", "qualifier", "is not a QCC 0..255");
        } else {
            // Set only after both attributes have passed, so an ignored element leaves all three
            // counter fields as they were.
            out.counterInterrogation = true;
            out.counterInterval = static_cast<uint32_t>(v);
            out.counterQualifier = static_cast<uint8_t>(q);
        }
    }
}

}  // namespace CommandConfigReader
