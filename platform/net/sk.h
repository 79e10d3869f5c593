// The socket layer: thin wrappers that every other component calls instead of
// the socket interface, non-blocking mode, connected local socket pairs,
// dotted-address formatting and tests, the virtual local address, the peer
// address of a socket, a host identifier, a host lookup with a built-in answer
// for "localhost", and readers of the network database files ("services",
// "protocol", "hosts") of the TCP/IP database directory.
//
// Only IPv4 exists. Addresses travel as 32-bit values in network byte order
// unless a comment says otherwise. A socket is a file descriptor (int); every
// socket this layer opens is close-on-exec.
//
// The last socket error is errno. SkGetLastError reports it with the socket
// error numbers below (WSAEWOULDBLOCK for EAGAIN, ...), which callers compare
// with and which the debug output's socket error table names; any other errno
// comes back unchanged.
//
// glibc exports socketpair, gethostid, getservent and getprotoent with other
// meanings (or the same signature), so this layer's functions of those names
// live in namespace zaric and no C symbol of those names is defined here.
#ifndef ZARIC_PLATFORM_NET_SK_H
#define ZARIC_PLATFORM_NET_SK_H

#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/cursor.h"

// Socket error numbers, as SkGetLastError reports them and SkSetLastError
// takes them. WSANOTINITIALISED has no errno: it travels unchanged.
enum : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAENOTSOCK = 10038,
  WSAEADDRINUSE = 10048,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAENOTCONN = 10057,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSANOTINITIALISED = 10093,
};

// ---------------------------------------------------------------------------
// Start-up

// KtWinsockInit prepares the process for socket use. There is no socket
// library to start: it sets SIGPIPE to ignored, once, and only while its
// disposition is still the default, so that a write to a reset connection
// fails with an error instead of ending the process. Safe to call from any
// thread, any number of times (zaric_init calls it once per environment).
void KtWinsockInit() noexcept;

// KtWinsockCleanup undoes nothing and exists for callers that pair it with
// KtWinsockInit.
void KtWinsockCleanup() noexcept;

// ---------------------------------------------------------------------------
// Socket wrappers. Each passes its arguments to the socket call of the same
// role and returns its result unchanged (-1 with the last socket error set on
// failure). Safe from any thread.

// SkSocket opens a socket (close-on-exec).
int SkSocket(int family, int type, int protocol) noexcept;

// SkConnect starts or makes a connection. A connect interrupted by a signal
// goes on in the background, so EINTR is reported as WSAEINPROGRESS: the
// caller waits for writability as for any non-blocking connect.
int SkConnect(int sock, const struct sockaddr *addr, socklen_t addr_len) noexcept;

// SkAccept accepts a connection (close-on-exec; retried on EINTR). |addr| and
// |addr_len| may be NULL.
int SkAccept(int sock, struct sockaddr *addr, socklen_t *addr_len) noexcept;

// SkSelect is select(2). It refuses (-1, WSAEINVAL) a |count| above
// FD_SETSIZE, since an fd_set cannot hold such a socket. Nothing in the
// system waits with it; the event loop uses epoll.
int SkSelect(int count, fd_set *read_set, fd_set *write_set, fd_set *error_set,
             struct timeval *timeout) noexcept;

namespace zaric {
// sk_accept4 is SkAccept with accept4(2) |flags| (SOCK_NONBLOCK, ...);
// SOCK_CLOEXEC is always added.
int sk_accept4(int sock, struct sockaddr *addr, socklen_t *addr_len, int flags) noexcept;
}  // namespace zaric

// SkClose closes a socket: 0, or -1 on failure. Never retried: on Linux the
// descriptor is gone even when close reports EINTR.
int SkClose(int sock) noexcept;

// SkWrite sends up to |len| bytes (at most INT_MAX) without flags beyond
// MSG_NOSIGNAL, retrying on EINTR. Returns the count sent, or -1.
int SkWrite(int sock, const void *data, size_t len) noexcept;

// SkRead receives up to |len| bytes (at most INT_MAX), retrying on EINTR.
// Returns the count, 0 when the peer closed, or -1.
int SkRead(int sock, void *buffer, size_t len) noexcept;

// SkIoctl is ioctl(2) for the socket commands that take an int (FIONBIO,
// FIONREAD, SIOCATMARK).
int SkIoctl(int sock, unsigned long command, int *arg) noexcept;

