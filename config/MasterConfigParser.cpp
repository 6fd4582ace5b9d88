/*
 * Turns an XML configuration file into a MasterConfig, or into a null pointer at the first problem
 * that rejects the file. Control runs from the root element through the global options and the
 * connections to the tags. Small readers fetch each value; when one fails, a second group of
 * helpers looks at the same element again to work out the reason and hands the wording to the
 * ConfigReporter shared by the whole parse. Rejections end with the MaxMasters check: after it a
 * bad tag is merely left out. The logger is adjusted once the connections are accepted, and the
 * host index is published last.
 */
#include "config/MasterConfigParser.h"

#include <fcntl.h>
#include <strings.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/CommandConfigReader.h"
#include "config/ConfigNames.h"
#include "config/ConfigReporter.h"
#include "config/EndpointRules.h"
#include "config/FieldSettingsReader.h"
#include "config/TagTypeNames.h"
#include "config/TlsConfigXml.h"
#include "config/XmlErrorSentence.h"
#include "tags/TagConfig.h"
#include "tags/TagIndex.h"
#include "tags/TagIndexBuild.h"
#include "tags/TagManager.h"
#include "tags/TagType.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XML_SUCCESS;
using Severity = ConfigNote::Severity;
using Shown = ConfigNote::Shown;

namespace {

// First child element `name` with text: copies the text into `out`.
bool readText(const XMLElement* parent, const char* name, std::string& out) {
    // Only the first child of that name is looked at. A missing element and an element without
    // text both give false, and `out` then keeps what it held, so callers that must tell the two
    // cases apart look the element up again.
    const XMLElement* element = parent->FirstChildElement(name);
    if (element == nullptr) return false;
    const char* text = element->GetText();
    if (text == nullptr) return false;
    out = text;
    return true;
}

// tinyxml2 converts numbers with sscanf, which reports no error when the
// number does not fit its 32-bit type: 2147483648 reads as -2147483648 and
// thirty nines as -1 (a SlaveAddress of 65535, the global address). Such a
// text is not a 32-bit integer. Decimal texts must lie within the type's
// range (unsigned ones within its magnitude, as sscanf's %u negates), hex
// texts ("0x...", read as unsigned) within 32 bits.
bool fitsIn32Bits(const char* text, bool isSigned) {
    // Callers pass GetText() or Attribute() results straight in, and both can be null.
    if (text == nullptr) return false;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    // strtoull and strtoll set errno on overflow but do not clear it on success, so a value left
    // by an earlier call would look like a range error here.
    errno = 0;
    // The sign flag plays no part for hex texts: 0xFFFFFFFF (4294967295) passes for a signed value
    // too, while 0x100000000 (4294967296) does not.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const unsigned long long v = std::strtoull(text, nullptr, 16);
        return errno != ERANGE && v <= UINT32_MAX;
    }
    // Base 10 is given explicitly, so a leading zero does not mean octal: "010" is ten. Conversion
    // stops at the first character that is no digit; whether the text is a number at all is for
    // the tinyxml2 query made by the caller.
    const long long v = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE) return false;
    // For a signed value 2147483647 passes and 2147483648 fails. For an unsigned one 4294967295
    // passes, and so does -1, which a caller then sees as 4294967295 and has to catch with its own
    // upper limit.
    return isSigned ? v >= INT32_MIN && v <= INT32_MAX : v >= -static_cast<long long>(UINT32_MAX) && v <= UINT32_MAX;
}

// First child element `name` whose text reads as a signed 32-bit integer.
bool readInt(const XMLElement* parent, const char* name, int& out) {
    // The query writes `out` before the range is checked, so after false `out` may already hold a
    // wrapped number. A caller must not use it then.
    const XMLElement* element = parent->FirstChildElement(name);
    return element != nullptr && element->QueryIntText(&out) == XML_SUCCESS && fitsIn32Bits(element->GetText(), true);
}

// Integer attribute, or `fallback` when it is absent or not a signed 32-bit integer.
int intAttribute(const XMLElement* element, const char* name, int fallback) {
    // `value` starts as the fallback but cannot simply be returned on failure: a text such as
    // 2147483648 converts without an error and leaves a wrapped number in it. That is why the
    // failing branch returns `fallback` itself.
    int value = fallback;
    if (element->QueryIntAttribute(name, &value) != XML_SUCCESS || !fitsIn32Bits(element->Attribute(name), true))
        return fallback;
    return value;
}

// Highest information object address: three octets on the wire.
constexpr long long MAX_IOA = 0xFFFFFF;

// The tag's IOA: 0 when the attribute is absent or not an integer (the
// default). false for a number that is no usable address: outside 32 bits
// (which would otherwise fall back to 0), negative (which would wrap to a
// huge number) or above MAX_IOA (which no frame can carry).
bool ioaAttribute(const XMLElement* tag, unsigned int& out) {
    // Set before anything can return, so an absent or unreadable attribute gives address 0
    // together with true.
    out = 0;
    int parsed = 0;
    // `parsed` only answers whether the text reads as an integer. Its number may have wrapped to
    // 32 bits, so the address is converted again from the text in 64 bits below.
    if (tag->QueryIntAttribute("IOA", &parsed) != XML_SUCCESS) return true;
    const char* text = tag->Attribute("IOA");
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    errno = 0;
    long long v;
    // A hex value above the limit is replaced by MAX_IOA + 1 before the cast, because a very large
    // unsigned number could turn negative or look small as a signed one. 0xFFFFFF stays 16777215
    // and is accepted; 0x1000000 becomes 16777216 and is refused below.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const unsigned long long u = std::strtoull(text, nullptr, 16);
        v = u > static_cast<unsigned long long>(MAX_IOA) ? MAX_IOA + 1 : static_cast<long long>(u);
    } else {
        v = std::strtoll(text, nullptr, 10);
    }
    // One test serves both branches: ERANGE covers texts too long even for 64 bits, and the two
    // comparisons cover the rest. `out` is still 0 when this fails.
    if (errno == ERANGE || v < 0 || v > MAX_IOA) return false;
    out = static_cast<unsigned int>(v);
    return true;
}

// ---- What the details say ----

std::string childHint(const XMLElement* parent, const char* name);

