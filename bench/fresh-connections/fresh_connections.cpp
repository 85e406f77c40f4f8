// A preload library for the connection-reuse benchmark: every exchange of
// the service opens a new connection to the model with a full TLS handshake,
// which is what a client without reuse does. The service is unchanged; only
// the benchmark loads this (LD_PRELOAD). It works on the two things the
// service's client does to reuse: before it takes a pooled connection it
// looks at the socket once (recv with MSG_PEEK), which here always finds the
// peer gone, so the connection is closed and a new one made; and it keeps
// the TLS sessions the server gives (the callback it sets with
// SSL_CTX_sess_set_new_cb, which here is never set, and SSL_get1_session,
// which here gives none).
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/types.h>

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  using Recv = ssize_t (*)(int, void*, size_t, int);
  static const Recv real = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
  if (flags & MSG_PEEK) return 0;  // "closed by the peer"
  return real(fd, buf, n, flags);
}

extern "C" SSL_SESSION* SSL_get1_session(SSL*) { return nullptr; }

extern "C" void SSL_CTX_sess_set_new_cb(SSL_CTX*, int (*)(SSL*, SSL_SESSION*)) {}
