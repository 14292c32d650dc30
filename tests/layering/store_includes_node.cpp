// Built with the store layer's view of the runtime: the node sits above it, so this must not build.
#include "node/node.h"
