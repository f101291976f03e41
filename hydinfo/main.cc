/*
 * Hands the command-line arguments to the program and returns its exit status.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "hydinfo.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return hydinfo::run(args, stdout, stderr);
}
