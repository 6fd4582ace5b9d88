// The plug-in's own translation unit: the entry points and the tag access
// functions come from the core archives, linked whole.
#include "IEC104MasterPlugin.h"
