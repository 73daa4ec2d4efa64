/* Large segments: a connection whose packets leave through a device with
 * segmentation offload is given segments of up to 64 KiB; the device cuts
 * each into the connection's own segment size (its "wire MSS", the MSS lwIP
 * chose from the peer's option and the link MTU). lwIP's work per segment
 * is then spent once per 64 KiB instead of once per 1460 bytes.
 *
 * Threads: lwIP's (one thread). Defined in lwIP's compiled tcp_out.c (see
 * cmake/lwip.cmake). */
#ifndef VANTIK_LARGE_SEGMENTS_H
#define VANTIK_LARGE_SEGMENTS_H

#include "lwip/tcp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* While lwIP hands a data segment of a connection with large segments to
 * the interface: that connection's wire MSS; else 0. */
extern u16_t vantik_tcp_wire_mss;

/* Gives an established connection large segments (once; its current MSS
 * becomes the wire MSS). Uses the pcb's second extension slot. */
void vantik_tcp_large_segments(struct tcp_pcb* pcb);

#ifdef __cplusplus
}
#endif

#endif /* VANTIK_LARGE_SEGMENTS_H */
