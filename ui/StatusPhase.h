#pragma once

// The phases of the status window, in the order they come.
enum {
    PHASE_IDLE = 0,
    PHASE_CHECKING = 1,
    PHASE_DOWNLOADING = 2,
};
