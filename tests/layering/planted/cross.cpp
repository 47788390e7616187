// Planted for the layering check: another component's header by a relative path.
#include "../../../service/src/store.h"
