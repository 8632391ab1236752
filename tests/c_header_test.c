/* Compiled as C11: the public header is plain C and the library links from C. */
#include <stdio.h>
#include <string.h>

#include "quelta.h"

int main(void) {
    if (GetLibVersion()[0] != '\0') {
        fprintf(stderr, "version before Init is not empty\n");
        return 1;
    }
    if (Init() != 0 || strcmp(GetLibVersion(), "1031") != 0) {
        fprintf(stderr, "Init or GetLibVersion failed\n");
        return 1;
    }
    if (sizeof(Sample) != 16 || StateStopped != 5 || CmdType != 0x0B) {
        fprintf(stderr, "header types differ\n");
        return 1;
    }
    int count = -1;
    if (GetCurrent(1, &count) != NULL || count != 0) {
        fprintf(stderr, "GetCurrent on an unopened handle\n");
        return 1;
    }
    printf("quelta %s\n", GetLibVersion());
    return 0;
}
