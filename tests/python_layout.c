/* Prints the sizes of DeviceRecord and QueltaStatus and the offsets of the
 * fields that the Python binding reads, "struct.name value" per line, for the
 * binding's layout test to compare with its ctypes mirrors. */
#include <quelta.h>
#include <stddef.h>
#include <stdio.h>

#define SIZE(type) printf(#type ".sizeof %zu\n", sizeof(type))
#define FIELD(type, name) printf(#type "." #name " %zu\n", offsetof(type, name))

int main(void) {
    SIZE(DeviceRecord);
    FIELD(DeviceRecord, portName);
    FIELD(DeviceRecord, baudRate);
    FIELD(DeviceRecord, type);
    FIELD(DeviceRecord, recvCount);
    FIELD(DeviceRecord, readCount);
    FIELD(DeviceRecord, stages);
    FIELD(DeviceRecord, state);
    FIELD(DeviceRecord, outCount);
    SIZE(QueltaStatus);
    FIELD(QueltaStatus, size);
    FIELD(QueltaStatus, state);
    FIELD(QueltaStatus, lineGone);
    FIELD(QueltaStatus, lineError);
    FIELD(QueltaStatus, received);
    FIELD(QueltaStatus, handedOut);
    FIELD(QueltaStatus, waiting);
    FIELD(QueltaStatus, lost);
    FIELD(QueltaStatus, bytesDiscarded);
    FIELD(QueltaStatus, writeFailures);
    FIELD(QueltaStatus, pendingPairs);
    FIELD(QueltaStatus, reserved);
    FIELD(QueltaStatus, stampDeviceTime);
    FIELD(QueltaStatus, stampMonotonicNs);
    FIELD(QueltaStatus, stampRealtimeNs);
    FIELD(QueltaStatus, stamps);
    return 0;
}
