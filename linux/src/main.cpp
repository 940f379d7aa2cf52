#include "app/run.hpp"

int main(int argc, char** argv) {
  return quelt::app::run(argc, argv);
}
