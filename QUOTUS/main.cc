#include <cstdio>

#include "quotus.h"

int main() { return nimbo::quotus_main(stderr); }
