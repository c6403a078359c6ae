// Flag files: empty files by which the server asks the controller's own
// service to reboot, shut down or open the set-up menu. The flags folder is
// one that other programs may write, so a flag is never written through
// what someone else left under its name: a symbolic link is refused, a FIFO
// or device is refused without blocking, and a file with a second name (a
// hard link) keeps its contents.
#pragma once

// Creates the empty flag file `name` in the settings' flags folder. 0, or
// -1 with one log line naming the file and the cause.
int CreateFlagFile(const char* name);
