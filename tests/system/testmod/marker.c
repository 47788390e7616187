/*
 * A library whose only code is a constructor that appends MARKER_NAME and a
 * newline to the file named by BOOTVAR_TEST_MARKER: the agent's tests see
 * from that file which of two files the agent really loaded.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void marker_loaded(void) {
    const char *file = getenv("BOOTVAR_TEST_MARKER");
    if (!file) return;
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static const char line[] = MARKER_NAME "\n";
    ssize_t n = write(fd, line, strlen(line));
    (void)n;
    close(fd);
}
