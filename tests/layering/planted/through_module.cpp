// Planted for the layering check: the records through the module's folder.
#include "records/bootvar_records.h"
