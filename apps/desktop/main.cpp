#include "tamberlow/desktop/dispatch.hpp"

int main(int argc, char** argv) {
  return tamberlow::desktop::main_entry(argc, argv);
}
