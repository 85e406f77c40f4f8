#include "log/logger.h"
int main() {
  brinmoor::log::T("main").Inff("Starting server on %s", ":7120");
  return 0;
}
