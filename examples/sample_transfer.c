/*
 * The minimal XFR32 program: attach one channel, log in, upload a file, list
 * the server directory, download the file again under another name, close.
 *
 *   sample_transfer HOST PORT USER PASSWORD LOCAL_FILE
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xfr32.h"

/* Reads the error text while the channel is still attached, then closes the channel and releases
   the library, so a caller in main only has to return the 1 it gets. Use it only after xfrAttach
   has succeeded. */
static int fail(const char* what, int32_t code) {
    char text[256];
    xfrErrorText(0, code, text, sizeof text);
    fprintf(stderr, "%s failed: %d %s\n", what, (int)code, text);
    xfrClose(0);
    xfrRelease();
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s HOST PORT USER PASSWORD LOCAL_FILE\n", argv[0]);
        return 2;
    }
    const char* file = argv[5];
    char names[600];
    char listing[8192];
    int32_t result;

    if (xfrAttach(1, 0) < 0) return 1;
    xfrSetInteger(0, XFR_SET_SERVER_PORT, atoi(argv[2]));
    xfrSetInteger(0, XFR_SET_PASSIVE, 1);
    xfrSetInteger(0, XFR_SET_MAX_RESPONSE_WAIT_SECS, 10);

    result = xfrConnect(0, argv[1], argv[3], argv[4]);
    if (result < 0) return fail("connect", result);
    printf("connected to %s:%s as %s\n", argv[1], argv[2], argv[3]);

    result = xfrSetMode(0, 'B');
    if (result < 0) return fail("TYPE I", result);

    result = xfrPutFile(0, file);
    if (result < 0) return fail("upload", result);
    printf("uploaded %s: %d bytes\n", file, (int)xfrGetInteger(0, XFR_GET_FILE_BYTES_SENT));

    /* A result of 0 or more is the length of the listing in bytes, not just a success flag; the
       printf below relies on that. */
    result = xfrGetList(0, XFR_LIST_FULL, listing, (int32_t)sizeof listing);
    if (result < 0) return fail("LIST", result);
    printf("server directory (%d bytes):\n%s", (int)result, listing);

    /* For a.txt the argument becomes a.txt:a.txt.back, so the download lands beside the file that
       was uploaded and does not overwrite it. */
    snprintf(names, sizeof names, "%s:%s.back", file, file);
    result = xfrGetFile(0, names);
    if (result < 0) return fail("download", result);
    printf("downloaded %s.back: %d bytes\n", file, (int)xfrGetInteger(0, XFR_GET_FILE_BYTES_RCVD));

    xfrClose(0);
    xfrRelease();
    return 0;
}
