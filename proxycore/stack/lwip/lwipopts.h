/* lwIP options of the tunnel inbound: no OS (one loop thread drives it), IPv4
 * and IPv6, TCP and UDP through the raw API only, memory from the C heap (so
 * an idle stack holds almost nothing), and windows sized for multi-gigabit
 * streams. */
#ifndef VANTIK_LWIPOPTS_H
#define VANTIK_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0

/* Memory: heap and pools on malloc (heap.cc keeps a few freed blocks per
 * thread); the windows bound what a flow holds. */
#define MEM_LIBC_MALLOC 1
#define mem_clib_malloc vantikLwipMalloc
#define mem_clib_calloc vantikLwipCalloc
#define mem_clib_free vantikLwipFree
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define PBUF_LINK_HLEN 0
#define PBUF_POOL_BUFSIZE 1536

/* One point-to-point interface, no link layer. */
#define LWIP_SINGLE_NETIF 1
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_RAW 0

#define LWIP_IPV4 1
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_ICMP 1

#define LWIP_IPV6 1
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SCOPES 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_ND6_QUEUEING 0

#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_CALLBACK_API 1
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_QUEUE_OOSEQ 1
/* Selective acknowledgments for what arrived out of order (the kernel
 * recovers from a loss without resending the whole window). */
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4

/* Multi-gigabit streams: MSS 1460 (lowered by the link MTU where smaller),
 * window scale 7, 4 MiB receive window and send buffer. */
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define TCP_WND (4 * 1024 * 1024)
#define TCP_SND_BUF (4 * 1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
/* Only the sockets API reads this (we use none); lwIP wants it in 16 bits. */
#define TCP_SNDLOWAT (16 * 1024)
#define TCP_OVERSIZE TCP_MSS
/* Window updates once a reader has taken 64 KiB, not every 4 segments. */
#define TCP_WND_UPDATE_THRESHOLD (64 * 1024)
#define MEMP_NUM_TCP_SEG TCP_SND_QUEUELEN
#define MEMP_NUM_TCP_PCB 1024
// Slot 0: the tail of a pcb's unacknowledged queue (see cmake/lwip.cmake);
// slot 1: the wire MSS of a connection with large segments.
#define LWIP_TCP_PCB_NUM_EXT_ARGS 2
#define MEMP_NUM_UDP_PCB 4
#define PBUF_POOL_SIZE 1024

#define LWIP_STATS 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_CHKSUM_ALGORITHM 3
/* Checksums generated and checked per interface: a device with offloads
 * completes TCP checksums, and the stack skips checking those it vouches for. */
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1

#define LWIP_RAND() vantikLwipRand()

#endif /* VANTIK_LWIPOPTS_H */
