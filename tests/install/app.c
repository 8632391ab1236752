/* A host program built against an installed quelta: prints the library version. */
#include <quelta.h>
#include <stdio.h>

int main(void) {
    Init();
    printf("%s\n", GetLibVersion());
    return 0;
}
