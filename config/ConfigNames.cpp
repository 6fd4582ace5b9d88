/*
 * Knows the element and attribute names the configuration file may contain and finds the ones that
 * do not belong. A single table of paths drives everything: the walk over the document compares
 * each element and attribute with it, and the advice in the notes is drawn from the same rows by
 * edit distance. The missing-name hints work the other way round: given a name that was expected,
 * they look for an unknown one that resembles it. Paths are element names joined by slashes from
 * the root, and they must be spelled the same way in the table, in the walk and when rebuilt from
 * an element.
 */
#include "config/ConfigNames.h"

#include <strings.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "config/ConfigReporter.h"

namespace ConfigNames {

namespace {

using tinyxml2::XMLElement;

// Every name the parser (or a tool reading the same file) reads. One row per
// element; add a row, or an attribute to a row, with the code that reads it.
const std::vector<Element> TABLE = {
    {"", "Options", ""},
    {"Options", "Version", ""},
    {"Options", "GlobalOptions", ""},
    {"Options/GlobalOptions", "PhysicalLayer", ""},
    {"Options/GlobalOptions", "LogLevel", ""},
    {"Options/GlobalOptions", "MaxMasters", ""},
    {"Options/GlobalOptions", "DriverLogLevel", ""},
    {"Options/GlobalOptions", "LogQueueSize", ""},
    {"Options", "Masters", ""},
    {"Options/Masters", "MasterConnection", "masterId name"},
    {"Options/Masters/MasterConnection", "Network", ""},
    {"Options/Masters/MasterConnection/Network", "IpAddress", ""},
    {"Options/Masters/MasterConnection/Network", "Port", ""},
    {"Options/Masters/MasterConnection/Network", "Redundant", "IpAddress Port"},
    {"Options/Masters/MasterConnection/Network", "Host", ""},
    {"Options/Masters/MasterConnection/Network", "Tls", "CaFile CertFile KeyFile CrlFile ServerName MinVersion"},
    {"Options/Masters/MasterConnection", "Protocol", ""},
    {"Options/Masters/MasterConnection/Protocol", "SlaveAddress", ""},
    {"Options/Masters/MasterConnection/Protocol", "GiInterval", ""},
    {"Options/Masters/MasterConnection/Protocol", "WindowParameters", "Apply"},
    {"Options/Masters/MasterConnection/Protocol/WindowParameters", "K", ""},
    {"Options/Masters/MasterConnection/Protocol/WindowParameters", "W", ""},
    {"Options/Masters/MasterConnection/Protocol", "Timers", "Apply"},
    {"Options/Masters/MasterConnection/Protocol/Timers", "T0", ""},
    {"Options/Masters/MasterConnection/Protocol/Timers", "T1", ""},
    {"Options/Masters/MasterConnection/Protocol/Timers", "T2", ""},
    {"Options/Masters/MasterConnection/Protocol/Timers", "T3", ""},
    {"Options/Masters/MasterConnection/Protocol", "ClockSync", "interval"},
    {"Options/Masters/MasterConnection/Protocol", "CounterInterrogation", "interval qualifier"},
    {"Options/Masters/MasterConnection/Protocol", "TimeBase", ""},
    {"Options/Masters/MasterConnection/Protocol", "OriginatorAddress", ""},
    {"Options/Masters/MasterConnection/Protocol", "GroupInterrogation", "group interval"},
    {"Options/Masters/MasterConnection/Protocol", "NormalizedScale", ""},
    {"Options/Masters/MasterConnection/Protocol", "InterrogationTimeTags", ""},
    {"Options", "Tags", ""},
    // SimValue, SimRate and SimGroup are read by the simulator (iec104-sim --config).
    {"Options/Tags", "Tag",
     "Name Type masterId IOA Class Log Store Period Init Command CommandIOA Qualifier Select CommandTimeout "
     "SimValue SimRate SimGroup"},
};

// The root's row has an empty parent and must give "Options" without a leading slash, or it would
// not equal the path that pathOf builds.
std::string join(const char* parent, const char* name) {
    return *parent ? std::string(parent) + "/" + name : std::string(name);
}

// Path of `e` from the root ("Options/Masters/MasterConnection").
std::string pathOf(const XMLElement& e) {
    std::string path = e.Name();
    // Stops at the document node, which is a parent but not an element, so the path starts with
    // the root element's name.
    for (const tinyxml2::XMLNode* p = e.Parent(); p != nullptr && p->ToElement() != nullptr; p = p->Parent())
        path = std::string(p->ToElement()->Name()) + "/" + path;
    return path;
}

// Compares the full path with letter case, so the same name under another parent does not count as
// known.
const Element* find(const std::string& path) {
    for (const Element& e : TABLE)
        if (join(e.parent, e.name) == path) return &e;
    return nullptr;
}

// Splits the attribute list of a row: "interval qualifier" gives two names and an empty list gives
// none. Only spaces separate, so a tab in a row would become part of a name.
std::vector<std::string> words(const char* text) {
    std::vector<std::string> out;
    const char* p = text;
    while (*p) {
        while (*p == ' ') ++p;
        const char* start = p;
        while (*p && *p != ' ') ++p;
        if (p > start) out.emplace_back(start, p);
    }
    return out;
}

// Letters added, dropped, changed or two neighbours swapped, letter case ignored.
std::size_t distance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i letters of `a` and the first j letters of `b`.
    // The first row and column are the cost of building a word from nothing, and the last cell is
    // the answer.
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    // tolower is undefined for negative values, which a plain char holding a non-ASCII byte can
    // have, hence the cast to unsigned char.
    auto low = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = low(a[i - 1]) == low(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours cost 1 instead of 2: for "Prot" and "Port" the step takes the
            // distance of "P" and "P", which is 0, and adds 1.
            if (i > 1 && j > 1 && low(a[i - 1]) == low(b[j - 2]) && low(a[i - 2]) == low(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

// The distance ignores letter case, so "PORT" is a perfect match for "Port" and yet unknown; the
// extra words tell the user what is wrong with a name that looks right.
std::string suggestion(const std::string& unknown, const std::string& near) {
    std::string s = "did you mean " + near + "?";
    if (strcasecmp(unknown.c_str(), near.c_str()) == 0) s += " names are case-sensitive";
    return s;
}

// What to say about the unknown element `name` below `parentPath`.
std::string elementAdvice(const std::string& name, const std::string& parentPath) {
    // The advice goes from the most to the least specific: a similar name allowed here, then the
    // same name allowed elsewhere, then the list of what is allowed here.
    const std::vector<std::string> known = childNames(parentPath);
    const std::string near = nearest(name, known);
    if (!near.empty()) return " (" + suggestion(name, near) + ")";
    // Needs an exact match and takes the first row that has it. A <T1> placed directly in
    // <Protocol> resembles nothing there, but its row names Timers as the parent, so the note says
    // it belongs in <Timers>. The root's row is passed over because it has no parent to name.
    for (const Element& e : TABLE)
        if (name == e.name && *e.parent) {
            // Only the last part of the parent path is shown; a parent without a slash, such as
            // "Options", is shown whole.
            const char* slash = std::strrchr(e.parent, '/');
            return std::string(" (it belongs in <") + (slash ? slash + 1 : e.parent) + ">)";
        }
    if (known.empty()) return " (this element holds only text)";
    std::string list;
    for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
    return " (known here: " + list + ")";
}

// Unlike elementAdvice, this does not look for the name on other elements; it goes straight from a
// similar name to the list.
std::string attributeAdvice(const std::string& name, const std::string& path) {
    const std::vector<std::string> known = attributeNames(path);
    const std::string near = nearest(name, known);
    if (!near.empty()) return " (" + suggestion(name, near) + ")";
    if (known.empty()) return " (this element has no attributes)";
    std::string list;
    for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
    return " (known here: " + list + ")";
}

// The connection an element inside a <MasterConnection> belongs to, for the note's location.
const XMLElement* connectionOf(const XMLElement& e) {
    // Starts with `e` itself, so a connection is found for its own attributes too. The parent must
    // be <Masters>, so a MasterConnection element elsewhere does not count.
    for (const XMLElement* p = &e; p != nullptr; p = p->Parent() ? p->Parent()->ToElement() : nullptr)
        if (std::strcmp(p->Name(), "MasterConnection") == 0 && p->Parent() && p->Parent()->ToElement() &&
            std::strcmp(p->Parent()->ToElement()->Name(), "Masters") == 0)
            return p;
    return nullptr;
}

// The location parts of a note about `e`: the element path below its
// connection (with the connection entered) or below the root.
std::string locate(const XMLElement& e, ConfigReporter& report, bool& entered) {
    // When `entered` comes back true the caller must call leaveConnection after its note, or later
    // notes would be reported under this connection.
    const std::string path = pathOf(e);
    entered = false;
    if (const XMLElement* c = connectionOf(e)) {
        int id = 0;
        // A missing or non-numeric masterId is passed on as not valid, with the name still given,
        // so the note can be placed all the same.
        const bool idOk = c->QueryIntAttribute("masterId", &id) == tinyxml2::XML_SUCCESS;
        report.enterConnection(idOk, id, c->Attribute("name"));
        entered = true;
        const std::string connection = pathOf(*c);
        // Cuts off the connection's path and the slash after it:
        // .../MasterConnection/Protocol/Timers leaves "Protocol/Timers". For the connection itself
        // nothing is left, and the result is empty.
        return path.size() > connection.size() ? path.substr(connection.size() + 1) : std::string();
    }
    // Outside a connection only the root's name is dropped: "Options/Tags" gives "Tags", and the
    // root itself gives an empty string.
    const auto slash = path.find('/');
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

// `path` must be the path of `e` and have a row in the table; callers check that with find before
// they descend. Attributes are judged before children, and notes are marked as shown nowhere, so
// it depends on the sink whether they appear.
void walk(const XMLElement& e, const std::string& path, ConfigReporter& report) {
    using Severity = ConfigNote::Severity;
    using Shown = ConfigNote::Shown;
    const std::vector<std::string> attributes = attributeNames(path);
    for (const tinyxml2::XMLAttribute* a = e.FirstAttribute(); a != nullptr; a = a->Next()) {
        if (std::find(attributes.begin(), attributes.end(), a->Name()) != attributes.end()) continue;
        const std::string text = "unknown attribute" + attributeAdvice(a->Name(), path) + ": the driver ignores it";
        // Tags are located by their Name through tagNote instead of by element path, since they
        // all share the same one.
        if (path == "Options/Tags/Tag") {
            const char* tag = e.Attribute("Name");
            report.tagNote(Severity::Warning, Shown::Nowhere, "unknown-attribute", a->GetLineNum(), tag ? tag : "",
                           "", a->Name(), text);
            continue;
        }
        bool entered = false;
        const std::string where = locate(e, report, entered);
        // An empty location without a connection means `e` is the root, so its name is put in.
        // With a connection entered, an empty location stands for the connection itself and is
        // left empty.
        report.note(Severity::Warning, Shown::Nowhere, "unknown-attribute", a->GetLineNum(), where.empty() && !entered ? e.Name() : where,
                    a->Name(), text);
        if (entered) report.leaveConnection();
    }
    for (const XMLElement* child = e.FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
        const std::string childPath = path + "/" + child->Name();
        // Only known elements are entered. An unknown one gets a single note for its whole
        // subtree, because nothing below it could have a row in the table.
        if (find(childPath) != nullptr) {
            walk(*child, childPath, report);
            continue;
        }
        bool entered = false;
        // Locates the parent `e`, not the child: the unknown name is in the text, while the line
        // number comes from the child.
        const std::string where = locate(e, report, entered);
        report.note(Severity::Warning, Shown::Nowhere, "unknown-element", child->GetLineNum(), where, "",
                    std::string("unknown element <") + child->Name() + ">" + elementAdvice(child->Name(), path) +
                        ": the driver ignores it and everything in it");
        if (entered) report.leaveConnection();
    }
}

}  // namespace

const std::vector<Element>& table() { return TABLE; }

// Returns an empty string when nothing is close enough. An exact name has distance 0 and would be
// returned as well, so callers that look for misspellings leave out known names first.
std::string nearest(const std::string& unknown, const std::vector<std::string>& known) {
    std::string best;
    std::size_t bestDistance = 0;
    for (const std::string& k : known) {
        const std::size_t d = distance(unknown, k);
        // Short names tolerate fewer changes: one up to three letters, two up to six, three beyond
        // that.
        const std::size_t allowed = k.size() <= 3 ? 1 : k.size() <= 6 ? 2 : 3;
        // The second test refuses a match in which no letter is shared: "K" and "W" differ by 1,
        // which is allowed for a short name, but 1 is also the whole length.
        if (d > allowed || d >= std::max(unknown.size(), k.size())) continue;
        // On equal distance the earlier name stays, so the order of the table rows decides a tie.
        if (best.empty() || d < bestDistance) {
            best = k;
            bestDistance = d;
        }
    }
    return best;
}

std::vector<std::string> childNames(const std::string& path) {
    std::vector<std::string> out;
    for (const Element& e : TABLE)
        if (path == e.parent) out.emplace_back(e.name);
    return out;
}

// A path without a row gives the same empty list as an element without attributes; callers cannot
// tell the two apart from the result.
std::vector<std::string> attributeNames(const std::string& path) {
    const Element* e = find(path);
    return e ? words(e->attributes) : std::vector<std::string>();
}

// Meant for a parent that lacks `wanted`. With "Port" wanted and a <Prot> in the same <Network>,
// the hint points to that element and its line. `wanted` must have a row under this parent, since
// nearest only returns names from that list.
std::string missingChildHint(const XMLElement& parent, const char* wanted) {
    const std::string path = pathOf(parent);
    const std::vector<std::string> known = childNames(path);
    for (const XMLElement* c = parent.FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        // A correctly spelled sibling is no typo, even if it resembles `wanted`.
        if (std::find(known.begin(), known.end(), c->Name()) != known.end()) continue;
        // The wanted name must be the best match, not just a near one, so an element closer to
        // another known name is not blamed. The first that fits ends the search.
        if (nearest(c->Name(), known) == wanted)
            return std::string(" (there is <") + c->Name() + "> on line " + std::to_string(c->GetLineNum()) +
                   ": did you mean " + wanted + "?)";
    }
    return "";
}

// The same search among attributes. Since letter case is ignored in the distance, "MasterID" is
// found when masterId is wanted.
std::string missingAttributeHint(const XMLElement& element, const char* wanted) {
    const std::vector<std::string> known = attributeNames(pathOf(element));
    for (const tinyxml2::XMLAttribute* a = element.FirstAttribute(); a != nullptr; a = a->Next()) {
        if (std::find(known.begin(), known.end(), a->Name()) != known.end()) continue;
        if (nearest(a->Name(), known) == wanted)
            return std::string(" (there is ") + a->Name() + ": did you mean " + wanted + "?)";
    }
    return "";
}

void reportUnknown(const XMLElement& root, ConfigReporter& report) {
    // With a root the table does not know, every name below it would be unknown too, so nothing is
    // reported here.
    if (find(root.Name()) == nullptr) return;
    walk(root, root.Name(), report);
}

}  // namespace ConfigNames
