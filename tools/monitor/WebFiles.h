// The web view's page, script and style sheet, built into the monitor from
// tools/monitor/web (see EmbedWebFiles.cmake).
#pragma once

#include <cstddef>

struct WebFile {
    const char* path;  // "/index.html"
    const char* type;  // Content-Type
    const unsigned char* data;
    std::size_t size;
};

extern const WebFile WEB_FILES[];
extern const std::size_t WEB_FILE_COUNT;
