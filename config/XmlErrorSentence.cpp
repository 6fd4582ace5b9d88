#include "config/XmlErrorSentence.h"

#include <tinyxml2.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace XmlErrorSentence {

namespace {

struct Open {
    std::string name;
    int line;
};

bool nameChar(char c) {
    return !std::isspace(static_cast<unsigned char>(c)) && c != '>' && c != '/' && c != '\0';
}

// Finds the first fault in the nesting of elements; "" when the nesting is sound.
std::string nesting(const std::string& text, int& line) {
    std::vector<Open> open;
    int at = 1;
    std::size_t i = 0;
    const std::size_t n = text.size();
    // Moves past `end` from i, counting lines; false when the file ends first.
    auto skipPast = [&](const char* end) {
        const std::size_t found = text.find(end, i);
        const std::size_t stop = found == std::string::npos ? n : found + std::strlen(end);
        for (; i < stop; ++i)
            if (text[i] == '\n') ++at;
        return found != std::string::npos;
    };
    while (i < n) {
        if (text[i] == '\n') ++at;
        if (text[i] != '<') {
            ++i;
            continue;
        }
        const int start = at;
        if (text.compare(i, 4, "<!--") == 0) {
            if (!skipPast("-->")) {
                line = start;
                return "the comment opened on line " + std::to_string(start) + " is never closed with -->";
            }
            continue;
        }
        if (text.compare(i, 9, "<![CDATA[") == 0 || text.compare(i, 2, "<?") == 0 || text.compare(i, 2, "<!") == 0) {
            const char* end = text.compare(i, 9, "<![CDATA[") == 0 ? "]]>" : text.compare(i, 2, "<?") == 0 ? "?>" : ">";
            if (!skipPast(end)) {
                line = start;
                return "the declaration on line " + std::to_string(start) + " is never closed with " + end;
            }
            continue;
        }
        const bool closing = i + 1 < n && text[i + 1] == '/';
        std::size_t p = i + (closing ? 2 : 1);
        const std::size_t nameStart = p;
        while (p < n && nameChar(text[p])) ++p;
        const std::string name = text.substr(nameStart, p - nameStart);
        // The rest of the tag, quoted attribute values included.
        char quote = 0;
        bool empty = false;
        for (; p < n; ++p) {
            const char c = text[p];
            if (c == '\n') ++at;
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                empty = p > i && text[p - 1] == '/';
                break;
            }
        }
        if (p >= n) {
            line = start;
            return "the tag <" + std::string(closing ? "/" : "") + name + "> on line " + std::to_string(start) +
                   " is never closed with >";
        }
        i = p + 1;
        if (name.empty()) {
            line = start;
            return "a '<' on line " + std::to_string(start) + " starts no element name (write &lt; for the character)";
        }
        if (closing) {
            if (open.empty()) {
                line = start;
                return "</" + name + "> on line " + std::to_string(start) + " closes no element";
            }
            if (open.back().name != name) {
                line = start;
                return "the element <" + open.back().name + "> opened on line " + std::to_string(open.back().line) +
                       " is closed by </" + name + "> on line " + std::to_string(start);
            }
            open.pop_back();
        } else if (!empty) {
            open.push_back({name, start});
        }
    }
    if (!open.empty()) {
        int last = at;
        if (!text.empty() && text.back() == '\n') --last;
        line = open.back().line;
        return "the element <" + open.back().name + "> opened on line " + std::to_string(open.back().line) +
               " is not closed before the file ends (line " + std::to_string(last) + ")";
    }
    return "";
}

}  // namespace

std::string explain(const std::string& text, const tinyxml2::XMLDocument& doc, int& line) {
    std::string why = nesting(text, line);
    if (!why.empty()) return why;
    line = doc.ErrorLineNum();
    const std::string on = line > 0 ? " on line " + std::to_string(line) : std::string();
    switch (doc.ErrorID()) {
        case tinyxml2::XML_ERROR_PARSING_ATTRIBUTE:
            return "an attribute" + on + " is not written as name=\"value\"";
        case tinyxml2::XML_ERROR_PARSING_ELEMENT: return "an element" + on + " is not written as <Name ...>";
        case tinyxml2::XML_ERROR_PARSING_TEXT: return "the text" + on + " cannot be read (an unescaped < or &?)";
        case tinyxml2::XML_ERROR_PARSING_COMMENT: return "the comment" + on + " is not written as <!-- ... -->";
        case tinyxml2::XML_ERROR_PARSING_DECLARATION: return "the declaration" + on + " is not written as <?xml ...?>";
        case tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED: return "elements are nested too deeply" + on;
        default: return "the XML cannot be read" + on + " (" + doc.ErrorName() + ")";
    }
}

}  // namespace XmlErrorSentence
