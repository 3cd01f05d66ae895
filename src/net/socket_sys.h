// The system headers of the BSD socket calls, which each system keeps in its own place. Only
// the socket layer's own .cpp files (and their tests) include this.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h, which they need.
#include <iphlpapi.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
