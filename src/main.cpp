#include <cstdio>

int main() {
  std::fputs("service: the service entry is not built yet; the libraries and tests are.\n", stderr);
  return 0;
}
