// Resource ids shared by the executables' resource script and the code that
// loads those resources.
#pragma once

// The application icon (window, taskbar, Explorer).
#define SV_IDI_APP 1
