#include "ombrix.h"

int main(int argc, char** argv) { return ombrix::ombrix_main(argc, argv); }
