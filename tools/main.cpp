/* bootvarctl: the administrator's client of the boot-variable service. */
#include "bootvarctl.h"

int main(int argc, char **argv) {
    return bootvarctl_run_packaged(argc, argv, BOOTVAR_PACKAGED_SOCKET);
}
