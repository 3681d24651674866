// velumo: the desktop program.
#include "ui/application.h"

int main(int argc, char** argv) { return velumo::startApplication(argc, argv); }