// A null text comes out as a pair of empty quotes, since building a std::string from a null
// pointer is not allowed.
std::string quoted(const char* text) { return std::string("'") + (text ? text : "") + "'"; }

// Why an integer element `name` of `parent` did not read; "" when it did.
std::string whyNotInt(const XMLElement* parent, const char* name, bool isSigned, int* line) {
    // Repeats the steps of readInt in the same order and words the first one that fails. `line`
    // points at the parent while the element is missing and at the element once it is found, so
    // the message leads to the place that needs editing. With isSigned false the query and the
    // range check switch to the unsigned kind together.
    const XMLElement* element = parent->FirstChildElement(name);
    *line = parent->GetLineNum();
    if (element == nullptr) return std::string("no <") + name + "> element" + childHint(parent, name);
    *line = element->GetLineNum();
    const char* text = element->GetText();
    if (text == nullptr) return "the element is empty";
    int i = 0;
    unsigned u = 0;
    const bool reads = isSigned ? element->QueryIntText(&i) == XML_SUCCESS : element->QueryUnsignedText(&u) == XML_SUCCESS;
    if (!reads) return quoted(text) + (isSigned ? " is not an integer" : " is not an unsigned integer");
    // Reached by a text that tinyxml2 converted without complaint but wrapped, for example
    // 2147483648 for a signed value.
    if (!fitsIn32Bits(text, isSigned)) return quoted(text) + " does not fit in 32 bits";
    return "";
}

// Line of the first child `name`, else of the parent.
int lineOf(const XMLElement* parent, const char* name) {
    const XMLElement* e = parent->FirstChildElement(name);
    return e ? e->GetLineNum() : parent->GetLineNum();
}

// A sibling spelled like `name` but in other letter case, for a hint.
const XMLElement* otherCaseChild(const XMLElement* parent, const char* name) {
    // The two comparisons together pick a name that is equal without regard to case but not equal
    // exactly, such as slaveaddress when SlaveAddress is wanted. The first such child in file
    // order wins.
    for (const XMLElement* e = parent->FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
        if (strcasecmp(e->Name(), name) == 0 && std::strcmp(e->Name(), name) != 0) return e;
    return nullptr;
}

// The attribute counterpart of otherCaseChild. The returned pointer is the attribute's own name
// inside the document, so it is valid only as long as the document is.
const char* otherCaseAttribute(const XMLElement* element, const char* name) {
    for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
        if (strcasecmp(a->Name(), name) == 0 && std::strcmp(a->Name(), name) != 0) return a->Name();
    return nullptr;
}

// Null gives an empty string, and a real hint starts with a space, so the result can be appended
// to a sentence without a check.
std::string caseHint(const char* found) {
    return found ? std::string(" (there is '") + found + "': names are case-sensitive)" : std::string();
}

// Why a required child or attribute may be missing: the same name in other
// letter case, or an unknown name nearest to it (a typing error).
std::string childHint(const XMLElement* parent, const char* name) {
    // A name that differs only in case is the surer explanation, so it is preferred; the
    // nearest-name search of ConfigNames is asked only when there is none.
    const XMLElement* other = otherCaseChild(parent, name);
    return other ? caseHint(other->Name()) : ConfigNames::missingChildHint(*parent, name);
}

// Same order of preference as childHint, applied to the attributes of `element`.
std::string attributeHint(const XMLElement* element, const char* name) {
    const char* other = otherCaseAttribute(element, name);
    return other ? caseHint(other) : ConfigNames::missingAttributeHint(*element, name);
}

// Why the file could not be loaded, with the system's reason for a file that cannot be read.
std::string whyNotLoaded(const std::string& path, const XMLDocument& doc, int& line) {
    // Stays 0 for the causes that have no place in the text, such as a file that cannot be opened
    // or is empty.
    line = 0;
    // The file is opened once more, outside tinyxml2, so that errno belongs to this very call and
    // names the system's reason.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open the file: ") + std::strerror(errno);
    // One byte is enough to tell three cases apart: a path that opens but cannot be read, as a
    // directory does on Linux, gives a negative count; an empty file gives 0; anything else gives
    // 1 and the fault lies in the content.
    char first[1];
    const ssize_t n = read(fd, first, sizeof first);
    // Saved before close(), which may overwrite errno.
    const int readError = errno;
    close(fd);
    if (n < 0) return std::string("cannot read the file: ") + std::strerror(readError);
    if (n == 0) return "the file is empty";
    if (doc.ErrorID() == tinyxml2::XML_ERROR_EMPTY_DOCUMENT) return "the file holds no XML element";
    // The whole file is read again because the explanation needs its text. If this second opening
    // fails, the text stays empty and the explanation has to rest on the document's error alone.
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, got);
        std::fclose(f);
    }
    return "not well-formed XML: " + XmlErrorSentence::explain(text, doc, line);
}

// " (the <MasterConection> on line 12 has masterId 3: did you mean
// MasterConnection?)" when a misspelt connection element carries `masterId`.
std::string connectionTypoHint(const XMLElement* masters, int masterId) {
    // An element counts as a misspelt connection only if it passes three tests: its name is not
    // the correct one, it carries exactly the wanted masterId, and the nearest known child name of
    // Masters is MasterConnection. The id test keeps the hint from pointing at an unrelated
    // element. The first match in file order is named.
    for (const XMLElement* e = masters->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        int id = 0;
        if (std::strcmp(e->Name(), "MasterConnection") == 0 || e->QueryIntAttribute("masterId", &id) != XML_SUCCESS ||
            id != masterId || ConfigNames::nearest(e->Name(), ConfigNames::childNames("Options/Masters")) != "MasterConnection")
            continue;
        return std::string(" (the <") + e->Name() + "> on line " + std::to_string(e->GetLineNum()) + " has masterId " +
               std::to_string(masterId) + ": did you mean MasterConnection?)";
    }
    return "";
}

