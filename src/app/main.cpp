// quillon: a relay between TCP/IP and one RS-232C serial port.
#include "app/RelayApp.h"
#include "platform/ProcessSetup.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kUsage[] =
    "Usage: quillon [OPTION]... [INSTANCE]\n"
    "Relays raw bytes between TCP/IP clients (or one server) and a serial port.\n"
    "\n"
    "INSTANCE names this relay's settings file (MarletINSTANCE.ini) and log\n"
    "folder (LogINSTANCE) in the current directory; without it the lowest free\n"
    "number from 1 to 9 is used.\n"
    "\n"
    "Options:\n"
    "  --headless        run without a window: the relay connects at start and\n"
    "                    again while it is down, and prints every log line to\n"
    "                    standard output; SIGINT or SIGTERM saves the settings\n"
    "                    and ends it (also chosen when there is no display)\n"
    "  --snapshot FILE   write a PNG picture of the window as it starts, then end\n"
    "  -h, --help        show this help and end\n"
    "  --version         show the version and end\n";

}  // namespace

int main(int argc, char** argv) {
    PrepareProcess();
    RelayOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("quillon %s\n", QUILLON_VERSION);
            return 0;
        }
        if (a == "--headless") {
            options.headless = true;
        } else if (a == "--snapshot") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quillon: --snapshot needs a file name\n");
                return 2;
            }
            options.snapshotPath = argv[++i];
        } else if (a.rfind('-', 0) == 0) {
            std::fprintf(stderr, "quillon: unknown option '%s' (see --help)\n", a.c_str());
            return 2;
        } else {
            options.args.push_back(a);
        }
    }
    return theApp.InitInstance(argc, argv, options);
}
