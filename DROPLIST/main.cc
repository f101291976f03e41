#include "droplist.h"

int main(int argc, char** argv) {
  nimbo::State st(nimbo::Revision::k32);
  return droplist::run(st, argc, argv, droplist::Options{});
}
