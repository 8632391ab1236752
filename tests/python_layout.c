/* Prints the size of DeviceRecord and the offsets of the fields that the Python
 * binding reads, "name value" per line, for the binding's layout test to compare
 * with its ctypes mirror. */
#include <quelta.h>
#include <stddef.h>
#include <stdio.h>

#define FIELD(name) printf(#name " %zu\n", offsetof(DeviceRecord, name))

int main(void) {
    printf("sizeof %zu\n", sizeof(DeviceRecord));
    FIELD(portName);
    FIELD(baudRate);
    FIELD(type);
    FIELD(recvCount);
    FIELD(readCount);
    FIELD(stages);
    FIELD(state);
    FIELD(outCount);
    return 0;
}
