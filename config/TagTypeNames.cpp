/*
 * Translates between the configuration file's type names and the enumeration by scanning one small
 * table in either direction, so an entry added there is known to both lookups at once.
 */
#include "config/TagTypeNames.h"

#include <cstring>

namespace {

const struct {
    const char* name;
    TagType type;
} TYPE_NAMES[] = {
    {"DI", TagType::DI},   {"DIS", TagType::DIS}, {"DO", TagType::DO},   {"DO_S", TagType::DO_S},
    {"AI", TagType::AI},   {"AIS", TagType::AIS}, {"FI", TagType::FI},   {"DPI", TagType::DPI},
    {"AI11", TagType::AI11},
};

}  // namespace

bool tagTypeFromText(const char* text, TagType& type) {
    // Assigned ahead of the null test, so both failing returns leave a defined value.
    type = TagType::DI;
    if (text == nullptr) return false;
    for (const auto& entry : TYPE_NAMES) {
        if (std::strcmp(text, entry.name) == 0) {
            type = entry.type;
            return true;
        }
    }
    return false;
}

const char* tagTypeName(TagType type) {
    for (const auto& entry : TYPE_NAMES) {
        if (entry.type == type) return entry.name;
    }
    return "";
}
