/*
 * Runs updaterMain and returns its result as the exit code.
 */
#include "UpdaterApp.h"

int main(int argc, char** argv) { return updaterMain(argc, argv); }
