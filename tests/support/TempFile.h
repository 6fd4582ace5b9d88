// A file in /tmp with given contents, removed when the object goes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

// Creates a uniquely named file in the constructor and deletes it in the destructor, so the path
// is usable only while the object lives.
class TempFile {
public:
    explicit TempFile(const std::string& contents, const std::string& suffix = ".xml") {
        std::string tmpl = "/tmp/iec104-test-XXXXXX" + suffix;
        // mkstemps replaces the X characters in place; the suffix length tells it where they end.
        int fd = mkstemps(&tmpl[0], static_cast<int>(suffix.size()));
        if (fd >= 0) close(fd);
        path_ = tmpl;
        // The unnamed stream closes at the end of this statement, so the contents are written out
        // before the constructor returns.
        std::ofstream(path_, std::ios::binary) << contents;
    }
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
