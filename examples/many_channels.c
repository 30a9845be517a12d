/*
 * Several downloads at once on one thread: one channel per file, each with
 * AUTO_CALL off, all advanced by one loop of xfrDriver calls.
 *
 *   many_channels HOST PORT USER PASSWORD FILE...
 *
 * Each FILE (up to 32; "REMOTE:LOCAL" to rename) arrives in the current
 * directory. Each xfrDriver call runs one short step of one channel and
 * returns at once, so the loop pauses only after a round of calls in which
 * no channel moved: while data flows the channels are driven back to back,
 * and while every one of them waits for its server the loop does not spin.
 */
#include <stdio.h>
#include <stdlib.h>

#include "xfr32.h"

enum { kMostChannels = 32, kOnlyWaited = 9999 };

static void print_error(int32_t channel, const char* what, int32_t code) {
    char text[300];
    xfrErrorText(channel, code, text, (int32_t)sizeof text);
    fprintf(stderr, "%s: %s (error %d)\n", what, text, (int)code);
}

int main(int argc, char** argv) {
    int32_t state[kMostChannels];   /* what each channel's last call returned */
    uint32_t seen[kMostChannels];   /* its byte counter after that call */
    int busy[kMostChannels];
    int count = argc - 5, running = 0, status = 0;

    if (count < 1 || count > kMostChannels) {
        fprintf(stderr, "usage: %s HOST PORT USER PASSWORD FILE... (1 to %d files)\n", argv[0], kMostChannels);
        return 2;
    }
    if (xfrAttach(count, 0) < 0) return 1;

    /* Logging in with AUTO_CALL on keeps this part short; the downloads are
     * started with it off, so each call only starts its operation. */
    for (int ch = 0; ch < count; ++ch) {
        int32_t r;
        busy[ch] = 0;
        xfrSetInteger(ch, XFR_SET_SERVER_PORT, atoi(argv[2]));
        xfrSetInteger(ch, XFR_SET_PASSIVE, 1);
        r = xfrConnect(ch, argv[1], argv[3], argv[4]);
        if (r == 0) r = xfrSetMode(ch, 'B');
        if (r < 0) {
            print_error(ch, argv[5 + ch], r);
            status = 1;
            continue;
        }
        xfrSetInteger(ch, XFR_SET_AUTO_CALL, 0);
        busy[ch] = 1;
        ++running;
    }
    for (int ch = 0; ch < count; ++ch) {
        if (!busy[ch]) continue;
        state[ch] = xfrGetFile(ch, argv[5 + ch]);
        seen[ch] = 0;
        if (state[ch] < 0) {
            print_error(ch, argv[5 + ch], state[ch]);
            busy[ch] = 0;
            --running;
            status = 1;
        }
    }

    while (running > 0) {
        int moved = 0, slept = 0;
        for (int ch = 0; ch < count; ++ch) {
            int32_t r;
            uint32_t bytes;
            if (!busy[ch]) continue;
            r = xfrDriver(ch);
            bytes = (uint32_t)xfrGetInteger(ch, XFR_GET_FILE_BYTES_RCVD);
            if (r <= 0) {   /* 0: the file is there; negative: it failed */
                busy[ch] = 0;
                --running;
                moved = 1;
                if (r < 0) {
                    print_error(ch, argv[5 + ch], r);
                    status = 1;
                } else {
                    printf("%s: %lu bytes\n", argv[5 + ch], (unsigned long)bytes);
                }
            } else if (r == kOnlyWaited) {
                slept = 1;   /* the call found nothing to run and slept */
            } else if (r != state[ch] || bytes != seen[ch]) {
                moved = 1;   /* a new state, or data moved */
            }
            state[ch] = r;
            seen[ch] = bytes;
        }
        /* A round that moved nothing: every channel waits for its server. */
        if (!moved && !slept) xfrSleep(1);
    }

    for (int ch = 0; ch < count; ++ch) {
        xfrSetInteger(ch, XFR_SET_AUTO_CALL, 1);
        xfrClose(ch);
    }
    xfrRelease();
    return status;
}
