/*
 * bootvarctl as a library (bootvarctl_lib): the program's main and the CLI
 * fuzz target both run the whole command line through this one call.
 */
#ifndef BOOTVARCTL_H
#define BOOTVARCTL_H

/* Runs one command line (argv[0] is the program); returns the exit status:
 * 0 success, 1 the service refused or could not be reached, 2 bad usage or
 * bad input (nothing was sent). Each call starts from a fresh context. */
int bootvarctl_run(int argc, char **argv);

/* The same, with packaged_socket as the packaged service's socket that an
 * error names when this user's own default finds no service (the program
 * passes the path it was built with). */
int bootvarctl_run_packaged(int argc, char **argv, const char *packaged_socket);

#endif
