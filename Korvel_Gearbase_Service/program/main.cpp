// The device service process on the real HID backend (hidraw + udev).
#include "Korvel_Gearbase_Service/ServiceMain.h"
#include "Platform/CommandLine/CommandLine.h"

// Hands the command line to the parser and ends with its status when it gives one; otherwise
// limits the malloc arenas before the service runs, whose return value becomes the exit status.
int main(int argc, char** argv) {
    platform::commandline::Parser parser(
        "Korvel_Gearbase_Service",
        "The device service: serves the headset bases connected on hidraw to the Korvel programs of\n"
        "this user. Their agent starts it on demand.");
    parser.note("KORVEL_XPC_SERVICE: the name it serves under (set by the client that starts it).");
    if (auto exit = parser.parse(argc, argv)) return *exit;
    gearbaseservice::limitMallocArenas();
    return gearbaseservice::runService({});
}
