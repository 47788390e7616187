// Planted for the layering check: another component's header from the root.
#include "service/src/store.h"
