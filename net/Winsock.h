#pragma once

#include <windows.h>
#include <winsock.h>

#include "core/Handles.h"

// The Windows Sockets 1.1 functions that the connection uses, from
// WSOCK32.DLL in the system folder, loaded on first use. WSOCK32 is not
// among the DLLs that Windows always takes from there, so it is not
// imported the plain way, which would look in the updater's folder first.
struct CWinsock {
    decltype(&::WSAStartup) WSAStartup;
    decltype(&::WSACleanup) WSACleanup;
    decltype(&::socket) socket;
    decltype(&::inet_addr) inet_addr;
    decltype(&::gethostbyname) gethostbyname;
    decltype(&::gethostbyaddr) gethostbyaddr;
    decltype(&::htons) htons;
    decltype(&::connect) connect;
    decltype(&::closesocket) closesocket;
    decltype(&::send) send;
    decltype(&::recv) recv;
    decltype(&::select) select;
    decltype(&::ioctlsocket) ioctlsocket;
    decltype(&::WSAGetLastError) WSAGetLastError;
    decltype(&::setsockopt) setsockopt;
    decltype(&::getsockopt) getsockopt;
};

// Null when the library or one of its functions cannot be had.
const CWinsock* Winsock();

// A socket: INVALID_SOCKET is none. Only ever holds one after the library
// was loaded, so closing finds it there.
struct SocketTraits {
    using Handle = SOCKET;
    static Handle None() { return INVALID_SOCKET; }
    static void Close(Handle s) { Winsock()->closesocket(s); }
};
using CSocket = CUnique<SocketTraits>;
