// The floor for the program's instruction count: thirteen lines through std::cout with
// std::endl, and nothing else.
#include <iostream>

int main() {
  for (int line = 0; line < 13; ++line) std::cout << "Line " << line << std::endl;
  return 0;
}
