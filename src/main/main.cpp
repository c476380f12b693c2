#include <cstdio>

int main() {
  std::puts("Quilvo Download Manager: the window is not built yet; the engine and its tests are.");
  return 0;
}
