// The system headers of the BSD socket calls, which each system keeps in its own place. Only
// the socket layer's own .cpp files (and their tests) include this.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
// In this order: each needs the ones before (the routing tables of iphlpapi.h only appear
// after ws2tcpip.h).
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
