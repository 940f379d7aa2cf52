#include <cstdio>

int main() {
  std::puts("Quelt Desktop " QUELT_VERSION);
  return 0;
}