// The checks of one accepted <Tag>'s attributes that only a checking sink
// asks for: conversions the driver makes without a word.
void noteTagAttributes(const XMLElement* tag, const char* name, bool typeKnown, ConfigReporter& report) {
    // Changes nothing in the tag: it only words what the parser does with the attributes anyway.
    // The caller has already refused unusable addresses and resolved the type, so the checks here
    // must keep to the same defaults and casts as the tag loop in parseFromFile.
    const int line = tag->GetLineNum();
    // Fixes the severity, the line and Shown::Nowhere for the whole function, so each check below
    // gives just a code, an attribute and a sentence.
    auto warn = [&](const char* code, const char* attribute, const std::string& text) {
        report.tagNote(Severity::Warning, Shown::Nowhere, code, line, name, "", attribute, text);
    };
    if (!typeKnown)
        warn("type-fallback", "Type",
             quoted(tag->Attribute("Type")) + " is not one of DI, DIS, DO, DO_S, AI, AIS, FI, DPI, AI11: the tag is DI");

    // An integer attribute that is there but does not read takes its default.
    auto readsAsInt = [&](const char* attribute, int& value) {
        // False has two meanings here: the attribute is absent, which is normal and passes without
        // a note, or it is present but unreadable, which is noted. True guarantees that `value`
        // holds the number as written in the file, not a wrapped one.
        const char* text = tag->Attribute(attribute);
        if (text == nullptr) return false;
        if (tag->QueryIntAttribute(attribute, &value) == XML_SUCCESS && fitsIn32Bits(text, true)) return true;
        warn("not-an-integer", attribute, quoted(text) + " is not a 32-bit integer: the default is used");
        return false;
    };
    int value = 0;
    if (tag->Attribute("IOA") == nullptr) {
        warn("default-ioa", "IOA", "the attribute is missing" + attributeHint(tag, "IOA") + ": IOA 0");
    }
    if (readsAsInt("Class", value)) {
        // The full number is compared, before the cut the tag loop makes. Class="300" is stored as
        // 300 - 256 = 44, and -1 as 255. The default 1 gives no note.
        if (value < 0 || value > 0xFF)
            warn("truncated", "Class", std::to_string(value) + " is stored as its low 8 bits: " +
                                           std::to_string(static_cast<uint8_t>(value)));
        else if (value != 1)
            warn("not-used", "Class", std::to_string(value) + " is kept but not used");
    }
    // Only 1 turns a flag on, and even that has no effect, so 1 and any number other than 0 are
    // noted with different codes. 0 is the default and passes without a note.
    for (const char* flag : {"Log", "Store"}) {
        if (!readsAsInt(flag, value)) continue;
        if (value == 1)
            warn("not-used", flag, "1 is kept but not used: the driver neither logs nor stores tag values");
        else if (value != 0)
            warn("not-a-flag", flag, std::to_string(value) + " is not 1: the flag is false");
    }
}

// <Network><Redundant IpAddress="..." Port="..."/>, up to three: more paths to the same
// outstation. false after reporting the first problem.
bool readRedundantPaths(const XMLElement* network, NetworkConfig& out, ConfigReporter& report) {
    // Counts the redundant paths alone; the main address of the connection is the fourth path.
    constexpr std::size_t MAX_REDUNDANT = 3;
    for (const XMLElement* r = network->FirstChildElement("Redundant"); r; r = r->NextSiblingElement("Redundant")) {
        RedundantPath path;
        path.line = r->GetLineNum();
        const char* address = r->Attribute("IpAddress");
        const char* port = r->Attribute("Port");
        std::string why;
        // The tests run from the count to the port and the first that applies gives the reason, so
        // a fourth path is refused even if it is valid. A port of -1 reads as 4294967295 and fails
        // the upper limit, and 0 is refused explicitly. The query in the last test also fills
        // path.port, which is why the comparisons must follow it.
        if (out.redundant.size() == MAX_REDUNDANT)
            why = "more than three <Redundant> paths: a connection has at most four paths";
        else if (address == nullptr || *address == '\0')
            why = "attribute IpAddress: the attribute is missing";
        else if (!isDottedIPv4(address))
            why = "attribute IpAddress: " + quoted(address) + " is not a dotted IPv4 address";
        else if (port == nullptr || r->QueryUnsignedAttribute("Port", &path.port) != XML_SUCCESS ||
                 !fitsIn32Bits(port, false) || path.port == 0 || path.port > MAX_TCP_PORT)
            why = std::string("attribute Port: ") + (port ? quoted(port) + " is not a port number from 1 to 65535"
                                                           : "the attribute is missing");
        if (!why.empty()) {
            report.reject("Invalid Redundant path\n", "invalid-redundant", path.line, "Network/Redundant", "", why);
            return false;
        }
        // The path joins the list only after all its checks, so `out.redundant` holds complete
        // entries and its size is a correct count for the next turn.
        path.ipAddress = address;
        out.redundant.push_back(path);
    }
    return true;
}

// <Network><Host>: a DNS name or an IPv4 or IPv6 literal in place of
// <IpAddress>, which must then be left out. false after the rejection.
bool readHost(const XMLElement* network, const XMLElement* host, NetworkConfig& out, ConfigReporter& report) {
    const char* text = host->GetText();
    std::string why;
    // The conflict with IpAddress is tested first, so it is reported even when the Host text is
    // itself empty or malformed.
    if (network->FirstChildElement("IpAddress") != nullptr)
        why = "both <IpAddress> and <Host>: give one of them";
    else if (text == nullptr)
        why = "the element is empty";
    else if (!isHostText(text))
        why = quoted(text) + " is not a DNS name, an IPv4 or an IPv6 address";
    if (!why.empty()) {
        report.reject("Invalid Network config\n", "invalid-network", host->GetLineNum(), "Network/Host", "", why);
        return false;
    }
    // The host text takes the place of the address, and byHost records that it need not be dotted
    // IPv4. readConnectionBody relies on that flag to leave out its warning about addresses that
    // never connect.
    out.ipAddress = text;
    out.byHost = true;
    if (report.wantsSilentNotes())
        report.note(Severity::Info, Shown::Nowhere, "field-setting", host->GetLineNum(), "Network/Host", "",
                    quoted(text) + (isDottedIPv4(text) || isIPv6Literal(text)
                                        ? std::string(" is connected to as written")
                                        : std::string(" is resolved on every connection attempt, every address tried in order")));
    return true;
}

