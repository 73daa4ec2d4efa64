#include "tools/ctl.h"

int main(int argc, char** argv) { return vantik::ctlMain(argc, argv); }
