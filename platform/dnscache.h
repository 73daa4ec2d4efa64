// The operating system's DNS resolver cache.
#pragma once

namespace vantik::platform {

// Empties the system resolver cache, when the system has one that can be
// flushed. Never fails: a missing facility or a failed flush is ignored.
// Windows: DnsFlushResolverCache of dnsapi.dll, loaded from the system
// directory on first use. Linux: systemd-resolved's cache through resolvectl,
// when it is installed; otherwise nothing.
void flushResolverCache();

}  // namespace vantik::platform