// SkGetLastError returns the last socket error: the WSAE number above for an
// errno that has one, any other errno unchanged (0 when none).
int SkGetLastError() noexcept;

// SkSetLastError sets the last socket error: a WSAE number above is stored as
// its errno, any other code unchanged.
void SkSetLastError(int code) noexcept;

// SkSetNonBlock puts the socket in non-blocking mode: 1 on success, 0 on
// failure.
int SkSetNonBlock(int sock) noexcept;

// ---------------------------------------------------------------------------
// Addresses

// kt_inet_ntoa writes "%d.%d.%d.%d" of |addr| (network order) into |buffer|
// (at least 16 bytes), or into a per-thread buffer when |buffer| is NULL, and
// returns the text. kt_inet_ntoa_static uses a second per-thread buffer, so
// both may appear in one message.
char *kt_inet_ntoa(char *buffer, uint32_t addr) noexcept;
char *kt_inet_ntoa_static(uint32_t addr) noexcept;

// kt_inet_network parses a dotted address of one to four parts (each decimal,
// octal with a leading 0 or hex with 0x) and returns it in host byte order;
// INADDR_NONE (all bits set) when the text is not an address. NULL reads as
// not an address.
uint32_t kt_inet_network(const char *text) noexcept;

// isipaddr returns 1 when |text| is an address that kt_inet_network accepts,
// also "255.255.255.255"; else 0 (also for NULL). kt_inet_isaddr is the same
// test.
int isipaddr(const char *text) noexcept;
int kt_inet_isaddr(const char *text) noexcept;

// QV_gethostbyname looks |name| up (IPv4 only). When the lookup fails or
// yields no address and the name is "localhost", it returns the localhost
// entry; otherwise NULL after the debug line "QV_gethostbyname: Failed to
// resolve hostname '%s'". The entry lives in storage of the calling thread
// and stays valid until that thread's next lookup; the localhost entry lives
// for the process. Never writes glibc's shared lookup buffers.
struct hostent *QV_gethostbyname(const char *name) noexcept;

// resolver_retrieve_localhost_hostent returns the localhost entry: official
// name this machine's host name (at most 255 characters), no aliases, type
// AF_INET, length 4, one address 127.0.0.1. Built on first use and kept for
// the process; NULL (with a debug line) when the host name cannot be read.
struct hostent *resolver_retrieve_localhost_hostent() noexcept;

// resolver_retrieve_hostent_if_localhost returns the localhost entry when
// |name| is exactly "localhost", else NULL (also for NULL, with a debug line).
struct hostent *resolver_retrieve_hostent_if_localhost(const char *name) noexcept;

// The virtual local address, from the environment variable MSP_SOMEIP_ADDR,
// read once per process. ktvip_get_name returns its text, or "localhost"
// when unset. ktvip_is_set returns 1 when that text is not "localhost".
// ktvip_get_addr returns the address the text parses to (network order):
// 0 when unset, INADDR_NONE when the text is not a dotted address (so also
// for "localhost" given explicitly).
const char *ktvip_get_name() noexcept;
int ktvip_is_set() noexcept;
uint32_t ktvip_get_addr() noexcept;

// peeraddr returns the IPv4 address (network order) of the socket's peer;
// INADDR_NONE (all bits set, the -1 of the interface) after the error line
// "Failed to get socket peer name on %d".
uint32_t peeraddr(int sock) noexcept;

// ---------------------------------------------------------------------------
// Network database of the TCP/IP database directory

// kt_db_path returns the database directory: the registry value
// "DataBasePath" of the TCP/IP parameters key, else "/etc", with environment
// references (%NAME%) expanded. Built once and kept for the process.
const char *kt_db_path() noexcept;

// kt_tcpip_param reads the text value |name| of the registry key
// "SYSTEM\CurrentControlSet\Services\Tcpip\Parameters" into |buffer| of
// |size| bytes (NUL-terminated). 0, or -1: silently when the key does not
// exist (the normal case on Linux), after the error line "Failed to open key
// (%x)" when it exists and cannot be opened, after "Failed to query %s (%x)"
// when the value cannot be read into the buffer.
int kt_tcpip_param(const char *name, char *buffer, size_t size) noexcept;

