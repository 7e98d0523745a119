// Initializes and waits until the resend of the previous process's reports has emptied the dump
// folder; no crash.
#include "crash_host.h"

int main() { return gorse_crash_test::runHost(nullptr); }
