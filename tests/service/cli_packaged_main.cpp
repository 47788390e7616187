/* bootvarctl as tools/main.cpp makes it, with the packaged service's socket
 * this test build names (a folder of the build tree). */
#include "bootvarctl.h"

int main(int argc, char **argv) {
    return bootvarctl_run_packaged(argc, argv, BOOTVAR_PACKAGED_SOCKET);
}
