/*
 * Copies the six configured fields and zeroes the live ones, so a new tag reads as never updated.
 */
#include "tags/TagConfig.h"

TagConfig::TagConfig(const std::string& name, TagType type, unsigned int ioa, unsigned char dataClass, bool log,
                     bool store)
    : name(name),
      type(type),
      ioa(ioa),
      dataClass(dataClass),
      log(log),
      store(store),
      index(0),
      value(0.0),
      cot(0),
      timestamp(0),
      quality(0) {}
