/* The simulator routing helper: loaded into every process a simulator starts, it turns an app's
 * outgoing TCP connect to a non-loopback address into a connect to the capture proxy and an HTTP
 * CONNECT tunnel to the destination, so that apps which ignore proxy variables are captured too.
 * Every other process and connection goes to the real connect unchanged. It needs only the C
 * library, keeps no per-socket state and never prints, logs or aborts.
 *
 * This build is for Linux: it is loaded with LD_PRELOAD, defines connect (its only exported
 * symbol) and reaches the real one through dlsym(RTLD_NEXT). Sends use MSG_NOSIGNAL, so a proxy
 * that goes away cannot kill the app with SIGPIPE. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

typedef int (*connect_fn)(int, const struct sockaddr *, socklen_t);

#define TBW_PATH_MAX 2048
#define TBW_HOST_MAX 63
#define TBW_DESTINATION_SIZE 192
#define TBW_REQUEST_SIZE 512
#define TBW_HEAD_SIZE 8192
#define TBW_HEAD_MAX 8190
#define TBW_DEADLINE_MS 8000

static const char tbw_marker[] = "/data/Containers/Bundle/Application/";

static unsigned char g_initialized;
static unsigned char g_enabled;
static struct sockaddr_in g_proxy4;

static long long tbw_now_ms(void) {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void tbw_init_config(void) {
  if (g_initialized) return;
  g_initialized = 1;
  g_enabled = 0;

  const char *value = getenv("TAMBERLOW_SIM_PROXY");
  if (value == NULL || value[0] == '\0') return;

  char path[TBW_PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length < 0 || (size_t)length >= sizeof path) return;
  path[length] = '\0';
  if (strstr(path, tbw_marker) == NULL) return;

  const char *colon = strrchr(value, ':');
  if (colon == NULL || colon == value || colon[1] == '\0') return;
  size_t host_length = (size_t)(colon - value);
  if (host_length > TBW_HOST_MAX) return;
  char host[TBW_HOST_MAX + 1];
  memcpy(host, value, host_length);
  host[host_length] = '\0';

  errno = 0;
  char *end = NULL;
  long port = strtol(colon + 1, &end, 10);
  if (errno != 0 || end == colon + 1 || *end != '\0' || port < 1 || port > 65535) return;

  struct in_addr address;
  if (inet_pton(AF_INET, host, &address) != 1) return;
  if (((const unsigned char *)&address.s_addr)[0] != 127) return;

  memset(&g_proxy4, 0, sizeof g_proxy4);
  g_proxy4.sin_family = AF_INET;
  g_proxy4.sin_port = htons((unsigned short)port);
  g_proxy4.sin_addr = address;
  g_enabled = 1;
}

__attribute__((constructor)) static void tbw_constructor(void) { tbw_init_config(); }

/* Milliseconds left before the deadline; errno ETIMEDOUT when none. */
static int tbw_wait(int fd, short events, long long deadline) {
  for (;;) {
    long long left = deadline - tbw_now_ms();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    struct pollfd ready = {.fd = fd, .events = events, .revents = 0};
    int polled = poll(&ready, 1, (int)left);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return -1;
    if (polled == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    return 0;
  }
}

static int tbw_connect_proxy(connect_fn real, int fd, const struct sockaddr *proxy,
                             socklen_t length, long long deadline) {
  if (real(fd, proxy, length) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return -1;
  if (tbw_wait(fd, POLLOUT, deadline) != 0) return -1;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

static int tbw_send_all(int fd, const char *buffer, size_t length, long long deadline) {
  while (length > 0) {
    ssize_t sent = send(fd, buffer, length, MSG_NOSIGNAL);
    if (sent > 0) {
      buffer += sent;
      length -= (size_t)sent;
      continue;
    }
    if (sent == 0) {
      errno = EPIPE;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (tbw_wait(fd, POLLOUT, deadline) != 0) return -1;
      continue;
    }
    return -1;
  }
  return 0;
}

/* One byte at a time, so that the tunnel's first bytes stay in the socket for the app. */
static int tbw_read_connect_response(int fd, long long deadline) {
  char head[TBW_HEAD_SIZE];
  size_t used = 0;
  head[0] = '\0';
  for (;;) {
    if (used >= 4 && memcmp(head + used - 4, "\r\n\r\n", 4) == 0) break;
    if (used >= TBW_HEAD_MAX) {
      errno = EPROTO;
      return -1;
    }
    ssize_t got = recv(fd, head + used, 1, 0);
    if (got == 1) {
      head[++used] = '\0';
      continue;
    }
    if (got == 0) {
      errno = ECONNRESET;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (tbw_wait(fd, POLLIN, deadline) != 0) return -1;
      continue;
    }
    return -1;
  }
  if (strncmp(head, "HTTP/", 5) != 0) {
    errno = EPROTO;
    return -1;
  }
  const char *space = strchr(head, ' ');
  if (space == NULL) {
    errno = EPROTO;
    return -1;
  }
  while (*space == ' ') ++space;
  long status = strtol(space, NULL, 10);
  if (status < 200 || status > 299) {
    errno = ECONNREFUSED;
    return -1;
  }
  return 0;
}

static int tbw_is_loopback_or_any4(const struct in_addr *address) {
  const unsigned char *bytes = (const unsigned char *)&address->s_addr;
  return address->s_addr == htonl(INADDR_ANY) || bytes[0] == 127;
}

static int tbw_connect_via(connect_fn real, int fd, const struct sockaddr *address,
                           socklen_t length) {
  if (!g_initialized) tbw_init_config();
  if (address == NULL || !g_enabled) return real(fd, address, length);

  char text[INET6_ADDRSTRLEN];
  char destination[TBW_DESTINATION_SIZE];
  int printed = -1;
  unsigned short port = 0;
  struct sockaddr_in6 proxy6;
  const struct sockaddr *proxy = (const struct sockaddr *)&g_proxy4;
  socklen_t proxy_length = sizeof g_proxy4;

  if (address->sa_family == AF_INET) {
    if (length < (socklen_t)sizeof(struct sockaddr_in)) return real(fd, address, length);
    const struct sockaddr_in *in4 = (const struct sockaddr_in *)address;
    if (tbw_is_loopback_or_any4(&in4->sin_addr)) return real(fd, address, length);
    port = ntohs(in4->sin_port);
    if (inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text) != NULL) {
      printed = snprintf(destination, sizeof destination, "%s:%u", text, port);
    }
  } else if (address->sa_family == AF_INET6) {
    if (length < (socklen_t)sizeof(struct sockaddr_in6)) return real(fd, address, length);
    const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)address;
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
      return real(fd, address, length);
    }
    port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      struct in_addr mapped;
      memcpy(&mapped.s_addr, &in6->sin6_addr.s6_addr[12], 4);
      if (tbw_is_loopback_or_any4(&mapped)) return real(fd, address, length);
      if (inet_ntop(AF_INET, &mapped, text, sizeof text) != NULL) {
        printed = snprintf(destination, sizeof destination, "%s:%u", text, port);
      }
    } else if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != NULL) {
      printed = snprintf(destination, sizeof destination, "[%s]:%u", text, port);
    }
    memset(&proxy6, 0, sizeof proxy6);
    proxy6.sin6_family = AF_INET6;
    proxy6.sin6_port = g_proxy4.sin_port;
    proxy6.sin6_addr.s6_addr[10] = 0xff;
    proxy6.sin6_addr.s6_addr[11] = 0xff;
    memcpy(&proxy6.sin6_addr.s6_addr[12], &g_proxy4.sin_addr.s_addr, 4);
    proxy = (const struct sockaddr *)&proxy6;
    proxy_length = sizeof proxy6;
  } else {
    return real(fd, address, length);
  }
  if (port == 0) return real(fd, address, length);

  int type = 0;
  socklen_t size = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    return real(fd, address, length);
  }
  struct sockaddr_storage peer;
  socklen_t peer_length = sizeof peer;
  if (getpeername(fd, (struct sockaddr *)&peer, &peer_length) == 0) return real(fd, address, length);
  if (printed < 1 || printed >= TBW_DESTINATION_SIZE) return real(fd, address, length);
  if (address->sa_family == AF_INET6) {
    int only = 0;
    socklen_t only_size = sizeof only;
    if (getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &only_size) == 0 && only != 0) {
      return real(fd, address, length);
    }
  }

  const long long deadline = tbw_now_ms() + TBW_DEADLINE_MS;
  int failed = 0;
  int saved_errno = 0;
  if (tbw_connect_proxy(real, fd, proxy, proxy_length, deadline) != 0) {
    failed = 1;
  } else {
    char request[TBW_REQUEST_SIZE];
    int written = snprintf(request, sizeof request,
                           "CONNECT %s HTTP/1.1\r\nHost: %s\r\nProxy-Connection: keep-alive\r\n\r\n",
                           destination, destination);
    if (written < 1 || written >= TBW_REQUEST_SIZE) {
      errno = EINVAL;
      failed = 1;
    } else if (tbw_send_all(fd, request, (size_t)written, deadline) != 0 ||
               tbw_read_connect_response(fd, deadline) != 0) {
      failed = 1;
    }
  }
  if (!failed) return 0;
  saved_errno = errno;
  errno = saved_errno != 0 ? saved_errno : ECONNREFUSED;
  return -1;
}

__attribute__((visibility("default"))) int connect(int fd, const struct sockaddr *address,
                                                    socklen_t length) {
  static connect_fn real = NULL;
  if (real == NULL) real = (connect_fn)dlsym(RTLD_NEXT, "connect");
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return tbw_connect_via(real, fd, address, length);
}