// Reads one <MasterConnection> into `out` (steps after the id and name,
// which the caller handles). false after reporting the first problem.
bool readConnectionBody(const XMLElement* connection, MasterConnectionConfig& out, ConfigReporter& report) {
    // Both lookups below become null when the Network element is missing, so the tests that follow
    // can run without checking `network` again for each of them.
    const XMLElement* network = connection->FirstChildElement("Network");
    const XMLElement* port = network ? network->FirstChildElement("Port") : nullptr;
    const XMLElement* host = network ? network->FirstChildElement("Host") : nullptr;
    // Host goes first because a valid one makes IpAddress unnecessary in the next condition, and a
    // bad one already has its own rejection.
    if (host != nullptr && !readHost(network, host, out.network, report)) return false;
    // The port has to be an unsigned 32-bit number here and nothing more: 70000 is accepted and,
    // for a checking sink, noted at the end. This differs from the port of a Redundant path, which
    // is rejected above the TCP limit.
    if (network == nullptr || (host == nullptr && !readText(network, "IpAddress", out.network.ipAddress)) || port == nullptr ||
        port->QueryUnsignedText(&out.network.port) != XML_SUCCESS || !fitsIn32Bits(port->GetText(), false)) {
        int line = connection->GetLineNum();
        std::string element = "Network";
        std::string why;
        if (network == nullptr) {
            why = "no <Network> element" + childHint(connection, "Network");
        } else if (network->FirstChildElement("IpAddress") == nullptr) {
            line = network->GetLineNum();
            why = "no <IpAddress> element" + childHint(network, "IpAddress");
        } else if (network->FirstChildElement("IpAddress")->GetText() == nullptr) {
            line = network->FirstChildElement("IpAddress")->GetLineNum();
            element = "Network/IpAddress";
            why = "the element is empty";
        } else {
            element = port ? "Network/Port" : "Network";
            why = whyNotInt(network, "Port", false, &line);
        }
        report.reject("Invalid Network config\n", "invalid-network", line, element, "", why);
        return false;
    }
    if (!readRedundantPaths(network, out.network, report)) return false;
    TlsConfigXml::read(network, out.tls, &report);

    const XMLElement* protocol = connection->FirstChildElement("Protocol");
    if (protocol == nullptr) {
        report.reject("Missing Protocol\n", "missing-element", connection->GetLineNum(), "", "",
                      "no <Protocol> element" + childHint(connection, "Protocol"));
        return false;
    }
    // No range checks: values are kept as their low 16 or 8 bits.
    auto rejectInt = [&](const XMLElement* parent, const char* name, const std::string& path, const char* fixed) {
        // Returns false on each call, so a failed read can report and leave the function in one
        // statement. whyNotInt sets `line` to the element, or to its parent if the element is
        // missing.
        int line = 0;
        const std::string why = whyNotInt(parent, name, true, &line);
        const bool present = parent->FirstChildElement(name) != nullptr;
        // A missing element cannot be the place of the problem, so the path is cut at its last
        // slash: Protocol/WindowParameters/K becomes Protocol/WindowParameters.
        report.reject(fixed, "invalid-integer", line, present ? path : path.substr(0, path.rfind('/')), "", why);
        return false;
    };
    int value = 0;
    if (!readInt(protocol, "SlaveAddress", value))
        return rejectInt(protocol, "SlaveAddress", "Protocol/SlaveAddress", "Invalid SlaveAddress\n");
    // The cast keeps the low 16 bits: 65536 becomes 0 and -1 becomes 65535, the global address.
    // The number as written is kept beside it, since the command tags are later read against that
    // one.
    out.protocol.slaveAddress = static_cast<uint16_t>(value);
    out.protocol.slaveAddressInFile = value;
    // Two different ways to reach the global address are told apart: 65535 in the file is a
    // legitimate choice and gives an Info note, while 131071 ends up there by losing its high bits
    // and gives a warning that says so.
    if (report.wantsSilentNotes()) {
        const int line = lineOf(protocol, "SlaveAddress");
        if (value < 0 || value > 0xFFFF)
            report.note(Severity::Warning, Shown::Nowhere, "truncated", line, "Protocol/SlaveAddress", "",
                        std::to_string(value) + " is stored as its low 16 bits: " +
                            std::to_string(out.protocol.slaveAddress) +
                            (out.protocol.slaveAddress == 0xFFFF ? ", the global address (every common address is accepted)"
                                                                 : ""));
        else if (value == 0xFFFF)
            report.note(Severity::Info, Shown::Nowhere, "global-address", line, "Protocol/SlaveAddress", "",
                        "65535 is the global address: ASDUs of every common address are accepted");
    }
    if (!readInt(protocol, "GiInterval", value))
        return rejectInt(protocol, "GiInterval", "Protocol/GiInterval", "Invalid GiInterval\n");
    // 300 turns into 44 and 256 into 0; the note below shows the number that results.
    out.protocol.giInterval = static_cast<uint8_t>(value);
    if (report.wantsSilentNotes() && (value < 0 || value > 0xFF))
        report.note(Severity::Warning, Shown::Nowhere, "truncated", lineOf(protocol, "GiInterval"),
                    "Protocol/GiInterval", "",
                    std::to_string(value) + " is stored as its low 8 bits: a general interrogation every " +
                        std::to_string(out.protocol.giInterval) + " s");

    const XMLElement* window = protocol->FirstChildElement("WindowParameters");
    int k = 0;
    int w = 0;
    // Evaluation stops at the first failure, so W is not read when K is bad.
    if (window == nullptr || !readInt(window, "K", k) || !readInt(window, "W", w)) {
        if (window == nullptr) {
            report.reject("Invalid WindowParameters\n", "missing-element", protocol->GetLineNum(), "Protocol", "",
                          "no <WindowParameters> element" + childHint(protocol, "WindowParameters"));
            return false;
        }
        // The condition above does not tell which of the two failed, so K is read once more. If it
        // reads, W must be the bad one.
        const bool kBad = !readInt(window, "K", k);
        return rejectInt(window, kBad ? "K" : "W", kBad ? "Protocol/WindowParameters/K" : "Protocol/WindowParameters/W",
                         "Invalid WindowParameters\n");
    }
    // Only the stored copies are cut to 8 bits. The full numbers stay in `k` and `w`, because the
    // field settings and the notes below need them.
    out.protocol.k = static_cast<uint8_t>(k);
    out.protocol.w = static_cast<uint8_t>(w);

    const XMLElement* timers = protocol->FirstChildElement("Timers");
    static const char* const TIMER_NAMES[4] = {"T0", "T1", "T2", "T3"};
    int t[4] = {0, 0, 0, 0};
    if (timers == nullptr) {
        report.reject("Invalid Timers\n", "missing-element", protocol->GetLineNum(), "Protocol", "",
                      "no <Timers> element" + childHint(protocol, "Timers"));
        return false;
    }
    // The timers are read in the order T0 to T3 and the first that does not read rejects the file.
    // The index ties TIMER_NAMES to `t`, so both must keep the same order.
    for (int i = 0; i < 4; ++i) {
        if (!readInt(timers, TIMER_NAMES[i], t[i]))
            return rejectInt(timers, TIMER_NAMES[i], std::string("Protocol/Timers/") + TIMER_NAMES[i],
                             "Invalid Timers\n");
    }
    out.protocol.t0 = static_cast<uint8_t>(t[0]);
    out.protocol.t1 = static_cast<uint8_t>(t[1]);
    out.protocol.t2 = static_cast<uint8_t>(t[2]);
    out.protocol.t3 = static_cast<uint8_t>(t[3]);
    // Has to come after the window and all four timers, and takes the uncut numbers: a K of 268 is
    // stored as 12 and would look like an ordinary value if only the stored one were checked. It
    // also fills out.settings, which decides below whether a value counts as unused.
    if (!FieldSettingsReader::read(*protocol, k, w, t, out.settings, report)) return false;
    CommandConfigReader::readControl(*protocol, out.control, report);

    if (report.wantsSilentNotes()) {
        // Read and kept, but the link runs with fixed parameters; a value
        // other than those is a setting that does not take effect.
        struct Unused {
            // `parent` does double duty: it gives the line of the element, and comparing it with
            // `window` tells which of the two apply switches covers the value.
            const XMLElement* parent;
            const char* name;
            const char* path;
            int value;
            int used;
        } const unused[] = {
            {window, "K", "Protocol/WindowParameters/K", k, 12},
            {window, "W", "Protocol/WindowParameters/W", w, 8},
            {timers, "T0", "Protocol/Timers/T0", t[0], 30},
            {timers, "T1", "Protocol/Timers/T1", t[1], 15},
            {timers, "T2", "Protocol/Timers/T2", t[2], 10},
            {timers, "T3", "Protocol/Timers/T3", t[3], 20},
        };
        for (const Unused& u : unused) {
            // Compares the number from the file, not the stored byte, so a K of 268 is still noted
            // although its low 8 bits are 12. A value equal to the fixed one makes no difference
            // and needs no note.
            if (u.value == u.used) continue;
            // With the matching apply switch on, the value does take effect, so the note would be
            // untrue.
            const bool applied = u.parent == window ? out.settings.applyWindow : out.settings.applyTimers;
            if (applied) continue;
            report.note(Severity::Warning, Shown::Nowhere, "not-used", lineOf(u.parent, u.name), u.path, "",
                        std::to_string(u.value) + " is read but not used: the driver works with " + u.name + " = " +
                            std::to_string(u.used));
        }
        // Also true for a Host entry, whose text readHost has already checked; a DNS name there
        // must not be called an address that never connects.
        const bool dotted = out.network.byHost || isDottedIPv4(out.network.ipAddress);
        if (!dotted)
            report.note(Severity::Warning, Shown::Nowhere, "never-connects", lineOf(network, "IpAddress"),
                        "Network/IpAddress", "",
                        quoted(out.network.ipAddress.c_str()) +
                            " is not a dotted IPv4 address: the connection never connects");
        // A warning rather than a rejection: the file is still accepted and the connection keeps
        // the port as read.
        if (out.network.port > MAX_TCP_PORT)
            report.note(Severity::Warning, Shown::Nowhere, "never-connects", lineOf(network, "Port"), "Network/Port", "",
                        std::to_string(out.network.port) + " is above 65535: the connection never connects");
    }
    return true;
}

