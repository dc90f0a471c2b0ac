// Entry of the tray program. For now it only reports its version.
#include <cstdio>

int main() {
  std::fprintf(stderr, "quillory_corvane %s (brand %s)\n", CORVANE_VERSION, CORVANE_BRAND);
  return 0;
}
