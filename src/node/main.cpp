// The `rezevav` executable: everything it does lives in the node library, so tests drive the
// same code.
#include "node/daemon/entry.h"

int main(int argc, char** argv) { return orvane::node::run_main(argc, argv); }
