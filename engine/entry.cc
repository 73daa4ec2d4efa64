#include "engine/main.h"

int main(int argc, char** argv) { return vantik::engineMain(argc, argv); }
