#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("Z-Elmora 0.29.4");
    return 0;
  }
  std::fprintf(stderr, "z-elmora: noch nicht gebaut\n");
  return 2;
}
