// SPDX-License-Identifier: MIT
// The application shell's quit routine, also the tracker's done callback.
#pragma once

// Asks the main loop to end; any number of calls have the effect of one.
void app_quit(void);
