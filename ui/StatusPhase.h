#pragma once

#include <cstdint>

// The phases of the status window, in the order they come.
enum {
    PHASE_IDLE = 0,
    PHASE_CHECKING = 1,
    PHASE_DOWNLOADING = 2,
};

// What each phase shows, in one table: the window's painting, its repaints
// and what a screen reader is told (its children) all read it, so that a
// new phase is a row here.
struct StatusPhaseRow {
    const char* text;  // printf format of the text (%d: the server's version); null: none shown
    bool bar;          // the progress bar, and its accessible child
};

inline StatusPhaseRow PhaseRow(int32_t phase) {
    switch (phase) {
    case PHASE_CHECKING:
        return {"Stoneleaf is checking for updates...", false};
    case PHASE_DOWNLOADING:
        return {"Downloading Version %d", true};
    default:
        return {nullptr, false};
    }
}
