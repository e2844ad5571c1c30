/*
 * Hands the command line to ServerMain and returns its result as exit code.
 */
#include "server_linux.h"

int main(int argc, char** argv) { return ServerMain(argc, argv); }
