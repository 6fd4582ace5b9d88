#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

// A tag's name in 8 octets: the text, NUL-terminated, either in a pool of
// the tag manager's storage, which outlives the tag (a parsed connection's
// names side by side), or, for a tag made on its own, in a block the name
// owns. Reads like the string it was made from.
class TagName {
public:
    // Owns a copy of `text`.
    explicit TagName(const std::string& text) : bits(reinterpret_cast<uintptr_t>(copy(text))) {}
    // Refers to `pooled`, which must outlive the name and start at an even address.
    static TagName inPool(const char* pooled) { return TagName(reinterpret_cast<uintptr_t>(pooled) | POOLED); }
    ~TagName() {
        if ((bits & POOLED) == 0) delete[] c_str();
    }
    TagName(const TagName&) = delete;
    TagName& operator=(const TagName&) = delete;

    const char* c_str() const { return reinterpret_cast<const char*>(bits & ~POOLED); }
    const char* data() const { return c_str(); }
    std::size_t size() const { return std::strlen(c_str()); }
    bool empty() const { return *c_str() == '\0'; }
    std::string_view view() const { return std::string_view(c_str()); }
    operator std::string() const { return std::string(c_str()); }

    friend bool operator==(const TagName& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(std::string_view a, const TagName& b) { return a == b.view(); }
    friend bool operator==(const TagName& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const std::string& a, const TagName& b) { return a == b.view(); }
    friend bool operator==(const TagName& a, const char* b) { return std::strcmp(a.c_str(), b) == 0; }
    friend bool operator!=(const TagName& a, const std::string& b) { return !(a == b); }
    friend bool operator!=(const TagName& a, const char* b) { return !(a == b); }
    friend std::string operator+(const std::string& a, const TagName& b) { return a + b.c_str(); }
    friend std::string operator+(std::string&& a, const TagName& b) { return std::move(a) + b.c_str(); }
    friend std::string operator+(const char* a, const TagName& b) { return std::string(a) + b.c_str(); }
    friend std::string operator+(const TagName& a, const std::string& b) { return a.c_str() + b; }
    friend std::string operator+(const TagName& a, const char* b) { return std::string(a.c_str()) + b; }
    friend std::ostream& operator<<(std::ostream& out, const TagName& name) { return out << name.c_str(); }

private:
    static constexpr uintptr_t POOLED = 1;  // not owned (a pool's text is never at an odd address)
    explicit TagName(uintptr_t value) : bits(value) {}
    static char* copy(const std::string& text) {
        char* out = new char[text.size() + 1];
        std::memcpy(out, text.c_str(), text.size() + 1);
        return out;
    }
    uintptr_t bits;
};
