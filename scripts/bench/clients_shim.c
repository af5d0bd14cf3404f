/* Preloaded into a load tool: its TCP connections to 127.0.0.1 come from the
 * loopback addresses 127.0.0.2 to 127.0.0.33 in turn, two of them from each
 * as a browser's would, so that the load is that of many clients. The server
 * bounds what one client (one address) may make it hold, and a load tool's
 * 64 HTTP/2 connections of 10 streams from one address would pass it. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <sys/socket.h>

enum { kClients = 32 };

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    static int (*real)(int, const struct sockaddr*, socklen_t);
    static atomic_uint next;
    if (!real) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
    const struct sockaddr_in* to = (const struct sockaddr_in*)addr;
    if (addr->sa_family == AF_INET && len >= sizeof *to &&
        to->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        struct sockaddr_in from = {.sin_family = AF_INET};
        unsigned n = atomic_fetch_add(&next, 1) / 2 % kClients;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + n);
        /* A socket bound already keeps its address. */
        bind(fd, (const struct sockaddr*)&from, sizeof from);
    }
    return real(fd, addr, len);
}
