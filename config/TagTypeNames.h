#pragma once

#include "tags/TagType.h"

// The Type names of the configuration file, one table both ways.

// The file's Type name, compared exactly: true and its type; false (and DI)
// for anything else, including null.
bool tagTypeFromText(const char* text, TagType& type);
// The name of `type` as the file spells it ("DI", "AI11", ...); "" for a value outside the enumeration.
const char* tagTypeName(TagType type);
