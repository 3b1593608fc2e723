// quillon: a relay between TCP/IP and one RS-232C serial port.
#include "app/CommandLine.h"
#include "app/RelayApp.h"
#include "platform/ProcessSetup.h"
#include "platform/StandardError.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    PrepareProcess();
    // Everything on the command line is settled before anything starts: a
    // refused option leaves no file behind.
    const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (line.action) {
    case CommandLine::Action::Help:
        std::fputs(kUsageText, stdout);
        return 0;
    case CommandLine::Action::Version:
        std::printf("quillon %s\n", QUILLON_VERSION);
        return 0;
    case CommandLine::Action::Refuse:
        SayOnStandardError(line.refusal);
        return 2;
    case CommandLine::Action::Run:
        break;
    }
    return theApp.InitInstance(argc, argv, line.options);
}
