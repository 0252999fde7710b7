#include "launcher_main.h"

int main(int argc, char** argv) { return kx::launcher::Main(argc, argv); }
