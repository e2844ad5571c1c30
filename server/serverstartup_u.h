#pragma once
// Brings the daemon up and down in a fixed order. Both run once, in the daemon's main thread.

// True when the process frame is up (also when no virtual server runs); false when server.ini,
// the storage or the settings cannot be read. Other exceptions pass to the caller.
bool Start_Server();
// Takes down what Start_Server made, last made first, and closes the log.
void Stop_Server();
