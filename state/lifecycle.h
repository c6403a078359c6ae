// Device lifecycle: data blocks by device type, the two-stage destroy (mark
// dead and free the parts now, unlink and free the record when reaped), and
// the main-loop passes that follow the transmitter table's request flags.
// State processor thread only, under DBImageMutex.
#pragma once

#include <cstddef>

struct Device;

// Size of the zeroed data block a device of this type gets (0: none).
size_t DeviceDataSize(int device_type);

// Gives the device its data block (the engine's initialize_device_data seam).
void InitializeDeviceData(Device* device);
// Installs InitializeDeviceData into the engine's hooks.
void InstallDeviceLifecycleHooks();

// Marks the device dead, offers 1560 to each machine, frees its parts; with
// free_record set (a co-device, in no list) frees the record too.
void DeallocateDevice(Device* device, int free_record);
// Unlinks and frees every dead device of the device list.
void RemoveDeadDevices();

// Destroys and makes transmitter devices whose flags are raised (only when
// UpdateTransmitterDevices is set), then clears that flag.
void ReInstantiateTransmitters();
void InstantiateTransmitter(int index);
void DestroyTransmitter(int index);

// Queue 1065 / 1592 to each transmitter whose leaving / zones flag is raised.
void CheckTransmitterLeaving();
void CheckTransmitterZoneChanges();
