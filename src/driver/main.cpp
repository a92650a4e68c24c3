/*
 * Hands the arguments to RunMain and returns its result as exit status.
 */
#include "driver/run.h"

int main(int argc, char** argv) {
  return mapdriver::RunMain(argc, argv);
}
