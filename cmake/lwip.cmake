# lwIP's core, compiled from Debian's source package (scripts/lwip-source.sh
# fetches it once) with the options in proxycore/stack/lwip/lwipopts.h, for
# Linux and the mingw Windows build alike. VANTIK_LWIP_DIR names another tree.
set(VANTIK_LWIP_DIR "" CACHE PATH "lwIP source tree (default: scripts/lwip-source.sh)")
if(NOT VANTIK_LWIP_DIR)
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/lwip-source.sh
    OUTPUT_VARIABLE _lwip_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _lwip_rc)
  if(NOT _lwip_rc EQUAL 0 OR NOT EXISTS "${_lwip_dir}/src/core/tcp.c")
    message(FATAL_ERROR "no lwIP source: run scripts/lwip-source.sh as root once")
  endif()
  set(VANTIK_LWIP_DIR "${_lwip_dir}" CACHE PATH "lwIP source tree" FORCE)
endif()

set(_l ${VANTIK_LWIP_DIR}/src/core)

# tcp_output finds the tail of the unacknowledged queue by walking it, once
# per call: with multi-megabyte windows that queue holds thousands of
# segments. The compiled copy keeps the tail in the pcb's first extension
# slot instead (LWIP_TCP_PCB_NUM_EXT_ARGS in lwipopts.h). It stays valid
# because only tcp_output appends to that queue (it records every append),
# while everything else removes from its head or empties it, and an empty
# queue is never read through the slot.
file(READ ${_l}/tcp_out.c _tcp_out)
set(_walk "  useg = pcb->unacked;\n  if (useg != NULL) {\n    for (; useg->next != NULL; useg = useg->next);\n  }")
set(_tail "  useg = pcb->unacked;\n  if (useg != NULL) {\n    useg = (struct tcp_seg *)pcb->ext_args[0].data;\n  }")
set(_head "        pcb->unacked = seg;\n        useg = seg;\n")
set(_append "          useg->next = seg;\n          useg = useg->next;\n")
# Large segments (proxycore/stack/lwip/large_segments.h): the compiled copy
# sends each segment through vantik_tcp_output_if, and cuts an unsent large
# segment to the window with nothing in flight instead of waiting for the
# persist timer.
set(_decl "/* Forward declarations.*/\nstatic err_t tcp_output_segment(")
set(_send "  err = ip_output_if(seg->p, &pcb->local_ip, &pcb->remote_ip, pcb->ttl,")
set(_nofit "  if (lwip_ntohl(seg->tcphdr->seqno) - pcb->lastack + seg->len > wnd) {\n    /* We need to start the persistent")
foreach(_piece _walk _head _append _decl _send _nofit)
  string(FIND "${_tcp_out}" "${${_piece}}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "lwIP's tcp_out.c differs from the release this build patches (${_piece})")
  endif()
endforeach()
string(REPLACE "${_walk}" "${_tail}" _tcp_out "${_tcp_out}")
string(REPLACE "${_head}" "${_head}        pcb->ext_args[0].data = seg;\n" _tcp_out "${_tcp_out}")
string(REPLACE "${_append}" "${_append}          pcb->ext_args[0].data = useg;\n" _tcp_out "${_tcp_out}")
string(REPLACE "${_decl}" "#include \"large_segments.inc\"\n\n${_decl}" _tcp_out "${_tcp_out}")
string(REPLACE "${_send}"
  "  err = vantik_tcp_output_if(pcb, seg->p, &pcb->local_ip, &pcb->remote_ip, pcb->ttl,"
  _tcp_out "${_tcp_out}")
string(REPLACE " > wnd) {\n" " > wnd && !vantik_tcp_fit(pcb, wnd)) {\n" _fit "${_nofit}")
string(REPLACE "${_nofit}" "${_fit}" _tcp_out "${_tcp_out}")
set(_patched ${CMAKE_BINARY_DIR}/lwip-patched/tcp_out.c)
file(WRITE ${_patched}.new "${_tcp_out}")
configure_file(${_patched}.new ${_patched} COPYONLY)  # touched only when it changed

add_library(vantik_lwip STATIC
  ${_l}/init.c ${_l}/def.c ${_l}/inet_chksum.c ${_l}/ip.c ${_l}/mem.c ${_l}/memp.c
  ${_l}/netif.c ${_l}/pbuf.c ${_l}/stats.c ${_l}/sys.c ${_l}/tcp.c ${_l}/tcp_in.c
  ${_patched} ${_l}/timeouts.c ${_l}/udp.c
  ${_l}/ipv4/ip4.c ${_l}/ipv4/ip4_addr.c ${_l}/ipv4/ip4_frag.c ${_l}/ipv4/icmp.c
  ${_l}/ipv6/ip6.c ${_l}/ipv6/ip6_addr.c ${_l}/ipv6/ip6_frag.c ${_l}/ipv6/icmp6.c
  ${_l}/ipv6/nd6.c ${_l}/ipv6/inet6.c)
# Our options and arch glue come first; lwIP's own headers from the same tree.
target_include_directories(vantik_lwip SYSTEM PUBLIC
  ${PROJECT_SOURCE_DIR}/proxycore/stack/lwip ${VANTIK_LWIP_DIR}/src/include)
# Third-party C: its own warnings are not ours to fix.
target_compile_options(vantik_lwip PRIVATE -w)
set_target_properties(vantik_lwip PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)

# lwIP's heap functions (ours, C++), linked after lwIP, which calls them.
add_library(vantik_lwip_heap STATIC ${PROJECT_SOURCE_DIR}/proxycore/stack/lwip/heap.cc)
target_include_directories(vantik_lwip_heap SYSTEM PUBLIC
  ${PROJECT_SOURCE_DIR}/proxycore/stack/lwip ${VANTIK_LWIP_DIR}/src/include)
set_target_properties(vantik_lwip_heap PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(vantik_lwip PUBLIC vantik_lwip_heap)
