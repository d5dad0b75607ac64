#include "app/run.h"

int kestrin::run(int, char**) { return 0; }
