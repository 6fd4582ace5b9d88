// iec104-monitor --command TAG=VALUE: sends commands through writeTag and
// follows each one's life until it ends: every step from the event stream
// (iec104_command_status polled for a plug-in without one).
#pragma once

#include <string>
#include <vector>

#include "IEC104MasterPlugin.h"
#include "MonitoredTag.h"

class CommandRun {
public:
    using StatusFn = int (*)(int, IEC104CommandStatus*);
    using ConnectionCountFn = int (*)();
    using ConnectionStatusFn = int (*)(int, IEC104ConnectionStatus*);

    struct Request {
        std::string tag;
        double value = 0.0;
        std::string text;  // as given: "TAG=VALUE"
    };
    // "TAG=VALUE" with a number that is the whole of VALUE; false with one line in `error`.
    static bool parse(const std::string& text, Request& out, std::string& error);

    // The text of an IEC104_COMMAND_* state: "queued", "confirmed", "timed out", ...
    static const char* stateName(int state);

    using OpenFn = int (*)(uint32_t);
    using CloseFn = int (*)();
    using CursorFn = int (*)(IEC104EventCursor*, int);
    using ReadFn = int (*)(IEC104EventCursor*, IEC104Event*, int);

    StatusFn status = nullptr;
    // The event stream; without it the steps are polled from `status`.
    OpenFn eventsOpen = nullptr;
    CloseFn eventsClose = nullptr;
    CursorFn eventsCursor = nullptr;
    ReadFn eventsRead = nullptr;
    ConnectionCountFn connectionCount = nullptr;
    ConnectionStatusFn connectionStatus = nullptr;

    // Sends the commands one after the other, each once its connection is in
    // data transfer (waiting at most `waitSeconds` for it), and writes one
    // line per step to `fd`. 0 when every command was confirmed and, where
    // the outstation terminates commands, terminated; 1 otherwise.
    int run(IDDriver& driver, const std::vector<MonitoredTag>& tags, const std::vector<Request>& requests,
            double waitSeconds, int fd) const;
};
