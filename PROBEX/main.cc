#include <cstdio>

#include "probex.h"

// Arguments are ignored.
int main() { return nimbo::probex_main(stdout, stderr); }
