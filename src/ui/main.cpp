// velumo: the desktop program.
#include "platform/malloc_arenas.h"
#include "ui/application.h"

int main(int argc, char** argv) {
    velumo::limitMallocArenas();
    return velumo::startApplication(argc, argv);
}
