// The program's entry: parses the command line and runs the command.
#pragma once

namespace tessarin::app {

int tessarin_main(int argc, char **argv);

}  // namespace tessarin::app
