#include <cstdio>

int main(int argc, char** argv) {
    std::fprintf(stderr, "usage: velumo-cli serve|send|probe\n");
    return 2;
}
