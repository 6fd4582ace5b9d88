#include "config/TlsConfigXml.h"

#include <tinyxml2.h>

#include "config/ConfigReporter.h"

namespace {

// The attribute lookup gives null for an absent name, and a std::string must not be built from
// null.
std::string attribute(const tinyxml2::XMLElement* element, const char* name) {
    const char* value = element->Attribute(name);
    return value ? value : "";
}

}  // namespace

void TlsConfigXml::read(const tinyxml2::XMLElement* network, TlsConfig& out, ConfigReporter* report) {
    out = TlsConfig{};
    const tinyxml2::XMLElement* tls = network ? network->FirstChildElement("Tls") : nullptr;
    if (tls == nullptr) return;
    out.enabled = true;
    out.caFile = attribute(tls, "CaFile");
    out.certFile = attribute(tls, "CertFile");
    out.keyFile = attribute(tls, "KeyFile");
    out.crlFile = attribute(tls, "CrlFile");
    out.serverName = attribute(tls, "ServerName");
    out.minVersion = attribute(tls, "MinVersion");
    out.line = tls->GetLineNum();

    if (report == nullptr || !report->wantsSilentNotes()) return;
    using Severity = ConfigNote::Severity;
    using Shown = ConfigNote::Shown;
    const int line = tls->GetLineNum();
    const char* const down = ": the connection stays down and logs this on every attempt";
    if (out.caFile.empty())
        report->note(Severity::Warning, Shown::Nowhere, "tls-setting", line, "Network/Tls", "CaFile",
                     std::string("is required") + down);
    if (out.certFile.empty() != out.keyFile.empty())
        report->note(Severity::Warning, Shown::Nowhere, "tls-setting", line, "Network/Tls",
                     out.certFile.empty() ? "CertFile" : "KeyFile",
                     std::string("is missing: CertFile and KeyFile go together") + down);
    if (!out.minVersion.empty() && out.minVersion != "1.2" && out.minVersion != "1.3")
        report->note(Severity::Warning, Shown::Nowhere, "tls-setting", line, "Network/Tls", "MinVersion",
                     "'" + out.minVersion + "' is neither 1.2 nor 1.3" + down);
}
