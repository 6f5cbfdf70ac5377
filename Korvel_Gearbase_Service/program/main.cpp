// The device service process on the real HID backend (hidraw + udev).
#include "Korvel_Gearbase_Service/ServiceMain.h"

int main() {
    gearbaseservice::limitMallocArenas();
    return gearbaseservice::runService({});
}
