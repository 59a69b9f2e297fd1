#include "app/cli.h"

int main(int argc, char **argv) { return tessarin::app::tessarin_main(argc, argv); }