// The optional <GlobalOptions><DriverLogLevel>: the logger's level. A text
// that names no level is reported and leaves the level at DEBUG: a typing
// error costs log volume, never the data.
void readDriverLogLevel(const XMLElement* global, MasterConfig& config, ConfigReporter& report) {
    // An absent element is the normal case and passes without a note.
    const XMLElement* element = global->FirstChildElement("DriverLogLevel");
    if (element == nullptr) return;
    static const struct {
        const char* name;
        Logger::Level level;
    } levels[] = {{"DEBUG", Logger::DEBUG}, {"INFO", Logger::INFO}, {"WARN", Logger::WARN}, {"ERROR", Logger::ERROR}};
    // May be null for an empty element, which then matches no level and is reported like a wrong
    // name. The comparison is exact: "info" or a name with spaces around it does not match.
    const char* text = element->GetText();
    for (const auto& l : levels) {
        if (text != nullptr && std::strcmp(text, l.name) == 0) {
            config.driverLogLevel = l.level;
            return;
        }
    }
    // Nothing is written to `config` on this path, so the level keeps the value the new
    // MasterConfig started with.
    report.note(Severity::Warning, Shown::Stderr, "invalid-log-level", element->GetLineNum(),
                "GlobalOptions/DriverLogLevel", "",
                (text ? quoted(text) : std::string("the empty element")) +
                    " is not DEBUG, INFO, WARN or ERROR: the driver logs at DEBUG");
}

// The optional <GlobalOptions><LogQueueSize>: a larger log queue, for a
// start whose lines (one per tag) outnumber the default's 8191. Anything
// but a power of two in range is reported and leaves the default.
void readLogQueueSize(const XMLElement* global, MasterConfig& config, ConfigReporter& report) {
    const XMLElement* element = global->FirstChildElement("LogQueueSize");
    if (element == nullptr) return;
    const char* text = element->GetText();
    std::size_t slots = 0;
    // At most seven digits keep the number below 10000000, so the sum cannot overflow. The digits
    // are read by hand instead of with QueryIntText so that signs, spaces and hex texts are
    // refused.
    bool digits = text != nullptr && *text != '\0' && std::strlen(text) <= 7;
    // `digits` is tested first, which keeps a null text from being dereferenced.
    for (const char* c = text; digits && *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') digits = false;
        else slots = slots * 10 + static_cast<std::size_t>(*c - '0');
    }
    // A power of two has a single bit set, so it shares no bit with the number below it: 16384 and
    // 16383 give 0, while 12288 and 12287 share 8192 and are refused. 0 would pass this bit test
    // as well, so the lower bound is needed too.
    if (digits && slots >= Logger::MAX_QUEUE_SIZE && slots <= Logger::MAX_QUEUE_SIZE_LIMIT && (slots & (slots - 1)) == 0) {
        config.logQueueSize = slots;
        return;
    }
    report.note(Severity::Warning, Shown::Stderr, "invalid-log-queue-size", element->GetLineNum(),
                "GlobalOptions/LogQueueSize", "",
                (text ? quoted(text) : std::string("the empty element")) + " is not a power of two from " +
                    std::to_string(Logger::MAX_QUEUE_SIZE) + " to " + std::to_string(Logger::MAX_QUEUE_SIZE_LIMIT) +
                    ": the log queue keeps " + std::to_string(Logger::MAX_QUEUE_SIZE) + " slots");
}

