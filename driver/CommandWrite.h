#pragma once

// writeTag: on a command tag the command is queued on its connection (true)
// or refused with one line on standard error naming the tag and the reason
// (false); on any other tag, and for an index that names no tag, true and
// nothing else.
bool writeCommandTag(int hostIndex, double value);
