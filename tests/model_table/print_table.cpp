// Prints the README's model table (scripts/model-table writes it in).
#include <iostream>

#include "core/model_table.h"

int main() {
  std::cout << bexlo::models::markdown_table();
  return 0;
}
