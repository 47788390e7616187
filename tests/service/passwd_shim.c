/* Test-only: user names the test can renumber, loaded with LD_PRELOAD into
 * the service. getpwnam() answers a name listed in the file named by
 * BOOTVAR_TEST_PASSWD (lines "name:uid") with that uid, read anew at each
 * call, and asks the real one for every other name: a test can then change
 * what a name in the allowed users means between two reloads, as an
 * administrator renumbering or replacing an account would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct passwd *getpwnam(const char *name) {
    static struct passwd pw;
    static char pw_name[64];
    const char *file = getenv("BOOTVAR_TEST_PASSWD");
    FILE *f = file ? fopen(file, "re") : NULL;
    char line[128];
    while (f && fgets(line, sizeof line, f)) {
        char *colon = strchr(line, ':');
        if (!colon) continue;
        *colon = '\0';
        if (strcmp(line, name) != 0 || strlen(line) >= sizeof pw_name) continue;
        fclose(f);
        memset(&pw, 0, sizeof pw);
        strcpy(pw_name, line);
        pw.pw_name = pw_name;
        pw.pw_passwd = (char *)"x";
        pw.pw_uid = (uid_t)strtoul(colon + 1, NULL, 10);
        pw.pw_gid = pw.pw_uid;
        pw.pw_dir = (char *)"/nonexistent";
        pw.pw_shell = (char *)"/usr/sbin/nologin";
        return &pw;
    }
    if (f) fclose(f);
    struct passwd *(*real)(const char *) = (struct passwd * (*)(const char *))
        dlsym(RTLD_NEXT, "getpwnam");
    return real(name);
}
