/*
 * Builds simulated stations from a driver configuration file, which it reads twice. The driver's
 * parser decides which connections and tags exist; a second read of the XML collects the
 * simulator's own attributes by master id and tag name. addStations joins the two by that key and
 * checks each resulting point against its type. The driver's parse has to come first, because the
 * second read passes over an unreadable file without an error.
 */
#include "SimDriverConfig.h"

#include "PointFile.h"

#include <arpa/inet.h>
#include <tinyxml2.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>

#include "config/EndpointRules.h"
#include "config/MasterConfigParser.h"
#include "tags/TagManager.h"
#include "tags/TagType.h"

namespace {

struct SimAttributes {
    // Tells an explicit SimValue of 0 from a missing one, which leaves the default made from the
    // IOA. Rate and group need no such flag, since 0 already means unset.
    bool hasValue = false;
    double value = 0.0;
    double rate = 0.0;
    uint8_t group = 0;
};

// The number has to fill the whole text: "1.5" passes, while "1.5x", an empty text, "nan" and
// "1e999" do not. errno is cleared first because strtod sets it on overflow but does not reset it
// on success. out may be written even when the result is false.
bool toFinite(const char* text, double& out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text, &end);
    return errno == 0 && *end == '\0' && std::isfinite(out);
}

// SimValue and SimRate of every <Tag>, by masterId and Name: which tags the
// driver keeps is the driver parser's business; these two attributes are
// only the simulator's. The first tag of a name in a connection wins, as in
// the driver. False with `error` for a value that is not a number.
bool readSimAttributes(const std::string& path, std::map<std::pair<int, std::string>, SimAttributes>& out,
                       std::string& error) {
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return true;  // the driver's parse has said why
    const tinyxml2::XMLElement* root = doc.FirstChildElement("Options");
    const tinyxml2::XMLElement* tags = root ? root->FirstChildElement("Tags") : nullptr;
    if (tags == nullptr) return true;
    for (const tinyxml2::XMLElement* t = tags->FirstChildElement("Tag"); t; t = t->NextSiblingElement("Tag")) {
        const char* name = t->Attribute("Name");
        if (name == nullptr) continue;
        SimAttributes a;
        const char* value = t->Attribute("SimValue");
        const char* rate = t->Attribute("SimRate");
        if (value != nullptr && !(a.hasValue = toFinite(value, a.value))) {
            error = path + ":" + std::to_string(t->GetLineNum()) + ": SimValue '" + value + "' is not a number";
            return false;
        }
        if (rate != nullptr && !toFinite(rate, a.rate)) {
            error = path + ":" + std::to_string(t->GetLineNum()) + ": SimRate '" + rate + "' is not a number";
            return false;
        }
        if (const char* group = t->Attribute("SimGroup")) {
            double g = 0.0;
            // The group is parsed as a double, so 2.5 has to be refused here by the floor
            // comparison, while "3.0" counts as 3.
            if (!toFinite(group, g) || g < 1 || g > 16 || g != std::floor(g)) {
                error = path + ":" + std::to_string(t->GetLineNum()) + ": SimGroup '" + group +
                        "' is not an interrogation group 1..16";
                return false;
            }
            a.group = static_cast<uint8_t>(g);
        }
        // emplace leaves an existing entry alone, which is what lets the first of two equal names
        // win. A tag without a usable masterId is filed under 0.
        out.emplace(std::make_pair(t->IntAttribute("masterId", 0), std::string(name)), a);
    }
    return true;
}

bool isLoopback(const std::string& address) {
    in_addr a{};
    if (parseDottedIPv4(address, a)) return (ntohl(a.s_addr) >> 24) == 127;
    return address == "::1" || address == "localhost";
}

}  // namespace

uint8_t SimDriverConfig::infoTypeFor(int tagType) {
    switch (static_cast<TagType>(tagType)) {
        case TagType::DI:
        case TagType::DO: return 1;
        case TagType::DIS:
        case TagType::DO_S: return 30;
        case TagType::DPI: return 3;
        case TagType::AI: return 9;
        case TagType::AIS: return 34;
        case TagType::AI11: return 11;
        case TagType::FI: return 13;
    }
    // Reached by a number that is none of the listed tag types.
    return 1;
}

// The remainders keep each default inside the range of its type: IOA 40099 gives single point 1,
// double point 2, normalized 0.99 and scaled 7331.
double SimDriverConfig::defaultValue(uint8_t infoType, uint32_t ioa) {
    switch (infoType) {
        case 1:
        case 30: return ioa % 2;
        case 3:
        case 31: return 1 + ioa % 2;
        case 9:
        case 34: return (ioa % 100) / 100.0;
        case 11:
        case 35: return ioa % 32768;
        default: return ioa;
    }
}

