/*
 * Builds a tag record in its never-updated state: the configured fields come from the arguments,
 * the live ones start at zero, and the two constructors differ only in who owns the name's text.
 */
#include "tags/TagConfig.h"

TagConfig::TagConfig(const std::string& name, TagType type, unsigned int ioa, unsigned char dataClass, bool log,
                     bool store)
    : cot(0),
      quality(0),
      dataClass(dataClass),
      log(log),
      value(0.0),
      timestamp(0),
      ioa(ioa),
      type(type),
      index(0),
      name(name),
      store(store) {}

// The name only refers to the pooled text, so destroying the tag frees none of it.
TagConfig::TagConfig(NameInPool pooled, TagType type, unsigned int ioa, unsigned char dataClass, bool log, bool store)
    : cot(0),
      quality(0),
      dataClass(dataClass),
      log(log),
      value(0.0),
      timestamp(0),
      ioa(ioa),
      type(type),
      index(0),
      name(TagName::inPool(pooled.text)),
      store(store) {}

// Ten thousand tags are a megabyte: a field that grows the record is felt.
static_assert(sizeof(TagConfig) <= 64, "TagConfig grew: place the new field in a gap");
