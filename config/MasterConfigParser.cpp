#include "config/MasterConfigParser.h"

#include <tinyxml2.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "config/TagType.h"
#include "tags/TagConfig.h"
#include "tags/TagIndexBuild.h"
#include "tags/TagManager.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XML_SUCCESS;

namespace {

// First child element `name` with text: copies the text into `out`.
bool readText(const XMLElement* parent, const char* name, std::string& out) {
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
    if (text == nullptr) return false;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    errno = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const unsigned long long v = std::strtoull(text, nullptr, 16);
        return errno != ERANGE && v <= UINT32_MAX;
    }
    const long long v = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE) return false;
    return isSigned ? v >= INT32_MIN && v <= INT32_MAX : v >= -static_cast<long long>(UINT32_MAX) && v <= UINT32_MAX;
}

// First child element `name` whose text reads as a signed 32-bit integer.
bool readInt(const XMLElement* parent, const char* name, int& out) {
    const XMLElement* element = parent->FirstChildElement(name);
    return element != nullptr && element->QueryIntText(&out) == XML_SUCCESS && fitsIn32Bits(element->GetText(), true);
}

// Integer attribute, or `fallback` when it is absent or not a signed 32-bit integer.
int intAttribute(const XMLElement* element, const char* name, int fallback) {
    int value = fallback;
    if (element->QueryIntAttribute(name, &value) != XML_SUCCESS || !fitsIn32Bits(element->Attribute(name), true))
        return fallback;
    return value;
}

// Configuration errors go to standard error, never through the logger.
void fail(const char* line) { std::fputs(line, stderr); }

// The file's Type names, compared exactly; anything else is DI.
TagType tagTypeFromText(const char* text) {
    static const struct {
        const char* name;
        TagType type;
    } names[] = {
        {"DI", TagType::DI},   {"DIS", TagType::DIS}, {"DO", TagType::DO},   {"DO_S", TagType::DO_S},
        {"AI", TagType::AI},   {"AIS", TagType::AIS}, {"FI", TagType::FI},   {"DPI", TagType::DPI},
        {"AI11", TagType::AI11},
    };
    for (const auto& entry : names) {
        if (std::strcmp(text, entry.name) == 0) return entry.type;
    }
    return TagType::DI;
}

// Reads one <MasterConnection> into `out` (steps after the id and name,
// which the caller handles). false after writing the line for the first problem.
bool readConnectionBody(const XMLElement* connection, MasterConnectionConfig& out) {
    const XMLElement* network = connection->FirstChildElement("Network");
    const XMLElement* port = network ? network->FirstChildElement("Port") : nullptr;
    if (network == nullptr || !readText(network, "IpAddress", out.network.ipAddress) || port == nullptr ||
        port->QueryUnsignedText(&out.network.port) != XML_SUCCESS || !fitsIn32Bits(port->GetText(), false)) {
        fail("Invalid Network config\n");
        return false;
    }

    const XMLElement* protocol = connection->FirstChildElement("Protocol");
    if (protocol == nullptr) {
        fail("Missing Protocol\n");
        return false;
    }
    // No range checks: values are kept as their low 16 or 8 bits.
    int value = 0;
    if (!readInt(protocol, "SlaveAddress", value)) {
        fail("Invalid SlaveAddress\n");
        return false;
    }
    out.protocol.slaveAddress = static_cast<uint16_t>(value);
    if (!readInt(protocol, "GiInterval", value)) {
        fail("Invalid GiInterval\n");
        return false;
    }
    out.protocol.giInterval = static_cast<uint8_t>(value);

    const XMLElement* window = protocol->FirstChildElement("WindowParameters");
    int k = 0;
    int w = 0;
    if (window == nullptr || !readInt(window, "K", k) || !readInt(window, "W", w)) {
        fail("Invalid WindowParameters\n");
        return false;
    }
    out.protocol.k = static_cast<uint8_t>(k);
    out.protocol.w = static_cast<uint8_t>(w);

    const XMLElement* timers = protocol->FirstChildElement("Timers");
    int t[4] = {0, 0, 0, 0};
    if (timers == nullptr || !readInt(timers, "T0", t[0]) || !readInt(timers, "T1", t[1]) ||
        !readInt(timers, "T2", t[2]) || !readInt(timers, "T3", t[3])) {
        fail("Invalid Timers\n");
        return false;
    }
    out.protocol.t0 = static_cast<uint8_t>(t[0]);
    out.protocol.t1 = static_cast<uint8_t>(t[1]);
    out.protocol.t2 = static_cast<uint8_t>(t[2]);
    out.protocol.t3 = static_cast<uint8_t>(t[3]);
    return true;
}

}  // namespace

