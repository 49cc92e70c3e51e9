#include "Surfex/driver.h"

int main(int argc, char** argv) { return surfex::RunSurfex(argc, argv); }
