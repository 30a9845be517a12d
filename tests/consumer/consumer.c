/* Attaches, prints the library's version and build, releases. */
#include <stdio.h>

#include "xfr32.h"

int main(void) {
    int32_t version;
    int32_t build;
    if (xfrAttach(1, 0) <= 0) {
        fprintf(stderr, "xfrAttach failed\n");
        return 1;
    }
    version = xfrGetInteger(0, XFR_GET_VERSION);
    build = xfrGetInteger(0, XFR_GET_BUILD);
    xfrRelease();
    /* Bits 0 to 3, bits 4 to 7 and the rest each hold one number, so 291 (0x123) prints as 1.2.3. */
    printf("XFR32 %d.%d.%d build %d\n", (int)(version >> 8), (int)((version >> 4) & 15), (int)(version & 15),
           (int)build);
    /* A version of 0 or less fails the run. */
    return version > 0 ? 0 : 1;
}
