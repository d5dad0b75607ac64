/*
 * Hands the process arguments to kestrin::run and returns its result.
 */
#include "app/run.h"

int main(int argc, char** argv) { return kestrin::run(argc, argv); }
