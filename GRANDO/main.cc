#include "grando.h"

int main(int argc, char** argv) { return grando::grando_main(argc, argv); }
