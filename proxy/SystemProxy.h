#pragma once

// Finds the way to the update server that the user's Windows is set to use,
// as Windows programs do, through WinHTTP (loaded at run time from the
// system folder): the automatic configuration (auto-detection or a script
// by URL) when it is set and answers, else the user's proxy list with its
// bypass list, else the machine's WinHTTP setting, else direct. Without
// WinHTTP, direct.
//
// Loading the library and auto-detection take a while, so the first lookup
// runs on a thread of its own from the start of the run, beside the
// window's making; the first request takes its result, waiting at most the
// wait limit (then it goes direct). Later requests ask the automatic
// configuration again for their own URL, on a thread of their own, for at
// most the wait limit too (then the first answer stands). The window thread
// answers its messages throughout (core/Waiting.h).

#include <cstdint>

#include "proxy/ProxyList.h"

// Starts the lookup for the server's URL of path. Once, on the window
// thread, before the first ChooseProxy.
// secure: the URL asked about is https://, and the lists are read for it.
void StartProxyLookup(const char* host, int32_t port, const char* path, uint32_t waitLimitMs, bool secure = false);

// The routes for a request of path on host and port (the lookup's server,
// or where a redirect leads), in the order to try them; writes the "proxy"
// line of the log. On the window thread, which answers its messages while
// it waits.
ProxyDecision ChooseProxy(const char* host, int32_t port, const char* path);

// For a run that ends while the first ChooseProxy waits for the lookup (its
// window closed): that request's "proxy" line, with lookup=window_closed and
// what the lookup was waiting for. Nothing when no such wait is on.
void LogUnfinishedProxyLookup();
