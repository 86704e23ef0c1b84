// The desktop program corvane.
#include "src/lib/lib.h"

int main(int argc, char** argv) { corvane::lib::run(argc, argv); }
