/* The C interface of the WireGuard driver library stand-in: the operations the
 * tunnel's interface manager drives (open or create an adapter by name, set its
 * configuration, bring it up, read its LUID, remove it, close it). Functions that
 * fail return NULL or a nonzero error code and leave the code for
 * QvWgGetLastError() on the calling thread. Error codes follow the system's
 * numbering: 2 not found, 5 access denied, 87 invalid parameter, 1168 element
 * not found. */
#ifndef QORVANE_PLATFORM_WIREGUARD_NT_ABI_H
#define QORVANE_PLATFORM_WIREGUARD_NT_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_WG_ERROR_SUCCESS 0u
#define QV_WG_ERROR_FILE_NOT_FOUND 2u
#define QV_WG_ERROR_ACCESS_DENIED 5u
#define QV_WG_ERROR_INVALID_PARAMETER 87u
#define QV_WG_ERROR_NOT_FOUND 1168u

typedef struct QvWgAdapter* QV_WG_ADAPTER_HANDLE;

/* An address with a prefix length; family 4 uses the first 4 bytes. */
typedef struct {
  uint8_t family; /* 4 or 6 */
  uint8_t bytes[16];
  uint8_t prefix_length;
} QV_WG_IP_PREFIX;

typedef struct {
  uint8_t family; /* 0: none, 4 or 6 */
  uint8_t bytes[16];
  uint16_t port;
} QV_WG_ENDPOINT;

typedef struct {
  uint8_t public_key[32];
  QV_WG_ENDPOINT endpoint;
  uint16_t persistent_keepalive; /* seconds, 0: off */
  uint32_t allowed_ip_count;
  const QV_WG_IP_PREFIX* allowed_ips;
} QV_WG_PEER;

typedef struct {
  uint8_t private_key[32];
  uint16_t listen_port; /* 0: any */
  uint32_t mtu;         /* 0: the default */
  uint32_t peer_count;
  const QV_WG_PEER* peers;
  uint32_t address_count;
  const QV_WG_IP_PREFIX* addresses;
} QV_WG_INTERFACE;

typedef QV_WG_ADAPTER_HANDLE (*QV_WG_OPEN_ADAPTER_FN)(const char* name);
typedef QV_WG_ADAPTER_HANDLE (*QV_WG_CREATE_ADAPTER_FN)(const char* name);
typedef uint32_t (*QV_WG_SET_CONFIGURATION_FN)(QV_WG_ADAPTER_HANDLE adapter, const QV_WG_INTERFACE* config);
typedef uint32_t (*QV_WG_SET_ADAPTER_STATE_FN)(QV_WG_ADAPTER_HANDLE adapter, int up);
typedef uint32_t (*QV_WG_GET_ADAPTER_LUID_FN)(QV_WG_ADAPTER_HANDLE adapter, uint64_t* luid);
typedef uint32_t (*QV_WG_DELETE_ADAPTER_FN)(QV_WG_ADAPTER_HANDLE adapter);
typedef void (*QV_WG_CLOSE_ADAPTER_FN)(QV_WG_ADAPTER_HANDLE adapter);
typedef uint32_t (*QV_WG_GET_LAST_ERROR_FN)(void);

#ifdef __cplusplus
}
#endif

#endif