// kt_expand_env copies |text| into a per-thread 1024-byte buffer, replacing
// each %NAME% by the value of that environment variable (nothing when unset).
// An unterminated reference at the end is dropped; names are cut at 511
// characters and the result at 1023. Returns the buffer (an empty text for
// NULL).
char *kt_expand_env(const char *text) noexcept;

// The readers of "services" and "protocol" (or "protocols", its Linux name)
// in kt_db_path(). Their state belongs to the calling thread. Each entry has
// no aliases (an empty list). A service's s_port is the 16-bit port in
// network byte order taken as signed and widened to int (port 443 reads as
// -17663); ntohs(static_cast<uint16_t>(s_port)) gives the port back.
//
// kt_setservent opens the services file, closing one that is open; an open
// failure prints the error line "Can't open %s". |keep_open| is recorded.
// kt_endservent closes it. zaric::getservent (below) reads the next entry.
void kt_setservent(int keep_open) noexcept;
void kt_endservent() noexcept;

// kt_setprotoent and kt_endprotoent do the same for the protocol file.
void kt_setprotoent(int keep_open) noexcept;
void kt_endprotoent() noexcept;

// kt_sethostent opens the "hosts" file of the directory, closing one that is
// open; the same open-failure line. Nothing reads it: host lookups go to the
// resolver.
void kt_sethostent(int keep_open) noexcept;

namespace zaric {

// socketpair makes a connected pair of stream (or datagram, per |type|)
// sockets, both non-blocking and close-on-exec, in |out|: out[0] plays the
// connecting end, out[1] the accepted end. It is an AF_UNIX pair, so no other
// process can connect to it first. |ignored| stands for the family, and
// |protocol| is ignored too (an AF_UNIX pair has only protocol 0). Returns 0,
// or -1 after the error line "socketpair: failed to create socket".
int socketpair(int ignored, int type, int protocol, int out[2]) noexcept;

// gethostid returns the identifier of the file system that holds the current
// directory (the 32-bit statvfs f_fsid), in place of a volume serial number;
// -1 after the error line "gethostid: GetVolumeInformation() failed".
long gethostid() noexcept;

// getservent reads the next entry of the open services file into an entry of
// the calling thread (overwritten by the next read). NULL at the end of the
// file (which closes it), or after the error line "getservent: service file
// is not opened" when none is open. Bad lines are skipped after the error
// line "getprotoent: bad format line '%s' in protocol file".
struct servent *getservent() noexcept;

// getprotoent reads the next protocol entry the same way. Without an open
// file it prints the debug line "protocol file is not opened" and returns
// NULL.
struct protoent *getprotoent() noexcept;

// The line readers of the database files, for the loaders of the symbol
// tables and for fuzzing. A line is at most 255 characters: the rest of a
// longer line is ignored.
enum class NetdbLine {
  kEntry,  // |out| holds an entry
  kSkip,   // a comment or a line without a name
  kBad,    // a name without a usable second field
};

struct NetdbService {
  std::string_view name;
  int port;  // network order, signed, widened (as s_port above)
  std::string_view proto;
};

struct NetdbProtocol {
  std::string_view name;
  int number;
};

// netdb_next_line takes the next line of a database file without its line
// end, cut to 255 characters. False when nothing remains.
bool netdb_next_line(Cursor *in, std::string_view *out);

// netdb_parse_service_line reads "name port/proto [aliases...]". The port is
// decimal, 0 to 65535, and the protocol must not be empty; otherwise kBad.
// The views point into |line|.
NetdbLine netdb_parse_service_line(std::string_view line, NetdbService *out);

// netdb_parse_protocol_line reads "name number [aliases...]" with a decimal
// number that fits in an int; otherwise kBad.
NetdbLine netdb_parse_protocol_line(std::string_view line, NetdbProtocol *out);

// inet_parse is the dotted-address parser behind kt_inet_network and
// isipaddr: true with the address in network order when |text| holds one to
// four parts. "255.255.255.255" parses (to INADDR_NONE).
bool inet_parse(const char *text, uint32_t *out_addr);

// sk_errno_to_wsa and sk_wsa_to_errno are the two directions of the socket
// error mapping of SkGetLastError and SkSetLastError.
int sk_errno_to_wsa(int err);
int sk_wsa_to_errno(int code);

}  // namespace zaric

#endif  // ZARIC_PLATFORM_NET_SK_H
