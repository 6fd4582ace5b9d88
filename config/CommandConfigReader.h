// Reading the control-direction parts of the configuration file: the command
// attributes of a <Tag> and the <ClockSync> and <CounterInterrogation>
// elements of a <Protocol>. Each problem is one note (one line on standard
// error from the driver's sink).
#pragma once

#include <cstdint>

#include "config/CommandTagConfig.h"
#include "config/ControlConfig.h"
#include "tags/TagType.h"

class ConfigReporter;
namespace tinyxml2 {
class XMLElement;
}

namespace CommandConfigReader {

enum class TagResult { NotCommand, Command, Skip };

// NotCommand without a Command attribute (other command attributes are then
// ignored); Command with `out` filled; Skip after one note naming the tag,
// also for every command tag of a connection whose SlaveAddress (as the
// file has it) a command must not go to.
TagResult readTag(const tinyxml2::XMLElement& tag, const char* name, TagType type, uint32_t ioa,
                  int32_t slaveAddress, CommandTagConfig& out, ConfigReporter& report);

// Fills `out` from the optional elements under `protocol`; an element with a
// bad attribute is ignored after one note naming it.
void readControl(const tinyxml2::XMLElement& protocol, ControlConfig& out, ConfigReporter& report);

}  // namespace CommandConfigReader
