// Reading the opt-in field settings of a <MasterConnection>'s <Protocol>:
// the Apply attributes of <WindowParameters> and <Timers>, <TimeBase>,
// <OriginatorAddress>, <GroupInterrogation>, <NormalizedScale> and
// <InterrogationTimeTags>. A value that cannot work rejects the file, as the
// other protocol values do: the failure line, then the detail line.
#pragma once

#include "config/FieldSettings.h"

class ConfigReporter;
namespace tinyxml2 {
class XMLElement;
}

namespace FieldSettingsReader {

// `k`, `w` and `t` (T0..T3) are the values the parser read from the file,
// before they were cut to their low 8 bits. false after the rejection.
bool read(const tinyxml2::XMLElement& protocol, int k, int w, const int (&t)[4], FieldSettings& out,
          ConfigReporter& report);

}  // namespace FieldSettingsReader
