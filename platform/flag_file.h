// Flag files: empty files by which the server asks the controller's own
// service to reboot, shut down or open the set-up menu, written only as the
// server stops. The flags folder is one that other programs may write, so a
// flag is never written through what someone else left under its name: a
// symbolic link is refused, a FIFO or device is refused without blocking,
// and a file with a second name (a hard link) keeps its contents.
#pragma once

#include <string>
#include <vector>

// Creates the empty flag file `name` in the settings' flags folder. 0, or
// -1 with one log line naming the file and the cause; the file is then kept
// among the unwritten ones.
int CreateFlagFile(const char* name);

// A flag file that could not be written, and why ("Is a directory").
struct UnwrittenFlagFile {
  std::string path;
  std::string cause;
};
// The flag files refused since the start (or the last Forget), oldest first:
// the stop they belonged to still ends, but what it asked of the controller
// will not happen, and the server's exit status says so.
std::vector<UnwrittenFlagFile> UnwrittenFlagFiles();
// Forgets them (tests).
void ForgetUnwrittenFlagFiles();
