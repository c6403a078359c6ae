// The push relay's log: the server starts the relay under screen, which
// appends everything the relay prints to this file in the server's working
// folder; the relay reads the file's end back, so that a failure repeated
// at each restart is written only once.
#pragma once

inline constexpr const char kPushRelayLog[] = "pushrelay.log";
