/*
 * Fills one table of function pointers from wsock32.dll on the first call of Winsock() and hands
 * that same table to later callers. One missing function makes the whole table unavailable, so a
 * caller gets a complete set or null.
 */
#include "net/Winsock.h"

#include "core/SystemLibrary.h"

namespace {

bool Load(CWinsock* api) {
    HMODULE dll = LoadSystemLibrary("wsock32.dll");
    // The chain stops at the first name that fails; the pointers after it stay null.
    return ResolveFunction(dll, "WSAStartup", &api->WSAStartup) && ResolveFunction(dll, "WSACleanup", &api->WSACleanup) &&
           ResolveFunction(dll, "socket", &api->socket) && ResolveFunction(dll, "inet_addr", &api->inet_addr) &&
           ResolveFunction(dll, "gethostbyname", &api->gethostbyname) &&
           ResolveFunction(dll, "gethostbyaddr", &api->gethostbyaddr) && ResolveFunction(dll, "htons", &api->htons) &&
           ResolveFunction(dll, "connect", &api->connect) && ResolveFunction(dll, "closesocket", &api->closesocket) &&
           ResolveFunction(dll, "send", &api->send) && ResolveFunction(dll, "recv", &api->recv) &&
           ResolveFunction(dll, "select", &api->select) && ResolveFunction(dll, "ioctlsocket", &api->ioctlsocket) &&
           ResolveFunction(dll, "WSAGetLastError", &api->WSAGetLastError) &&
           ResolveFunction(dll, "setsockopt", &api->setsockopt) && ResolveFunction(dll, "getsockopt", &api->getsockopt);
}

}  // namespace

const CWinsock* Winsock() {
    // First called on the window thread, by the first Connect, before any
    // worker exists.
    static CWinsock api;
    // The outcome is kept as well, so a failed load is not tried again.
    static const bool loaded = Load(&api);
    return loaded ? &api : nullptr;
}
