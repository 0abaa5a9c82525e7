// The quillstep executable. The desktop shell is not built yet, so every start goes to the
// native host, which answers its command-line flags.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("Embedded service: the desktop application is not built yet\n", stderr);
  return 1;
}
