/*
 * Rebuilds the tag numbering from the XML alone, in two passes: the connections go into a table
 * keyed by masterId, then the tags are walked in document order and checked against it. A tag that
 * passes every check is appended to the list, and its position there is its index. The result
 * therefore depends on the order of the checks and of the elements.
 */
#include "ConfigTagList.h"

#include <tinyxml2.h>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XML_SUCCESS;

namespace {

// What one connection has accepted so far. The sets belong to the connection, so two connections
// may use the same tag name or IOA.
struct Station {
    std::string name;
    std::unordered_set<std::string> names;
    std::unordered_set<unsigned int> ioas;
};

}  // namespace

bool ConfigTagList::load(const std::string& path, std::string& error) {
    // Cleared first, so a failed load leaves an empty list and not the previous file's tags.
    tags_.clear();
    XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != XML_SUCCESS) {
        error = "cannot read " + path + " as XML";
        return false;
    }
    const XMLElement* root = doc.FirstChildElement("Options");
    const XMLElement* masters = root ? root->FirstChildElement("Masters") : nullptr;
    if (masters == nullptr) {
        error = path + " has no <Options>/<Masters>";
        return false;
    }

    // The driver accepts a file only when every connection is valid and the
    // ids are distinct, so every connection with an id is one a tag can name.
    std::unordered_map<int, Station> stations;
    for (const XMLElement* c = masters->FirstChildElement("MasterConnection"); c != nullptr;
         c = c->NextSiblingElement("MasterConnection")) {
        int id = 0;
        if (c->QueryIntAttribute("masterId", &id) != XML_SUCCESS) continue;
        const char* name = c->Attribute("name");
        // emplace keeps the first connection when an id repeats.
        stations.emplace(id, Station{name ? name : "", {}, {}});
    }

    const XMLElement* tagList = root->FirstChildElement("Tags");
    if (tagList == nullptr) return true;
    for (const XMLElement* t = tagList->FirstChildElement("Tag"); t != nullptr; t = t->NextSiblingElement("Tag")) {
        const char* name = t->Attribute("Name");
        if (name == nullptr || t->Attribute("Type") == nullptr) continue;
        auto owner = stations.find(t->IntAttribute("masterId", 0));
        if (owner == stations.end()) continue;
        // The driver skips a tag whose IOA is a number outside 0..16777215.
        int64_t rawIoa = 0;
        // A missing or unreadable IOA counts as 0, which is in range, so a second such tag under
        // the same connection is refused as a duplicate.
        if (t->QueryInt64Attribute("IOA", &rawIoa) != XML_SUCCESS) rawIoa = 0;
        if (rawIoa < 0 || rawIoa > 0xFFFFFF) continue;
        auto ioa = static_cast<unsigned int>(rawIoa);
        Station& station = owner->second;
        if (station.names.count(name) != 0 || station.ioas.count(ioa) != 0) continue;
        station.names.insert(name);
        station.ioas.insert(ioa);
        MonitoredTag tag;
        // Taken before the push, so refused tags leave no gap: after two accepted tags and one
        // refused, the next gets 2.
        tag.index = tags_.size();
        tag.name = name;
        tag.station = station.name;
        tag.ioa = ioa;
        tags_.push_back(std::move(tag));
    }
    return true;
}
