/*
 * Hands the command line to RunQuendar and exits with its result.
 */
#include "sfmkit/exe/sfmkit.h"

int main(int argc, char** argv) { return sfmkit::RunQuendar(argc, argv); }
