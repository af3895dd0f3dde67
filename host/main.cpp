/*
 * Runs the program through serviceModule; the result of entry() is the exit status.
 */
#include "service_module.h"

int main() { return serviceModule.entry(); }
