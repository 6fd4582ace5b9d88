// A sentence a person reads for a file that is not well-formed XML, in place
// of the XML library's error dump.
#pragma once

#include <string>

namespace tinyxml2 {
class XMLDocument;
}

namespace XmlErrorSentence {

// Why `text` (the file's content) is not well-formed, for a document that
// failed to parse: the element closed by the wrong end tag, an element never
// closed, an end tag that closes nothing, a tag or comment never ended; else
// the library's finding in words. `line` is set to the line at fault.
std::string explain(const std::string& text, const tinyxml2::XMLDocument& doc, int& line);

}  // namespace XmlErrorSentence
