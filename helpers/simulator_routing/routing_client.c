/* A small client for the routing helper's tests, built without the sanitizers so that it can run
 * with the helper in LD_PRELOAD. Usage:
 *   routing_client ADDRESS PORT [v6only] [udp] [nonblock] [twice] [sigpipe] [short]
 * It connects once (twice with "twice"), then reads what the peer sent first, and prints
 *   connect=RESULT errno=NAME [second=RESULT errno=NAME] read=BYTES
 * "sigpipe" leaves SIGPIPE at its default, so a send to a closed peer would kill it; "short"
 * passes an address length one byte short of the family's address. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char *errno_name(int error) {
  switch (error) {
    case 0: return "0";
    case ECONNREFUSED: return "ECONNREFUSED";
    case ECONNRESET: return "ECONNRESET";
    case EPROTO: return "EPROTO";
    case ETIMEDOUT: return "ETIMEDOUT";
    case ENETUNREACH: return "ENETUNREACH";
    case EISCONN: return "EISCONN";
    case EINPROGRESS: return "EINPROGRESS";
    case EPIPE: return "EPIPE";
    case EINVAL: return "EINVAL";
    case EAFNOSUPPORT: return "EAFNOSUPPORT";
    default: return strerror(error);
  }
}

static int has(int argc, char **argv, const char *word) {
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], word) == 0) return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  struct sockaddr_storage address;
  memset(&address, 0, sizeof address);
  socklen_t length = 0;
  int family = AF_INET;
  struct sockaddr_in *in4 = (struct sockaddr_in *)&address;
  struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&address;
  if (inet_pton(AF_INET, argv[1], &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons((unsigned short)atoi(argv[2]));
    length = sizeof *in4;
  } else if (inet_pton(AF_INET6, argv[1], &in6->sin6_addr) == 1) {
    family = AF_INET6;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons((unsigned short)atoi(argv[2]));
    length = sizeof *in6;
  } else {
    return 2;
  }
  if (!has(argc, argv, "sigpipe")) signal(SIGPIPE, SIG_IGN);
  int fd = socket(family, has(argc, argv, "udp") ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return 3;
  if (has(argc, argv, "v6only")) {
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (has(argc, argv, "nonblock")) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  if (has(argc, argv, "short")) --length;
  errno = 0;
  int result = connect(fd, (struct sockaddr *)&address, length);
  printf("connect=%d errno=%s", result, errno_name(result == 0 ? 0 : errno));
  if (has(argc, argv, "twice")) {
    errno = 0;
    int second = connect(fd, (struct sockaddr *)&address, length);
    printf(" second=%d errno=%s", second, errno_name(second == 0 ? 0 : errno));
  }
  char buffer[256];
  ssize_t got = 0;
  if (result == 0 && !has(argc, argv, "udp")) {
    struct pollfd ready = {.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, 5000) > 0) got = recv(fd, buffer, sizeof buffer - 1, 0);
  }
  if (got < 0) got = 0;
  buffer[got] = '\0';
  printf(" read=%s\n", buffer);
  close(fd);
  return 0;
}
