// Stands in for a newer release in the update tests: says its version, and
// otherwise writes the arguments it was started with into ZE_FAKE_ARGS_FILE,
// one per line.

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("Z-Elmora 0.29.5");
    return 0;
  }
  if (const char* file = std::getenv("ZE_FAKE_ARGS_FILE")) {
    // Written under another name first, so a reader never sees half of it.
    char temp[4096];
    std::snprintf(temp, sizeof temp, "%s.tmp", file);
    if (std::FILE* out = std::fopen(temp, "w")) {
      for (int i = 1; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
      std::fclose(out);
      std::rename(temp, file);
    }
  }
  std::printf("neue Version gestartet mit %d Argumenten\n", argc - 1);
  return 0;
}
