// Planted for the layering check: includes nothing of the tree.
#include <stdio.h>
