#pragma once

class CHttpGet;

// Releases a download from the window thread, also from inside the handler
// of its last notification. Its worker still touches the object after that
// notification returns, so the delete waits until the worker has ended,
// checked by a thread timer; the window thread never blocks on it.
void ReleaseDownload(CHttpGet* download);
