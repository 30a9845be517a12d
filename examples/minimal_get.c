/*
 * The smallest complete XFR32 program: attach one channel, connect and log
 * in, download one file, close the session, release the library.
 *
 *   minimal_get HOST PORT USER PASSWORD REMOTE_FILE [LOCAL_FILE]
 *
 * Every call returns 0 or more on success and a negative error code on
 * failure; xfrErrorText turns a code into its text. With AUTO_CALL on (the
 * default) each operation returns when it has ended.
 */
#include <stdio.h>
#include <stdlib.h>

#include "xfr32.h"

static void print_error(const char* what, int32_t code) {
    char text[300];
    xfrErrorText(0, code, text, (int32_t)sizeof text);
    fprintf(stderr, "%s: %s (error %d)\n", what, text, (int)code);
}

int main(int argc, char** argv) {
    char names[600];
    int32_t result;
    int status = 1;

    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: %s HOST PORT USER PASSWORD REMOTE_FILE [LOCAL_FILE]\n", argv[0]);
        return 2;
    }
    /* The transfer's argument is "source:destination". */
    snprintf(names, sizeof names, "%s:%s", argv[5], argc == 7 ? argv[6] : argv[5]);

    if (xfrAttach(1, 0) < 0) return 1;                /* one channel: number 0 */
    xfrSetInteger(0, XFR_SET_SERVER_PORT, atoi(argv[2]));
    xfrSetInteger(0, XFR_SET_PASSIVE, 1);             /* PASV data connections */

    result = xfrConnect(0, argv[1], argv[3], argv[4]);
    if (result < 0) {
        print_error("connect", result);
    } else if ((result = xfrSetMode(0, 'B')) < 0) {   /* TYPE I: bytes unchanged */
        print_error("TYPE I", result);
    } else if ((result = xfrGetFile(0, names)) < 0) {
        print_error("download", result);
    } else {
        printf("%s: %d bytes\n", argv[5], (int)xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD));
        status = 0;
    }

    xfrClose(0);    /* QUIT; also right after a failed connect */
    xfrRelease();
    return status;
}
