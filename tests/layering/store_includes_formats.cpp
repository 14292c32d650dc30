// Built with the store layer's view of the runtime: formats sit below it, so this builds.
#include "formats/walker.h"
#include "store/record_store.h"
