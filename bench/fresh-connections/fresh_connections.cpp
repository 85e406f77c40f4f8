// A preload library for the connection-reuse benchmark: every transfer that
// the service adds to its curl multi handle is told to open a new connection
// with a full TLS handshake and to close it afterwards, which is what a
// client without reuse does. The service itself is unchanged; only the
// benchmark loads this (LD_PRELOAD).
#include <curl/curl.h>
#include <dlfcn.h>

extern "C" CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  using AddHandle = CURLMcode (*)(CURLM*, CURL*);
  static const AddHandle real = reinterpret_cast<AddHandle>(dlsym(RTLD_NEXT, "curl_multi_add_handle"));
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  return real(multi, easy);
}
