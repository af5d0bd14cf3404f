/* Preloaded into h2load, which speaks HTTP/2 over TLS only when ALPN chose
 * "h2". vesk-web offers no ALPN and takes HTTP/2 by its preface: when the
 * server selected nothing, the shim reports "h2", so h2load sends the preface
 * right away. The bytes on the wire are those of any prior-knowledge client;
 * against a server that does select "h2" the shim changes nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>

typedef struct ssl_st SSL;

void SSL_get0_alpn_selected(const SSL *ssl, const unsigned char **data, unsigned int *len) {
    static void (*real)(const SSL *, const unsigned char **, unsigned int *);
    if (!real) real = (void (*)(const SSL *, const unsigned char **, unsigned int *))dlsym(
                   RTLD_NEXT, "SSL_get0_alpn_selected");
    real(ssl, data, len);
    if (*len == 0) {
        *data = (const unsigned char *)"h2";
        *len = 2;
    }
}