// true when a command tag of this type already uses the address.
bool hasCommand(const MasterConnectionConfig& connection, uint8_t typeId, uint32_t ioa) {
    // Type and address must both match: two command tags may share an address if their types
    // differ. The scan is linear in the command tags of this one connection.
    for (const CommandTagEntry& e : connection.commandTags)
        if (e.command.typeId == typeId && e.command.ioa == ioa) return true;
    return false;
}

}  // namespace

// Both overloads run the same parse and differ only in who receives the diagnostics.
std::shared_ptr<MasterConfig> MasterConfigParser::parseFromFile(const std::string& path) {
    return parseFromFile(path, ConfigDiagnostics::driverDefault());
}

// Each return of a null pointer comes before the logger is set and before the index is published,
// so a rejected file leaves the logger's level and queue as they were. New checks that reject the
// file belong before that point.
std::shared_ptr<MasterConfig> MasterConfigParser::parseFromFile(const std::string& path, ConfigDiagnostics& sink) {
    // Tags accepted during this parse go into a table of their own, which
    // replaces the host index table only when the parse succeeds. Opening
    // the build also keeps parses on other threads waiting until this one ends.
    TagIndexBuild hostIndex;
    ConfigReporter report(path, sink);

    XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != XML_SUCCESS) {
        // Passed on to whyNotLoaded, which leaves it at 0 if the cause has no line.
        int line = 0;
        const std::string why = whyNotLoaded(path, doc, line);
        report.reject("Failed to load XML: " + path + "\n", "xml-error", line, "", "", why);
        return nullptr;
    }
    const XMLElement* root = doc.FirstChildElement("Options");
    if (root == nullptr) {
        const XMLElement* first = doc.FirstChildElement();
        report.reject("Missing <Options>\n", "missing-element", first ? first->GetLineNum() : 0, "", "",
                      first ? std::string("the root element is <") + first->Name() + ">, expected <Options>"
                            : std::string("no root element"));
        return nullptr;
    }

    // Names the parser does not know are ignored; a checking sink hears of each.
    if (report.wantsSilentNotes()) ConfigNames::reportUnknown(*root, report);

    // make_shared value-initialises the struct: members without an initialiser of their own start
    // at zero, so nothing is indeterminate if an optional element is missing.
    auto config = std::make_shared<MasterConfig>();
    // readText fails alike for a missing and for an empty element, so the element is looked up
    // again to choose the message, the line and the path.
    if (!readText(root, "Version", config->version)) {
        const XMLElement* version = root->FirstChildElement("Version");
        report.reject("Missing <Version>\n", "missing-element", version ? version->GetLineNum() : root->GetLineNum(),
                      version ? "Version" : "Options", "",
                      version ? "the element is empty" : "no <Version> element" + childHint(root, "Version"));
        return nullptr;
    }

    const XMLElement* global = root->FirstChildElement("GlobalOptions");
    if (global == nullptr) {
        report.reject("Missing <GlobalOptions>\n", "missing-element", root->GetLineNum(), "Options", "",
                      "no <GlobalOptions> element" + childHint(root, "GlobalOptions"));
        return nullptr;
    }
    {
        // The two arrays go together by position: an entry added to one needs its counterpart at
        // the same place in the other, and the loop bound has to follow. The pointers let readInt
        // write straight into `config`.
        int* const fields[3] = {&config->physicalLayer, &config->logLevel, &config->maxMasters};
        static const char* const names[3] = {"PhysicalLayer", "LogLevel", "MaxMasters"};
        for (int i = 0; i < 3; ++i) {
            if (readInt(global, names[i], *fields[i])) continue;
            int line = 0;
            const std::string why = whyNotInt(global, names[i], true, &line);
            const bool present = global->FirstChildElement(names[i]) != nullptr;
            report.reject("Invalid GlobalOptions\n", "invalid-integer", line,
                          present ? std::string("GlobalOptions/") + names[i] : std::string("GlobalOptions"), "", why);
            return nullptr;
        }
    }
    // Neither this call nor the next can reject the file. They only store their values; the logger
    // itself is changed further down, once the connections have been accepted.
    readDriverLogLevel(global, *config, report);
    readLogQueueSize(global, *config, report);

    const XMLElement* masters = root->FirstChildElement("Masters");
    if (masters == nullptr) {
        report.reject("Missing <Masters>\n", "missing-element", root->GetLineNum(), "Options", "",
                      "no <Masters> element" + childHint(root, "Masters"));
        return nullptr;
    }
    // masterId -> position in config->masters; tags find their connection here.
    std::unordered_map<int32_t, std::size_t> positionById;
    // Grows in step with config->masters, so one position serves both. The duplicate message uses
    // it to name the line of the earlier connection.
    std::vector<int> connectionLines;
    // The same position -> the connection as the tag directory names it.
    {
        // One record per connection, placed once.
        std::size_t count = 0;
        // Counts ahead so that the vector is allocated once and the records pushed later are not
        // moved by a reallocation.
        for (const XMLElement* c = masters->FirstChildElement("MasterConnection"); c != nullptr;
             c = c->NextSiblingElement("MasterConnection"))
            ++count;
        config->masters.reserve(count);
    }
    for (const XMLElement* connection = masters->FirstChildElement("MasterConnection"); connection != nullptr;
         connection = connection->NextSiblingElement("MasterConnection")) {
        // A new zeroed record for each element, so no value of the previous connection can carry
        // over.
        MasterConnectionConfig record{};
        const char* idText = connection->Attribute("masterId");
        const char* name = connection->Attribute("name");
        const bool idOk = connection->QueryIntAttribute("masterId", &record.masterId) == XML_SUCCESS &&
                          fitsIn32Bits(idText, true);
        // Told before any check of this connection can reject the file. The id may be unusable at
        // this point, which is why idOk goes along with it, and the name may still be null.
        report.enterConnection(idOk, record.masterId, name);
        const int line = connection->GetLineNum();
        if (!idOk) {
            report.reject("Master missing masterId\n", "invalid-attribute", line, "", "masterId",
                          idText == nullptr ? "the attribute is missing" + attributeHint(connection, "masterId")
                                            : quoted(idText) + " is not a 32-bit integer");
            return nullptr;
        }
        // Only a missing attribute is refused; name="" passes.
        if (name == nullptr) {
            report.reject("Master missing name\n", "invalid-attribute", line, "", "name",
                          "the attribute is missing (it may be empty)" +
                              attributeHint(connection, "name"));
            return nullptr;
        }
        record.name = name;
        // The position is the one this record will get when it is pushed further down. Entering it
        // early does no harm, since a failure in between abandons the whole parse. For a
        // duplicate, emplace leaves the existing entry alone, so `inserted.first` leads to the
        // earlier connection.
        auto inserted = positionById.emplace(record.masterId, config->masters.size());
        if (!inserted.second) {
            const std::size_t earlier = inserted.first->second;
            report.reject("Duplicate masterId: " + std::to_string(record.masterId) + "\n", "duplicate-masterid", line,
                          "", "masterId",
                          "masterId " + std::to_string(record.masterId) + " is already used by MasterConnection name=\"" +
                              config->masters[earlier].name + "\" (line " +
                              std::to_string(connectionLines[earlier]) + ")");
            return nullptr;
        }
        if (!readConnectionBody(connection, record, report)) return nullptr;
        // Created only once the body has been accepted. setOwner takes the name and id out of
        // `record`, so it has to run before the std::move below empties it.
        record.tagManager = std::make_shared<TagManager>();
        record.tagManager->setOwner(TagOwner{record.name, record.masterId, nullptr});
        config->masters.push_back(std::move(record));
        connectionLines.push_back(line);
        report.leaveConnection();
    }
    if (config->masters.empty()) {
        report.reject("No masters configured\n", "no-connections", masters->GetLineNum(), "Masters", "",
                      "no <MasterConnection> element" + childHint(masters, "MasterConnection"));
        return nullptr;
    }
    // Both sides are widened to a signed type. Compared directly, a negative MaxMasters would
    // convert to a huge unsigned number and let any count through; this way -1 is smaller than one
    // connection and the file is rejected.
    if (static_cast<long long>(config->masters.size()) > static_cast<long long>(config->maxMasters)) {
        report.reject("Exceeded MaxMasters\n", "exceeded-maxmasters", lineOf(global, "MaxMasters"),
                      "GlobalOptions/MaxMasters", "",
                      std::to_string(config->masters.size()) + " connections are configured, MaxMasters is " +
                          std::to_string(config->maxMasters));
        return nullptr;
    }

    // The file is accepted from here on. The tag manager logs a line per tag
    // while the logging thread is not yet running; those lines follow the
    // file's level like every later one (DEBUG without <DriverLogLevel>).
    Logger::setLevel(config->driverLogLevel);
    // The queue those lines wait in: the file's size, or the default again.
    // While lines of an earlier run still wait it keeps its size.
    Logger::setQueueSize(config->logQueueSize);

    const XMLElement* tags = root->FirstChildElement("Tags");
    if (tags == nullptr) {
        // Not a failure: the connections run without tags.
        report.note(Severity::Warning, Shown::Stderr, "missing-element", root->GetLineNum(), "Options", "",
                    "no <Tags> element" + childHint(root, "Tags") +
                        ": the connections run without tags",
                    "serverThreadFunc: Missing <Tags> node , Thread Exit...\n");
        // Leaving out the tags is still a successful parse, so the new table, here without tags,
        // replaces the previous one.
        hostIndex.publish();
        return config;
    }
    {
        // Each connection's tags in one allocation, their names in another,
        // its indices and the host table sized once: counted ahead by masterId (a tag skipped later
        // only leaves its room unused).
        std::vector<std::size_t> counts(config->masters.size()), nameOctets(config->masters.size());
        std::size_t total = 0;
        for (const XMLElement* tag = tags->FirstChildElement("Tag"); tag != nullptr;
             tag = tag->NextSiblingElement("Tag")) {
            // Uses the same reading and the same default 0 as the main loop, so each tag is
            // counted for the connection it will be given to. Tags without a connection take no
            // room.
            auto owner = positionById.find(intAttribute(tag, "masterId", 0));
            if (owner == positionById.end()) continue;
            ++counts[owner->second];
            if (const char* name = tag->Attribute("Name")) nameOctets[owner->second] += std::strlen(name);
            ++total;
        }
        // counts[i] and nameOctets[i] belong to config->masters[i]. A connection without tags
        // reserves nothing.
        for (std::size_t i = 0; i < counts.size(); ++i)
            if (counts[i] > 0) config->masters[i].tagManager->reserve(counts[i], nameOctets[i]);
        hostIndex.reserve(total);
    }
    // Asked once for the whole loop, so that an ordinary start does not build note texts for each
    // tag.
    const bool silent = report.wantsSilentNotes();
    std::size_t accepted = 0;
    std::size_t beyondHostRange = 0;
    int firstBeyondLine = 0;
    std::string firstBeyondName;
    for (const XMLElement* tag = tags->FirstChildElement("Tag"); tag != nullptr; tag = tag->NextSiblingElement("Tag")) {
        const char* name = tag->Attribute("Name");
        const char* type = tag->Attribute("Type");
        const int line = tag->GetLineNum();
        // Without this, a note about a tag whose connection is not yet known would be tied to the
        // connection of the tag before it.
        report.clearTagConnection();
        // Name and Type are the two attributes a tag cannot do without. If both are missing, the
        // note names Name.
        if (name == nullptr || type == nullptr) {
            if (silent) {
                const char* missing = name == nullptr ? "Name" : "Type";
                report.tagNote(Severity::Warning, Shown::Nowhere, "tag-skipped", line, name ? name : "", "", missing,
                               "the attribute is missing" + attributeHint(tag, missing) +
                                   ": the tag is skipped");
            }
            continue;
        }
        // An absent or unreadable masterId gives 0, so such a tag belongs to the connection with
        // masterId 0 if there is one.
        const int masterId = intAttribute(tag, "masterId", 0);
        auto owner = positionById.find(masterId);
        if (owner == positionById.end()) {
            if (silent) {
                const char* idText = tag->Attribute("masterId");
                // Shows the text as written, while the rest of the sentence shows the number used
                // in the search: masterId="abc" is reported as 'abc' and as no connection having
                // masterId 0.
                std::string why = idText == nullptr ? "the attribute is missing (0 by default)" +
                                                          attributeHint(tag, "masterId")
                                                    : "masterId " + quoted(idText);
                report.tagNote(Severity::Warning, Shown::Nowhere, "tag-skipped", line, name, "", "masterId",
                               why + ", and no MasterConnection has masterId " + std::to_string(masterId) +
                                   connectionTypoHint(masters, masterId) + ": the tag is skipped");
            }
            continue;
        }
        // The reference stays valid for the whole turn, since config->masters no longer grows
        // after the connection loop.
        MasterConnectionConfig& connection = config->masters[owner->second];
        unsigned int ioa = 0;
        if (!ioaAttribute(tag, ioa)) {
            // Not silently moved to IOA 0, nor kept on an address no object can have.
            report.setTagConnection(connection.masterId, &connection.name);
            // Unlike the two skips above, this one is reported whether or not the sink asks for
            // silent notes.
            report.tagNote(Severity::Warning, Shown::Stderr, "tag-skipped", line, name, "", "IOA",
                           quoted(tag->Attribute("IOA")) +
                               " is not an information object address (0 to 16777215): the tag is skipped");
            continue;
        }
        // Period and Init are accepted in the file but have no effect.
        auto dataClass = static_cast<unsigned char>(intAttribute(tag, "Class", 1));
        // Only a text that reads as 1 gives true; "true" or "yes" is no integer, falls back to 0
        // and gives false. Store below works the same way.
        bool log = intAttribute(tag, "Log", 0) == 1;
        bool store = intAttribute(tag, "Store", 0) == 1;
        TagType tagType;
        const bool typeKnown = tagTypeFromText(type, tagType);
        if (silent) {
            report.setTagConnection(connection.masterId, &connection.name);
            noteTagAttributes(tag, name, typeKnown, report);
        }
        report.setTagConnection(connection.masterId, &connection.name);
        CommandTagConfig command;
        // Three outcomes matter here: Skip drops the whole tag, Command means that `command` is
        // filled, and anything else is an ordinary tag. The slave address goes in as written in
        // the file, not cut to 16 bits.
        const auto commandRead = CommandConfigReader::readTag(*tag, name, tagType, ioa,
                                                                connection.protocol.slaveAddressInFile, command, report);
        if (commandRead == CommandConfigReader::TagResult::Skip) continue;
        const bool isCommand = commandRead == CommandConfigReader::TagResult::Command;
        // Has to be checked before the tag is added: a tag skipped here has not yet taken a name
        // or an address in the tag manager, so a later tag can still use them.
        if (isCommand && hasCommand(connection, command.typeId, command.ioa)) {
            // Its confirmations could not be told apart from the other tag's.
            report.tagNote(Severity::Warning, Shown::Stderr, "tag-skipped", line, name, "", "CommandIOA",
                           "command address " + std::to_string(command.ioa) +
                               " is already used by another command tag of this type: the command tag is skipped");
            continue;
        }
        // A refused tag (duplicate name or IOA) is reported by the tag manager.
        if (TagConfig* const added = connection.tagManager->emplaceTag(name, tagType, ioa, dataClass, log, store)) {
            if (isCommand) {
                // The slot is the size of commandTags before the push, which is the index the new
                // entry gets: with two command tags present it is 2. Pushing first would make it
                // point one entry too far.
                added->commandType = command.typeId;
                added->commandSlot = static_cast<uint32_t>(connection.commandTags.size());
                // The tag has just been added under this address, so the lookup by IOA finds it
                // and ties the command entry to it.
                connection.commandTags.push_back({connection.tagManager->getTagByIOA(ioa), command});
            }
            // `accepted` runs over the tags of all connections together. The second counter is
            // touched only past MAX_TAGS, and being compared before it is incremented it lets just
            // the first such tag record its line and name.
            if (++accepted > MAX_TAGS && beyondHostRange++ == 0) {
                firstBeyondLine = line;
                firstBeyondName = name;
            }
            continue;
        }
        report.setTagConnection(connection.masterId, &connection.name);
        // The tag was refused, so the cause is looked up afterwards. The name is tried first: a
        // tag that clashes by both name and address is reported for its name.
        if (connection.tagManager->getTagConfig(name)) {
            report.tagNote(Severity::Warning, Shown::LogError, "tag-refused", line, name, "", "Name",
                           "another tag of this connection has this name: the tag is refused");
        } else {
            // The lookup may give null, in which case the message shows an empty name instead of
            // dereferencing it.
            auto holder = connection.tagManager->getTagByIOA(ioa);
            report.tagNote(Severity::Warning, Shown::LogError, "tag-refused", line, name, "", "IOA",
                           "IOA " + std::to_string(ioa) + " is already used by Tag Name=\"" +
                               (holder ? holder->name : std::string()) + "\" of this connection: the tag is refused");
        }
    }
    // A single note stands for all the tags past the range. With three of them it reads "this and
    // 2 later tags". The tag connection is cleared first because these tags may belong to several
    // connections.
    if (silent && beyondHostRange > 0) {
        report.clearTagConnection();
        report.tagNote(Severity::Warning, Shown::Nowhere, "beyond-host-range", firstBeyondLine, firstBeyondName, "", "",
                       "this and " + std::to_string(beyondHostRange - 1) + " later tags get host indices from " +
                           std::to_string(MAX_TAGS) + " on, which the host cannot read (at most " +
                           std::to_string(MAX_TAGS) + ")");
    }
    // Comes after the last tag has been added, so other code does not get a half-filled table in
    // place of the old one.
    hostIndex.publish();
    return config;
}
