// Every element and attribute a configuration file may hold, by where it may
// stand, and the nearest known name for one that is not among them.
//
// The table is in ConfigNames.cpp. Code that reads a new element or
// attribute adds its row there (or its attribute to an existing row);
// everything else in a file is reported as unknown by the checking sinks
// (iec104-check) and ignored by the driver.
#pragma once

#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}
class ConfigReporter;

namespace ConfigNames {

struct Element {
    const char* parent;      // path of the parent element ("Options/Masters"), "" for the root
    const char* name;        // the element's name
    const char* attributes;  // its attribute names, separated by spaces; "" when it has none
};

// The whole table, in file order.
const std::vector<Element>& table();

// The known name nearest to `unknown` among `known` (letter case ignored, a
// few letters added, dropped, changed or swapped); "" when none is near.
std::string nearest(const std::string& unknown, const std::vector<std::string>& known);

// Element names known below the element at `path`; attribute names known on it.
std::vector<std::string> childNames(const std::string& path);
std::vector<std::string> attributeNames(const std::string& path);

// " (there is <SlaveAdress> on line 16: did you mean SlaveAddress?)" when a
// child of `parent` is an unknown element whose nearest known name is
// `wanted`; "" otherwise. The same for an attribute of `element`.
std::string missingChildHint(const tinyxml2::XMLElement& parent, const char* wanted);
std::string missingAttributeHint(const tinyxml2::XMLElement& element, const char* wanted);

// One warning per unknown element (not looked into further) and per unknown
// attribute, at its own line, from `root` down. For checking sinks only.
void reportUnknown(const tinyxml2::XMLElement& root, ConfigReporter& report);

}  // namespace ConfigNames
