#pragma once

// Makes the application object, loads the windows, creates the controller and
// its list of folders, calls the controller's launch handler as the event loop
// starts, and returns the loop's exit status.
int applicationMain(int argc, char **argv);