std::shared_ptr<MasterConfig> MasterConfigParser::parseFromFile(const std::string& path) {
    // Tags accepted during this parse go into a table of their own, which
    // replaces the host index table only when the parse succeeds. Opening
    // the build also keeps parses on other threads waiting until this one ends.
    TagIndexBuild hostIndex;

    XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != XML_SUCCESS) {
        std::fputs("Failed to load XML: ", stderr);
        std::fwrite(path.data(), 1, path.size(), stderr);
        std::fputs("\n", stderr);
        return nullptr;
    }
    const XMLElement* root = doc.FirstChildElement("Options");
    if (root == nullptr) {
        fail("Missing <Options>\n");
        return nullptr;
    }

    auto config = std::make_shared<MasterConfig>();
    if (!readText(root, "Version", config->version)) {
        fail("Missing <Version>\n");
        return nullptr;
    }

    const XMLElement* global = root->FirstChildElement("GlobalOptions");
    if (global == nullptr) {
        fail("Missing <GlobalOptions>\n");
        return nullptr;
    }
    if (!readInt(global, "PhysicalLayer", config->physicalLayer) || !readInt(global, "LogLevel", config->logLevel) ||
        !readInt(global, "MaxMasters", config->maxMasters)) {
        fail("Invalid GlobalOptions\n");
        return nullptr;
    }

    const XMLElement* masters = root->FirstChildElement("Masters");
    if (masters == nullptr) {
        fail("Missing <Masters>\n");
        return nullptr;
    }
    // masterId -> position in config->masters; tags find their connection here.
    std::unordered_map<int32_t, std::size_t> positionById;
    for (const XMLElement* connection = masters->FirstChildElement("MasterConnection"); connection != nullptr;
         connection = connection->NextSiblingElement("MasterConnection")) {
        MasterConnectionConfig record{};
        if (connection->QueryIntAttribute("masterId", &record.masterId) != XML_SUCCESS ||
            !fitsIn32Bits(connection->Attribute("masterId"), true)) {
            fail("Master missing masterId\n");
            return nullptr;
        }
        const char* name = connection->Attribute("name");
        if (name == nullptr) {
            fail("Master missing name\n");
            return nullptr;
        }
        record.name = name;
        if (!positionById.emplace(record.masterId, config->masters.size()).second) {
            std::fprintf(stderr, "Duplicate masterId: %d\n", static_cast<int>(record.masterId));
            return nullptr;
        }
        if (!readConnectionBody(connection, record)) return nullptr;
        record.tagManager = std::make_shared<TagManager>();
        config->masters.push_back(std::move(record));
    }
    if (config->masters.empty()) {
        fail("No masters configured\n");
        return nullptr;
    }
    if (static_cast<long long>(config->masters.size()) > static_cast<long long>(config->maxMasters)) {
        fail("Exceeded MaxMasters\n");
        return nullptr;
    }

    const XMLElement* tags = root->FirstChildElement("Tags");
    if (tags == nullptr) {
        // Not a failure: the connections run without tags.
        fail("serverThreadFunc: Missing <Tags> node , Thread Exit...\n");
        hostIndex.publish();
        return config;
    }
    for (const XMLElement* tag = tags->FirstChildElement("Tag"); tag != nullptr; tag = tag->NextSiblingElement("Tag")) {
        const char* name = tag->Attribute("Name");
        const char* type = tag->Attribute("Type");
        if (name == nullptr || type == nullptr) continue;
        auto owner = positionById.find(intAttribute(tag, "masterId", 0));
        if (owner == positionById.end()) continue;
        // Period and Init are accepted in the file but have no effect.
        auto ioa = static_cast<unsigned int>(intAttribute(tag, "IOA", 0));
        auto dataClass = static_cast<unsigned char>(intAttribute(tag, "Class", 1));
        bool log = intAttribute(tag, "Log", 0) == 1;
        bool store = intAttribute(tag, "Store", 0) == 1;
        // A refused tag (duplicate name or IOA) is reported by the tag manager.
        config->masters[owner->second].tagManager->addTag(
            std::make_unique<TagConfig>(name, tagTypeFromText(type), ioa, dataClass, log, store));
    }
    hostIndex.publish();
    return config;
}