// When this returns false, stations and notes may already hold entries from earlier connections of
// the file, so a caller that carries on has to drop them itself.
bool SimDriverConfig::addStations(const std::string& path, const StationConfig& base,
                                  std::vector<StationConfig>& stations, std::vector<std::string>& notes,
                                  std::string& error) {
    // The driver's own parse, with the driver's own lines on standard error.
    const auto config = MasterConfigParser::parseFromFile(path);
    if (!config) {
        error = path + ": the driver rejects this file (see the lines above)";
        return false;
    }
    std::map<std::pair<int, std::string>, SimAttributes> sim;
    if (!readSimAttributes(path, sim, error)) return false;

    for (const MasterConnectionConfig& mc : config->masters) {
        const std::string who = "MasterConnection masterId=" + std::to_string(mc.masterId) + " name=\"" + mc.name + "\"";
        // Tested before the cast to 16 bits below, which would turn 65536 into 0.
        if (mc.network.port == 0 || mc.network.port > MAX_TCP_PORT) {
            error = path + ": " + who + ": port " + std::to_string(mc.network.port) + " cannot be served (1..65535)";
            return false;
        }
        // Each connection starts from a fresh copy, so what the file does not set keeps the value
        // of base and nothing carries over from the connection before.
        StationConfig c = base;
        c.port = static_cast<uint16_t>(mc.network.port);
        c.commonAddress = mc.protocol.slaveAddress;
        if (isLoopback(mc.network.ipAddress)) {
            c.bindAddress = mc.network.ipAddress;
        } else {
            c.bindAddress = "127.0.0.1";
            notes.push_back(who + ": '" + mc.network.ipAddress + "' is not a loopback address, served on 127.0.0.1:" +
                            std::to_string(c.port) + " (point the host's copy of the file there)");
        }
        // <Redundant> paths: the same station listens on each, as one redundancy group.
        for (const RedundantPath& r : mc.network.redundant) {
            ListenPath p;
            p.bindAddress = isLoopback(r.ipAddress) ? r.ipAddress : "127.0.0.1";
            p.port = static_cast<uint16_t>(r.port);
            c.redundant.push_back(p);
        }
        // The outstation's side of the field settings: its window and
        // timers, its time base, and its time-tagged interrogation answers.
        if (mc.settings.applyWindow) {
            c.k = mc.protocol.k;
            c.w = mc.protocol.w;
        }
        if (mc.settings.applyTimers) {
            c.t1Ms = mc.protocol.t1 * 1000u;
            c.t2Ms = mc.protocol.t2 * 1000u;
            c.t3Ms = mc.protocol.t3 * 1000u;
        }
        // These two settings are only switched on: one already true in base stays true whatever
        // the file says.
        if (mc.settings.timeBase == TimeBase::Utc) c.utcTime = true;
        if (mc.settings.acceptInterrogationTimeTags) c.interrogationTimeTags = true;
        if (mc.tls.enabled && !c.tls.enabled())
            notes.push_back(who + ": the file asks for TLS, served in plain text (give the --tls-* settings)");
        c.points.clear();
        for (std::size_t i = 0;; ++i) {
            const auto tag = mc.tagManager->getTagByIndex(i);
            if (!tag) break;
            if (tag->ioa > 0xFFFFFF) {
                notes.push_back(who + ": tag '" + tag->name + "' has IOA " + std::to_string(tag->ioa) +
                                ", which no ASDU can carry: not served");
                continue;
            }
            SimPoint p;
            p.name = tag->name;
            p.type = infoTypeFor(static_cast<int>(tag->type));
            p.ioa = tag->ioa;
            p.value = defaultValue(p.type, p.ioa);
            const auto found = sim.find({mc.masterId, tag->name});
            if (found != sim.end()) {
                if (found->second.hasValue) p.value = found->second.value;
                p.rate = found->second.rate;
                p.interrogationGroup = found->second.group;
            }
            // The check has to wait until type and value are both known: 2 is a state of a double
            // point but not of a single one. A null result means the value is accepted.
            if (const char* why = PointFile::checkValue(p.type, p.value, p.rate)) {
                error = path + ": " + who + ": tag '" + tag->name + "': " + why;
                return false;
            }
            c.points.push_back(std::move(p));
        }
        stations.push_back(std::move(c));
    }
    return true;
}
