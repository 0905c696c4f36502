// Prints the library version: the smallest program that links against the tree.
#include <cstdio>

#include "kevrilon/core/version.h"

int main() {
  std::printf("kevrilon %s\n", kevrilon::kVersion);
  return 0;
}
