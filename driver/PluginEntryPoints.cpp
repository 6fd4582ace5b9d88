// The plain-named entry points a host looks up with dlsym.
#include "IEC104MasterPlugin.h"
#include "driver/IEC60870_5_104_Master.h"

extern "C" {

IDDriver* create() { return new IEC60870_5_104_Master(); }

void destroy(IDDriver* driver) { delete driver; }

void resetDriver(IDDriver* driver) {
    if (driver == nullptr) return;
    driver->stop();
    driver->onHotReload();
}
}
